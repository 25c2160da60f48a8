/*
 * Checks that a request comes from a page on the loopback gateway, then either reports the sign-in
 * state as JSON or brings up the sign-in window. Each route passes its port and headers by value
 * into a coroutine, which refuses with an empty 403 before it looks at any state. Questions and
 * orders for the window system go through one helper that posts work to the main thread and
 * suspends the coroutine until the result comes back over a one-shot channel. The account state is
 * read separately, under its own lock, after the window question is answered.
 */
#include "src/auth/sign_in_routes.hpp"

#include "src/auth/account_actions.hpp"
#include "src/windows.hpp"
#include "support/async/oneshot.hpp"
#include "support/json/json.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::auth {

namespace http = support::http;
using Json = nlohmann::json;

namespace {

// Visible ASCII and tab; anything else makes a header value count as unreadable.
bool is_visible_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    // Empty text passes as well; the comparisons in is_local_page_request then refuse it.
    return true;
}

// The whole value is compared, port included and case-sensitive: with port 8080, "localhost:8080"
// passes, while "localhost" and "localhost:80801" do not.
bool host_is_gateway(std::string_view host, std::uint16_t port) {
    // Without this, a Host of "localhost:0" would match while the port is still unknown.
    if (port == 0) return false;
    const std::string suffix = ":" + std::to_string(port);
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (host == std::string(name) + suffix) return true;
    }
    return false;
}

// The body tells who is signed in and goes stale with the next sign-in or sign-out, so no cache
// may keep it.
http::Response no_store_json(std::uint16_t status, const Json& body) {
    auto response = http::Response::json_text(status, support::json::to_compact_string(body));
    response.headers().set("Cache-Control", "no-store");
    return response;
}

// A copy taken under one hold of the lock, so the revision belongs to the user beside it.
struct SessionParts {
    Json user;
    bool ready = false;
    std::uint64_t revision = 0;
};

// The user is turned into JSON inside the lock, so nothing returned refers to the live state. A
// null user with `ready` false means that a saved session is still being restored, not that nobody
// is signed in.
SessionParts session_parts(app_state::AppState& state) {
    return state.account.with_state([](AccountState& s) {
        return SessionParts{s.user ? s.user->to_json() : Json(nullptr), !s.restoring, s.revision};
    });
}

// Runs `work` on the main thread and waits for its result without blocking this coroutine's thread.
// Fails with "the event loop has ended" when the main thread will never run it.
template <class R>
boost::asio::awaitable<desktop_kit::Result<R>> on_main_thread(desktop_kit::Kit& kit, std::function<R()> work) {
    using Outcome = desktop_kit::Result<R>;
    auto [tx, rx] = support::async::oneshot<Outcome>();
    auto sender = std::make_shared<support::async::OneshotSender<Outcome>>(std::move(tx));
    // Dropped unrun (the loop ended), the task drops the sender and the wait below ends.
    const bool queued = kit.post_to_main([sender, work = std::move(work)] {
        // A std::exception from the work goes back to the waiting coroutine as error text instead
        // of unwinding into the main loop.
        try {
            (void)sender->send(Outcome(work()));
        } catch (const std::exception& e) {
            (void)sender->send(support::unexpected(std::string(e.what())));
        }
    });
    // A refused post will never produce a result, so this must return before the wait.
    if (!queued) co_return support::unexpected(std::string("the event loop has ended"));
    auto outcome = co_await rx.recv();
    if (!outcome) co_return support::unexpected(std::string("the event loop has ended"));
    co_return std::move(*outcome);
}

// A failed trip to the main thread counts as "not open", so the session view is still answered.
boost::asio::awaitable<bool> sign_in_window_open(desktop_kit::Kit& kit) {
    auto open = co_await on_main_thread<bool>(
        kit, [&kit] { return kit.has_window(desktop::login_window.label); });
    co_return open && *open;
}

// On the main thread: the window requests below run there at once.
support::Expected<void, std::string> show_sign_in_window(desktop_kit::Kit& kit) {
    const auto& window = desktop::login_window;
    const std::string label(window.label);
    // An existing window is reused, so repeated requests never stack up a second one.
    if (!kit.has_window(label)) {
        desktop_kit::WindowSpec spec;
        spec.label = label;
        spec.page = std::string(window.page);
        spec.title = std::string(window.title);
        spec.inner_size = window.inner_size;
        spec.min_inner_size = window.min_inner_size;
        if (auto opened = kit.open_window(std::move(spec)); !opened) return support::unexpected(opened.error());
    }
    // These steps run for new and existing windows alike, and the first failure ends the sequence
    // with its error text.
    if (auto restored = kit.unminimize_window(label); !restored) return support::unexpected(restored.error());
    if (auto shown = kit.show_window(label); !shown) return support::unexpected(shown.error());
    if (auto focused = kit.focus_window(label); !focused) return support::unexpected(focused.error());
    return {};
}

}  // namespace

bool is_local_page_request(const http::Headers& headers, bool strict, std::uint16_t gateway_port) {
    if (headers.contains("x-tolvane-endpoint-id")) return false;
    std::string_view host;
    // An unreadable Host leaves `host` empty, which matches none of the gateway's names.
    if (auto value = headers.get("host"); value && is_visible_text(*value)) host = *value;
    if (!host_is_gateway(host, gateway_port)) return false;

    auto origin = headers.get("origin");
    if (!origin) {
        // Browsers commonly leave Origin out of a same-origin GET, so only the strict form insists
        // on it.
        if (strict) return false;
    } else {
        if (!is_visible_text(*origin)) return false;
        if (*origin != "http://" + std::string(host)) return false;
    }
    if (!strict) return true;
    auto client = headers.get(page_client_header);
    return client && *client == page_client_value;
}

boost::asio::awaitable<Json> gateway_session_view(desktop_kit::Kit& kit, app_state::AppState& state) {
    // The window question suspends the coroutine, so it comes first: the account parts are then
    // read as late as possible, and their lock is not held across the wait.
    const bool open = co_await sign_in_window_open(kit);
    auto parts = session_parts(state);
    Json view = Json::object();
    view["desktop"] = true;
    view["open"] = open;
    view["ready"] = parts.ready;
    view["revision"] = parts.revision;
    view["user"] = std::move(parts.user);
    co_return view;
}

boost::asio::awaitable<Json> builtin_session_view(desktop_kit::Kit& kit, app_state::AppState& state) {
    const bool open = co_await sign_in_window_open(kit);
    auto parts = session_parts(state);
    Json view = Json::object();
    view["desktop"] = true;
    view["open"] = open;
    view["ready"] = parts.ready;
    view["sessionKey"] = instance_id() + ":" + std::to_string(parts.revision);
    view["user"] = std::move(parts.user);
    co_return view;
}

boost::asio::awaitable<support::Expected<void, std::string>> open_sign_in_window(desktop_kit::Kit& kit) {
    auto done = co_await on_main_thread<support::Expected<void, std::string>>(
        kit, [&kit] { return show_sign_in_window(kit); });
    // Two layers can fail: the outer result is the trip to the main thread, the inner one the
    // window system's own answer.
    if (!done) co_return support::unexpected(std::move(done).error());
    co_return std::move(*done);
}

namespace {

// Coroutines with plain parameters: the frames never refer to a closure's captures.
boost::asio::awaitable<http::Response> gateway_auth_session(desktop_kit::Kit* kit, std::uint16_t port,
                                                            http::Headers headers) {
    if (!is_local_page_request(headers, false, port)) co_return http::Response::empty(403);
    auto view = co_await gateway_session_view(*kit, app_state::app_state(*kit));
    co_return no_store_json(200, view);
}

boost::asio::awaitable<http::Response> gateway_auth_login(desktop_kit::Kit* kit, std::uint16_t port,
                                                          http::Headers headers) {
    // This route acts on the desktop instead of only reading, hence the strict check.
    if (!is_local_page_request(headers, true, port)) co_return http::Response::empty(403);
    // The window system's error text stays here.
    auto shown = co_await open_sign_in_window(*kit);
    if (!shown) co_return http::Response::empty(503);
    // 202 because only the window is up; the sign-in itself is still ahead of the user.
    co_return http::Response::json_text(202, R"({"ok":true})");
}

}  // namespace

http::Router sign_in_routes(desktop_kit::Kit& kit, GatewayPortSource gateway_port) {
    http::Router router;
    // The port is asked for on each request because it may become known only after the routes are
    // built. An empty source counts as port 0, which refuses the request.
    router.get("/auth/session", [kit = &kit, gateway_port](http::Request& request) {
        return gateway_auth_session(kit, gateway_port ? gateway_port() : 0, request.headers());
    });
    router.post("/auth/login", [kit = &kit, gateway_port](http::Request& request) {
        return gateway_auth_login(kit, gateway_port ? gateway_port() : 0, request.headers());
    });
    return router;
}

}  // namespace tolvane::auth
