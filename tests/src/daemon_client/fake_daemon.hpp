// A stand-in for the embedded daemon's control API on loopback: answers every request from a script
// (200 with an empty body when it runs out) and records what it received, the Authorization header
// included.
#pragma once

#include "support/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::daemon_client::testing {

// Runs an HTTP server on its own thread and io_context, so that a client under test talks to it
// over loopback. Each request goes through handle, which records it in State, takes the next
// scripted reply, waits out its delay if it has one, and answers. The test's threads and the
// server's thread meet in State, whose mutex guards the queue, the record and the delays. A reply
// must be scripted before the request that should get it; stop, also run by the destructor, ends
// the server and joins the thread.
class FakeDaemon {
public:
    struct Reply {
        std::uint16_t status = 200;
        std::string body;
        std::string content_type = "application/json";
        std::chrono::milliseconds delay{0};
    };
    struct Seen {
        std::string method;
        std::string target;
        std::optional<std::string> content_type;
        std::string body;
        std::optional<std::string> authorization;
    };

    FakeDaemon() : state_(std::make_shared<State>()) {
        namespace http = support::http;
        http::Router router;
        router.fallback([state = state_.get()](http::Request& req) { return handle(state, req); });
        http::ServerOptions options;
        options.drain_timeout = std::chrono::seconds(1);
        // Port 0 lets the system pick a free port. Binding happens before the thread starts, so
        // port() is usable once the constructor returns, and a failed bind throws with no thread
        // to join.
        auto server = http::Server::bind(io_.get_executor(), "127.0.0.1", 0, std::move(router), options);
        if (!server) throw std::runtime_error(server.error().to_string());
        server_ = *server;
        port_ = server_->port();
        // Whatever serve ends with, an exception included, fulfils the promise that stop waits on.
        boost::asio::co_spawn(io_, server_->serve(), [this](std::exception_ptr, auto&&...) { served_.set_value(); });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeDaemon() { stop(); }

    // Stops listening; later requests find nobody. A reply still held back is let go first, so that its
    // connection ends before the loop stops rather than being left to the server's drain.
    void stop() {
        // Makes a second call, such as the destructor's after a test's own, do nothing; get_future
        // below may be called just once.
        if (!thread_.joinable()) return;
        // Posted to the loop's thread, since one steady_timer must not be used from two threads at
        // once.
        boost::asio::post(io_, [state = state_] {
            std::lock_guard lock(state->mutex);
            state->stopping = true;
            for (auto& weak : state->delays) {
                if (auto timer = weak.lock()) timer->cancel();
            }
        });
        server_->shutdown();
        served_.get_future().wait_for(std::chrono::seconds(10));
        // The wait above is bounded, and stopping the loop lets run return even with work left, so
        // the join can finish.
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

    void script(Reply reply) {
        std::lock_guard lock(state_->mutex);
        state_->replies.push_back(std::move(reply));
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::deque<Reply> replies;
        std::vector<Seen> seen;
        bool stopping = false;
        // Weak, so that the handler owns its timer: once it has answered, lock yields null and
        // stop skips the entry.
        std::vector<std::weak_ptr<boost::asio::steady_timer>> delays;
    };

    static boost::asio::awaitable<support::http::Response> handle(State* state, support::http::Request& req) {
        namespace http = support::http;
        Seen seen{std::string(req.method()), std::string(req.target()), std::nullopt, {}, std::nullopt};
        if (auto type = req.header("content-type")) seen.content_type = std::string(*type);
        if (auto auth = req.header("authorization")) seen.authorization = std::string(*auth);
        auto body = co_await req.read_body(1024 * 1024);
        if (body) seen.body = std::move(*body);
        Reply reply;
        {
            std::lock_guard lock(state->mutex);
            // Recorded before the answer leaves, so a client that has its answer finds the request
            // in seen().
            state->seen.push_back(std::move(seen));
            if (!state->replies.empty()) {
                reply = std::move(state->replies.front());
                state->replies.pop_front();
            }
        }
        if (reply.delay.count() > 0) {
            auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, reply.delay);
            {
                std::lock_guard lock(state->mutex);
                // A handler that gets here after stop's cancel pass would wait its full delay; an
                // expiry in the past ends the wait at once.
                if (state->stopping) timer->expires_at(boost::asio::steady_timer::time_point::min());
                state->delays.push_back(timer);
            }
            // as_tuple hands a cancelled wait back as an error code instead of throwing, so the
            // reply still goes out.
            co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        http::Headers headers;
        if (!reply.content_type.empty()) headers.add("Content-Type", reply.content_type);
        co_return http::Response(reply.status, std::move(headers), std::move(reply.body));
    }

    boost::asio::io_context io_;
    std::shared_ptr<State> state_;
    std::shared_ptr<support::http::Server> server_;
    std::uint16_t port_ = 0;
    std::promise<void> served_;
    std::thread thread_;
};

}  // namespace tolvane::daemon_client::testing
