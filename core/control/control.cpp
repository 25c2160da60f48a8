#include "core/control/control.hpp"

#include "core/control/peer_routes.hpp"
#include "core/control/route_table.hpp"
#include "core/control/status_routes.hpp"
#include "support/http/extract.hpp"
#include "support/text/text.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tolvane::control {

namespace http = support::http;
using support::json::Value;

App::App(std::shared_ptr<ControlEngine> engine, std::size_t max_streams, std::string control_token)
    : App(std::move(engine), max_streams, std::move(control_token),
          support::async::broadcast<Value>(kEventChannelCapacity)) {}

App::App(std::shared_ptr<ControlEngine> engine, std::size_t max_streams, std::string control_token,
         Channel channel)
    : engine_(std::move(engine)),
      control_token_(std::move(control_token)),
      stream_limit_(max_streams),
      events_(std::move(channel.first)),
      first_receiver_(std::move(channel.second)) {}

Value peer_view_to_json(const PeerView& view) {
    Value out = Value::object();
    out["endpointId"] = view.endpoint_id;
    out["firstSeen"] = view.first_seen;
    out["lastActive"] = view.last_active;
    out["lastSeen"] = view.last_seen;
    out["online"] = view.online;
    out["source"] = view.source;
    return out;
}

void App::publish(Value event) {
    // With no reader the value comes back; that is not an error.
    (void)events_.send(std::move(event));
}

std::optional<EventReceiver> App::take_first_receiver() {
    return std::exchange(first_receiver_, std::nullopt);
}

http::Response control_error(std::uint16_t status, std::string_view code, std::string_view message) {
    Value body = Value::object();
    body["error"] = code;
    body["message"] = message;
    body["ok"] = false;
    return http::Response::json_text(status, support::json::to_compact_string(body));
}

http::Response json_ok(const Value& value) { return http::json_response(200, value); }

http::Response control_error(ControlErrorCode code) {
    switch (code) {
        case ControlErrorCode::InvalidPeer:
            return control_error(400, "invalid_peer", "That endpoint id is not valid.");
        case ControlErrorCode::OwnEndpoint:
            return control_error(400, "own_endpoint", "That is this endpoint's own id.");
        case ControlErrorCode::PeerNotFound: break;
    }
    return control_error(404, "peer_not_found", "No known peer matches that endpoint id.");
}

namespace {

bool is_loopback_name(std::string_view host) {
    if (support::text::eq_ignore_ascii_case(host, "localhost")) return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        unsigned char a6[16];
        if (inet_pton(AF_INET6, inner.c_str(), a6) != 1) return false;
        static constexpr unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(a6, loopback6, 16) == 0) return true;
        return std::memcmp(a6, mapped_prefix, 12) == 0 && a6[12] == 127;
    }
    const std::string text(host);
    unsigned char a4[4];
    // inet_pton takes only the dotted-quad form: no octal, hex or short forms a browser would rewrite.
    return inet_pton(AF_INET, text.c_str(), a4) == 1 && a4[0] == 127;
}

// "host" or "host:port" (port: decimal digits), "[v6]" or "[v6]:port".
bool split_authority(std::string_view authority, std::string_view& host) {
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return !host.empty();
}

}  // namespace

bool is_loopback_host(std::string_view host_header) {
    std::string_view host;
    return split_authority(support::text::trim(host_header), host) && is_loopback_name(host);
}

bool is_loopback_origin(std::string_view origin) {
    origin = support::text::trim(origin);
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    std::string_view authority = origin.substr(scheme_end + 3);
    const auto path = authority.find('/');
    if (path != std::string_view::npos) {
        // An Origin has no path; a lone trailing "/" is tolerated.
        if (authority.substr(path) != "/") return false;
        authority = authority.substr(0, path);
    }
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host;
    return split_authority(authority, host) && is_loopback_name(host);
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) {
    if (!authorization || token.empty()) return false;
    constexpr std::string_view scheme = "Bearer ";
    const std::string_view value = *authorization;
    if (value.size() < scheme.size() || !support::text::eq_ignore_ascii_case(value.substr(0, scheme.size()), scheme))
        return false;
    const std::string_view given = value.substr(scheme.size());
    // Every byte of the token is looked at whatever the given text holds.
    unsigned diff = given.size() == token.size() ? 0U : 1U;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned>(g ^ static_cast<unsigned char>(token[i]));
    }
    return diff == 0;
}

http::Layer local_only_guard(std::string control_token) {
    return [control_token = std::move(control_token)](
               http::Request& request, const http::Next& next) -> boost::asio::awaitable<http::Response> {
        const auto& headers = request.headers();
        // An http request names a host; an empty Host is malformed rather than foreign.
        if (auto host = headers.get("Host"); host && support::text::trim(*host).empty()) {
            co_return http::Response::text(400, "invalid Host header");
        }
        bool refuse = headers.contains(kPeerRequestHeader);
        // A web page may reach a loopback port (cross-site requests, DNS rebinding): such requests carry a
        // foreign Host or Origin. Tools that send neither are local.
        if (auto host = headers.get("Host"); !refuse && host) refuse = !is_loopback_host(*host);
        if (auto origin = headers.get("Origin"); !refuse && origin) refuse = !is_loopback_origin(*origin);
        if (refuse) co_return http::Response::text(403, std::string(kLocalOnlyText));
        // Any local process can reach the port; only holders of this run's token may use it.
        if (!bearer_matches(headers.get("Authorization"), control_token)) {
            http::Response refusal = control_error(401, "unauthorized", "A valid control token is required.");
            refusal.headers().set("WWW-Authenticate", "Bearer");
            co_return refusal;
        }
        co_return co_await next(request);
    };
}

namespace {

// The reader is a parameter, not a capture: the frame holds it whatever becomes of the function object
// that made the call.
boost::asio::awaitable<std::optional<http::SseEvent>> next_event(std::shared_ptr<EventReceiver> reader) {
    auto got = co_await reader->recv();
    if (got.is_value()) co_return http::SseEvent{std::nullopt, support::json::to_compact_string(got.value())};
    // What was missed is replaced by one empty object; the reader goes on with the oldest value held.
    if (got.is_lagged()) co_return http::SseEvent{std::nullopt, "{}"};
    co_return std::nullopt;
}

}  // namespace

http::SseNext event_source(std::shared_ptr<EventReceiver> reader) {
    return [reader] { return next_event(reader); };
}

boost::asio::awaitable<http::Response> events_route(http::Request& request) {
    auto app = request.state<App>();
    // Subscribed before answering: values published before the request are not delivered.
    auto reader = std::make_shared<EventReceiver>(app->engine()->subscribe_events());
    co_return http::sse_response(event_source(std::move(reader)), app->event_stream_options());
}

namespace {

boost::asio::awaitable<http::Response> not_found(http::Request&) {
    co_return http::Response::empty(404);
}

}  // namespace

http::Router control_router(std::shared_ptr<App> app) {
    http::Router router;
    const std::string prefix(kControlPrefix);
    router.get(prefix + "/events", events_route);
    register_route_table(router);
    register_status_routes(router);
    register_peer_routes(router);
    router.fallback(not_found);
    router.layer(local_only_guard(app->control_token()));
    router.with_state(std::move(app));
    return router;
}

}  // namespace tolvane::control
