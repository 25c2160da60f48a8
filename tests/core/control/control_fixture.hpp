// A fake engine and a control API served on 127.0.0.1 (port 0), with a blocking raw HTTP/1.1 client.
#pragma once

#include "core/control/control.hpp"
#include "support/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace control_test {

namespace asio = boost::asio;
using support::json::Value;

// The control token of the served control APIs (64 hex digits, as a daemon makes them).
inline constexpr std::string_view kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Stands in for the peer connection engine: records what the control routes hand it.
class FakeEngine : public tolvane::control::ControlEngine {
public:
    // broadcast() returns a sender and a receiver together, so the work is delegated to the
    // private constructor, which keeps the sender and lets the receiver go. Values published
    // before anyone subscribes therefore reach nobody.
    FakeEngine() : FakeEngine(support::async::broadcast<Value>(tolvane::control::kEventChannelCapacity)) {}

    std::string endpoint_id_text() const override { return std::string(64, 'e'); }
    tolvane::control::EventReceiver subscribe_events() override {
        std::lock_guard lock(m);
        return events->subscribe();
    }
    asio::awaitable<void> set_manifest(const Value& value) override {
        // exchange(false) consumes the request, so one call waits and the next passes through.
        // holding is raised before the wait to tell the test that the call has arrived, and the
        // mutex is taken after it, so a held call does not block the test's own access to the
        // fields.
        if (hold_next_manifest.exchange(false)) {
            holding = true;
            auto permit = co_await gate.acquire();
        }
        std::lock_guard lock(m);
        manifest = value;
        co_return;
    }
    asio::awaitable<void> set_local_routes(const std::vector<tolvane::control::LocalRoute>& routes) override {
        std::lock_guard lock(m);
        local_routes = routes;
        co_return;
    }
    asio::awaitable<void> set_identity(const std::optional<std::string>& token) override {
        std::lock_guard lock(m);
        identity = token;
        co_return;
    }

    bool discovery() const override { return discovery_on.load(); }
    asio::awaitable<void> discovery_task() override {
        discovery_on.exchange(true);
        // publish() locks m itself and std::mutex is not recursive, so it must be called without
        // the lock; the atomic flag needs none.
        publish(Value{{"discovery", true}, {"type", "discovery_state"}});
        co_return;
    }
    void stop_discovery() override {
        discovery_on.exchange(false);
        publish(Value{{"discovery", false}, {"type", "discovery_state"}});
    }
    bool nat_traversal() const override { return nat; }
    std::uint16_t gateway_port() const override { return gateway.load(); }
    void set_gateway_port(std::uint16_t port) override { gateway.store(port); }
    Value advertised_addrs() const override {
        std::lock_guard lock(m);
        return advertised;
    }
    tolvane::shared::ExchangeInfo local_exchange_info() const override {
        std::lock_guard lock(m);
        return local_info;
    }
    const taln::socket::metrics::Metrics& socket_metrics() const override { return metrics; }
    tolvane::store::Store store() const override {
        std::lock_guard lock(m);
        return *peer_store;
    }
    // The member is copied into the coroutine's result before the lock_guard is destroyed, and
    // there is no suspension while the lock is held. The three getters that follow work the same
    // way.
    asio::awaitable<std::vector<tolvane::control::PooledConnection>> pooled_connections() override {
        std::lock_guard lock(m);
        co_return pool;
    }
    asio::awaitable<std::map<std::string, tolvane::shared::PeerPolicy>> policies() override {
        std::lock_guard lock(m);
        co_return policy_map;
    }
    asio::awaitable<std::map<std::string, std::uint64_t>> punch_gates() override {
        std::lock_guard lock(m);
        co_return gates;
    }
    asio::awaitable<std::vector<tolvane::control::PeerView>> list_peers() override {
        std::lock_guard lock(m);
        co_return peers;
    }
    asio::awaitable<std::optional<taln_base::PublicKey>> resolve_label(const std::string& label) override {
        std::lock_guard lock(m);
        resolved_labels.push_back(label);
        // A full key text resolves to itself, even if labels holds the same text; other labels
        // need an entry there, and an unknown one gives an empty result.
        if (auto key = taln_base::PublicKey::from_str(label)) co_return *key;
        auto found = labels.find(label);
        if (found == labels.end()) co_return std::nullopt;
        co_return found->second;
    }
    asio::awaitable<bool> add_manual_peer(const taln_base::PublicKey& peer) override {
        std::lock_guard lock(m);
        // The endpoint's own id is refused. Other peers land in pinned, duplicates included, while
        // remove_manual_peer looks in manual, so a peer added here is not removable unless the
        // test also seeds manual.
        if (peer.to_string() == endpoint_id_text()) co_return false;
        pinned.push_back(peer.to_string());
        co_return true;
    }
    asio::awaitable<bool> remove_manual_peer(const taln_base::PublicKey& peer) override {
        std::lock_guard lock(m);
        const bool removed = manual.erase(peer.to_string()) > 0;
        // Sent directly because m is already held and publish() would lock it again. Removing an
        // unknown peer publishes nothing.
        if (removed) (void)events->send(Value{{"endpointId", peer.to_string()}, {"type", "peer_removed"}});
        co_return removed;
    }
    using ManifestResult = support::Expected<std::vector<tolvane::manifest::ManifestWorkspace>, support::Error>;
    asio::awaitable<ManifestResult> peer_http_request(const taln_base::PublicKey& peer) override {
        // Two levels of result: an empty optional means the test scripted nothing, and a filled
        // one holds either the workspaces or an error. It is copied inside a block of its own so
        // that the lock is released before the wait below.
        std::optional<ManifestResult> result;
        {
            std::lock_guard lock(m);
            fetched.push_back(peer.to_string());
            result = manifest_result;
        }
        // No scripted answer: a peer that never answers.
        if (!result) co_await support::async::Clock::system().sleep(std::chrono::hours(1));
        co_return std::move(*result);
    }

    // Publishes on the engine's channel (the one "/events" carries).
    void publish(Value v) {
        std::lock_guard lock(m);
        (void)events->send(std::move(v));
    }
    // Closes the engine's channel.
    void close_events() {
        std::lock_guard lock(m);
        // Destroying the sender is what closes the channel; the methods that use events must not
        // be called afterwards.
        events.reset();
    }

    // Guards state shared between the test's thread and the one serving the routes; a test
    // touching those members while requests run has to lock it too. nat and metrics are read
    // without it, so nat is to be set beforehand.
    mutable std::mutex m;
    std::optional<tolvane::control::EventSender> events;
    Value manifest;
    std::vector<tolvane::control::LocalRoute> local_routes;
    std::optional<std::string> identity;
    // When set, the next set_manifest waits (holding turns true) until `gate` gets a permit.
    std::atomic<bool> hold_next_manifest{false};
    std::atomic<bool> holding{false};
    support::async::Semaphore gate{0};

    std::atomic<bool> discovery_on{false};
    bool nat = true;
    std::atomic<std::uint16_t> gateway{0};
    Value advertised = Value{{"direct", Value::array()}, {"relay", Value::array()}};
    tolvane::shared::ExchangeInfo local_info;
    taln::socket::metrics::Metrics metrics;
    // An in-memory peer database; tests may shut it down to see the routes without a store.
    std::optional<tolvane::store::Store> peer_store;
    std::vector<tolvane::control::PooledConnection> pool;
    std::map<std::string, tolvane::shared::PeerPolicy> policy_map;
    std::map<std::string, std::uint64_t> gates;
    std::vector<tolvane::control::PeerView> peers;
    // Labels the fake resolves beyond full key texts; every label it was asked for.
    std::map<std::string, taln_base::PublicKey> labels;
    std::vector<std::string> resolved_labels;
    std::vector<std::string> pinned;
    // Peers pinned by hand (remove_manual_peer removes them and publishes "peer_removed").
    std::set<std::string> manual;
    std::vector<std::string> fetched;
    // What peer_http_request answers; none: it never answers.
    std::optional<ManifestResult> manifest_result;

private:
    explicit FakeEngine(std::pair<tolvane::control::EventSender, tolvane::control::EventReceiver> channel)
        : events(std::move(channel.first)) {
        // Opens the store on a private io_context: run() returns once the coroutine is done, so
        // the store is ready when construction ends. An exception inside the coroutine is
        // swallowed by detached and, like a returned error, shows up as an empty peer_store below.
        asio::io_context io;
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                auto opened = co_await tolvane::store::Store::open(std::nullopt);
                if (opened) peer_store = std::move(*opened);
            },
            asio::detached);
        io.run();
        if (!peer_store) throw std::runtime_error("the in-memory peer store did not open");
    }
};

struct Reply {
    int status = 0;
    std::string head;
    std::string body;

    // The first value of a header (name compared without case), empty when absent.
    std::string header(std::string_view name) const {
        // pos sits on the CRLF before the line to examine, so starting at the first CRLF skips the
        // status line. For "HTTP/1.1 404 Not Found\r\nAllow: PUT\r\n" (36 characters) pos starts
        // at 22, the line covers 24 to 33 and pos moves to 34; 34 + 2 is not below 36, so the loop
        // ends.
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", pos + 2);
            std::string_view line(head.data() + pos + 2,
                                  (end == std::string::npos ? head.size() : end) - pos - 2);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos && support::http::iequals(line.substr(0, colon), name)) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                return std::string(value);
            }
            pos = end;
        }
        return {};
    }
};

// The control router served on a background thread.
class ServedControl {
public:
    ServedControl()
        : engine(std::make_shared<FakeEngine>()),
          app(std::make_shared<tolvane::control::App>(engine, 8, std::string(kToken))) {
        auto bound = support::http::Server::bind(io_.get_executor(), "127.0.0.1", 0,
                                                 tolvane::control::control_router(app));
        if (!bound) throw std::runtime_error(bound.error().to_string());
        server_ = *bound;
        asio::co_spawn(
            io_, server_->serve(),
            [this](std::exception_ptr, support::Expected<void, support::Error>) { served_ = true; });
        // Started last, when the serve coroutine is already queued; without any work run() would
        // return at once and nothing would be served.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ServedControl() {
        // The order matters: shutdown() asks serve() to finish, the loop gives it up to 1000 times
        // 5 ms, about 5 s, stop() then ends run() even if it has not, and join() keeps the thread
        // from using io_ after it is destroyed.
        server_->shutdown();
        for (int i = 0; i < 1000 && !served_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return server_->port(); }

    // Sends raw bytes and reads the answer until the server closes (requests carry Connection: close).
    Reply send_raw(const std::string& bytes) const {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port()});
        asio::write(socket, asio::buffer(bytes));
        std::string all;
        boost::system::error_code ec;
        // Reads to end of file, so ec normally holds eof and is not checked; a missing head below
        // is the sign of failure.
        asio::read(socket, asio::dynamic_buffer(all), ec);
        Reply reply;
        const auto end = all.find("\r\n\r\n");
        if (end == std::string::npos) throw std::runtime_error("no answer head: " + all);
        // end + 2 keeps the CRLF of the last header line, and end + 4 skips the blank line. The
        // status code starts at index 9, after the eight characters of "HTTP/1.1" and a space.
        reply.head = all.substr(0, end + 2);
        reply.body = all.substr(end + 4);
        reply.status = std::stoi(all.substr(9, 3));
        return reply;
    }

    // A request to `path` under the control prefix (an absolute path when it starts with "//"), with a
    // loopback Host unless `headers` brings one.
    Reply send(std::string_view method, std::string_view path, std::string headers = {},
               const std::string& body = {}) const {
        std::string target = path.starts_with("//")
                                 ? std::string(path.substr(1))
                                 : std::string(tolvane::control::kControlPrefix) + std::string(path);
        std::string request = std::string(method) + " " + target + " HTTP/1.1\r\n";
        // The search is case-sensitive and looks for the field name anywhere in headers, so a
        // caller who spells it "Host:" replaces the default, even with an empty value. Extra
        // header lines must each end in CRLF.
        if (headers.find("Host:") == std::string::npos)
            request += "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
        if (headers.find("Authorization:") == std::string::npos)
            request += "Authorization: Bearer " + std::string(kToken) + "\r\n";
        request += headers;
        // PUT and POST carry a length even for an empty body (Content-Length: 0), while a GET or
        // DELETE without a body has none.
        if (!body.empty() || method == "PUT" || method == "POST") {
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        request += "Connection: close\r\n\r\n" + body;
        return send_raw(request);
    }

    // A JSON request.
    Reply send_json(std::string_view method, std::string_view path, const std::string& body) const {
        return send(method, path, "Content-Type: application/json\r\n", body);
    }

    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<tolvane::control::App> app;

private:
    asio::io_context io_;
    std::shared_ptr<support::http::Server> server_;
    // Set on the server's thread and polled from the test's, hence atomic.
    std::atomic<bool> served_{false};
    std::thread thread_;
};

}  // namespace control_test
