#include "support/http/sse.hpp"

#include "support/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace support::http {

namespace {

using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Shared by the body and its pump, which may outlive the body by one wake-up.
struct SseState {
    explicit SseState(asio::any_io_executor ex) : data_ready(ex, 1), space_ready(ex, 1) {}

    std::mutex mutex;
    std::optional<std::optional<SseEvent>> slot;  // one event (or the end) waiting to be written
    bool closed = false;
    Notify data_ready;
    Notify space_ready;
    std::atomic<bool> stopping{false};
    // Lives here, not in the body, because the pump's slot must outlive the body.
    asio::cancellation_signal pump_cancel;
};

// Pulls events from the source one at a time; holds at most one event the writer has not taken, so a
// slow client slows the pull instead of growing memory.
asio::awaitable<void> pump(std::shared_ptr<SseState> state, SseNext next) {
    for (;;) {
        std::optional<SseEvent> event;
        std::string failure;
        try {
            event = co_await next();
        } catch (const boost::system::system_error& e) {
            // Cancelled because the stream ended: nothing went wrong.
            if (e.code() != asio::error::operation_aborted) failure = e.what();
            event.reset();
        } catch (const std::exception& e) {
            failure = e.what();
            event.reset();
        } catch (...) {
            failure = "unknown exception";
            event.reset();
        }
        // The stream ends as when the source ends; only the log tells why.
        if (!failure.empty()) TLOG_ERROR("support::http::sse", "event source failed: {}", failure);
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) co_return;
                if (!state->slot) {
                    state->slot.emplace(std::move(event));
                    break;
                }
            }
            auto [ec] = co_await state->space_ready.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        state->data_ready.try_send(boost::system::error_code{});
        if (!event) co_return;
    }
}

class SseBody final : public BodySource {
public:
    SseBody(SseNext next, SseOptions options) : next_(std::move(next)), options_(std::move(options)) {}

    ~SseBody() override { finish(); }

    asio::awaitable<Expected<std::optional<std::string>, Error>> next() override {
        using namespace asio::experimental::awaitable_operators;
        if (done_) co_return std::optional<std::string>{};
        if (!state_) {
            auto ex = co_await asio::this_coro::executor;
            state_ = std::make_shared<SseState>(ex);
            if (shutdown_requested_.load()) state_->stopping = true;
            asio::co_spawn(ex, pump(state_, std::move(next_)),
                           asio::bind_cancellation_slot(state_->pump_cancel.slot(), asio::detached));
        }
        for (;;) {
            if (state_->stopping.load()) {
                finish();
                co_return std::optional<std::string>{};
            }
            std::optional<std::optional<SseEvent>> taken;
            {
                std::lock_guard lock(state_->mutex);
                taken.swap(state_->slot);
            }
            if (taken) {
                state_->space_ready.try_send(boost::system::error_code{});
                if (!*taken) {
                    finish();
                    co_return std::optional<std::string>{};
                }
                co_return std::optional<std::string>(format_sse_event(**taken));
            }
            // A lost wake-up only costs one early keep-alive: the slot is looked at again first.
            auto which = co_await (state_->data_ready.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                   options_.clock.sleep(options_.keep_alive));
            if (which.index() == 1) co_return std::optional<std::string>(std::string(kSseKeepAliveComment));
        }
    }

    void on_shutdown() override {
        shutdown_requested_ = true;
        if (auto state = state_) {
            state->stopping = true;
            state->data_ready.try_send(boost::system::error_code{});
        }
    }

private:
    // Runs on the writer's executor (the one the pump was spawned on).
    void finish() {
        if (done_) return;
        done_ = true;
        if (state_) {
            {
                std::lock_guard lock(state_->mutex);
                state_->closed = true;
            }
            state_->space_ready.try_send(boost::system::error_code{});
            state_->pump_cancel.emit(asio::cancellation_type::terminal);
        }
    }

    SseNext next_;
    SseOptions options_;
    std::shared_ptr<SseState> state_;
    std::atomic<bool> shutdown_requested_{false};
    bool done_ = false;
};

}  // namespace

std::string format_sse_event(const SseEvent& event) {
    std::string out;
    out.reserve(event.data.size() + 16);
    if (event.name) {
        out += "event: ";
        for (char c : *event.name) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
        out += '\n';
    }
    std::string_view rest = event.data;
    for (;;) {
        auto nl = rest.find('\n');
        out += "data: ";
        out.append(rest.substr(0, nl));
        out += '\n';
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    out += '\n';
    return out;
}

std::unique_ptr<BodySource> sse_body(SseNext next, SseOptions options) {
    return std::make_unique<SseBody>(std::move(next), std::move(options));
}

Response sse_response(SseNext next, SseOptions options) {
    return Response::stream(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
                            sse_body(std::move(next), std::move(options)));
}

}  // namespace support::http
