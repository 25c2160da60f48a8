/*
 * Decides whether a request may reach the management routes, through three checks in a fixed
 * order: forwarded header, Host, then token. The first that fails sets the refusal, so a request
 * wrong in several ways gets the earliest message. Token and port both come from the stored server
 * record, which is read only once the forwarded header is ruled out.
 */
#include "src/api/guard.hpp"

#include "src/api/answers.hpp"

#include <array>
#include <string>

namespace tolvane::api {

namespace {

constexpr std::array<std::string_view, 4> loopback_names = {"127.0.0.1", "localhost", "::1", "0:0:0:0:0:0:0:1"};

// Visible ASCII and horizontal tab only.
bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\t') continue;
        if (c < 32 || c > 126) return false;
    }
    return true;
}

}  // namespace

bool host_names_loopback_server(std::string_view host, std::uint16_t port) {
    if (!is_visible_ascii(host)) return false;
    std::string lower(host);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The port is cut off to compare the name: "[::1]:8080" gives "::1" and "LocalHost:8080" gives
    // "localhost". An IPv6 name without brackets is cut at its first colon, which leaves an empty
    // name, and is refused.
    std::string_view value = lower;
    std::string_view name;
    if (value.starts_with('[')) {
        auto close = value.find(']');
        if (close == std::string_view::npos) return false;
        name = value.substr(1, close - 1);
    } else {
        name = value.substr(0, value.find(':'));
    }
    bool known = false;
    for (auto accepted : loopback_names) known = known || name == accepted;
    if (!known) return false;
    const std::string suffix = ":" + std::to_string(port);
    return value.ends_with(suffix);
}

bool token_matches(std::string_view expected, std::string_view presented) {
    if (expected.empty() || expected.size() != presented.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ presented[i]);
    }
    return difference == 0;
}

std::optional<support::http::Response> require_local_control(app_state::AppState& state,
                                                              const support::http::Headers& headers) {
    if (headers.contains(forwarded_peer_header)) return json_error_static(403, refusal_forwarded);

    std::string token;
    std::uint16_t port = 0;
    // Copied in one callback so that token and port belong to the same record. With no record
    // "localhost:0" passes the Host check, and the empty token then refuses it.
    state.builtin.with([&](const std::optional<app_state::BuiltinInfo>& info) {
        if (!info) return;
        token = info->token;
        port = info->port;
    });

    auto host = headers.get("host");
    if (!host || !host_names_loopback_server(*host, port)) return json_error_static(403, refusal_host);

    std::string_view presented;
    if (auto value = headers.get(token_header); value && is_visible_ascii(*value)) presented = *value;
    if (!token_matches(token, presented)) return json_error_static(403, refusal_token);
    return std::nullopt;
}

}  // namespace tolvane::api
