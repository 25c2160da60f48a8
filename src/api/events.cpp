#include "src/api/events.hpp"

#include "src/api/guard.hpp"
#include "src/services/events.hpp"
#include "support/http/extract.hpp"
#include "support/json/json.hpp"

#include <memory>
#include <optional>

namespace tolvane::api {

namespace {

// The stream's source: the subscription, read until the channel closes. A subscriber that fell behind
// skips the lost records without a word.
class EventFeed {
public:
    explicit EventFeed(services::BuiltinEventReceiver receiver) : receiver_(std::move(receiver)) {}

    boost::asio::awaitable<std::optional<support::http::SseEvent>> next() {
        for (;;) {
            auto received = co_await receiver_.recv();
            if (received.is_lagged()) continue;
            if (received.is_closed()) co_return std::nullopt;
            const Json& record = received.value();
            support::http::SseEvent event;
            event.name = stream_event_name(record);
            event.data = support::json::to_compact_string(record);
            co_return event;
        }
    }

private:
    services::BuiltinEventReceiver receiver_;
};

boost::asio::awaitable<std::optional<support::http::SseEvent>> next_event(std::shared_ptr<EventFeed> feed) {
    co_return co_await feed->next();
}

}  // namespace

std::string stream_event_name(const Json& record) {
    if (const std::string* name = text_member(record, "event")) return *name;
    return "message";
}

Json posted_event_record(const Json& body, db::Millis ts) {
    const PostedEvent event = read_posted_event(body);
    return services::make_builtin_event(event.name, event.data, services::source_api, ts);
}

boost::asio::awaitable<Response> get_builtin_events(Request& request) {
    auto ctx = request.state<ApiContext>();
    auto& state = ctx->state();
    if (auto refusal = require_local_control(state, request.headers())) co_return std::move(*refusal);
    // Subscribed before the answer goes out: only records published from here on are delivered.
    auto feed = std::make_shared<EventFeed>(state.events.subscribe());
    support::http::SseOptions options;
    options.clock = ctx->clock;
    support::http::SseNext next = [feed] { return next_event(feed); };
    co_return support::http::sse_response(std::move(next), options);
}

boost::asio::awaitable<Response> post_builtin_event(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    auto& state = ctx->state();
    if (auto refusal = require_local_control(state, request.headers())) co_return std::move(*refusal);

    Json record = posted_event_record(*body, ctx->hooks.wall_clock());
    // No subscriber is no failure; the windows get the record all the same.
    (void)state.events.send(record);
    try {
        ctx->kit.emit_to_all(std::string(services::builtin_event_page_event), record);
    } catch (...) {
        // A failing window emitter does not fail the request.
    }
    Json answer = Json::object();
    answer["event"] = std::move(record);
    co_return json_ok(std::move(answer));
}

}  // namespace tolvane::api
