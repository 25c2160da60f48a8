/*
 * Builds a tree of path segments from route patterns and runs requests through the endpoint that
 * matches. A bad pattern is remembered during building and reported by check or merge. On a
 * request, handle walks the tree, picks a route or the fallback, and runs that endpoint's layers
 * from the outermost in, with the handler at the centre. Building order matters: a layer or state
 * reaches just the routes and fallback present when it is added. The awaitables refer to the
 * router and the request, so both must outlive them.
 */
#include "support/http/router.hpp"

#include "support/text/text.hpp"
#include "support/url/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace support::http {

namespace {

struct Endpoint {
    Handler handler;
    std::vector<std::shared_ptr<const Layer>> layers;  // innermost first
    std::shared_ptr<void> state;
};

// param_names follows pattern order, which is also the order in which match captures values, so
// the two are paired by index.
struct Route {
    std::string pattern;
    std::vector<std::string> param_names;
    std::vector<std::pair<std::string, Endpoint>> methods;  // registration order
    Endpoint not_allowed;                                    // the 405 answer, with its layers
};

// A node stands for the path so far. Its parameter child carries no name, because routes through
// it share it; route does not own and is null where no pattern ends.
struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    Route* route = nullptr;
};

// Needs a non-empty path, as substr(1) throws on an empty one. "/a/b" gives "a" and "b", "/" gives
// one empty segment, and "/a/" gives "a" and an empty one, so a trailing slash makes a different
// route.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    // Paths are a few segments deep: one allocation rather than one per doubling.
    segments.reserve(8);
    std::string_view rest = path.substr(1);
    for (;;) {
        auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return segments;
}

// Tries the literal child before the parameter child at each level and backs out of a dead end.
// With "/a/x" and "/:p/y" registered, "/a/y" enters "a", finds no "y" there, then matches the
// second pattern with p = "a".
const Route* match(const Node& node, const std::vector<std::string_view>& segments, std::size_t i,
                   std::vector<std::string_view>& captured) {
    if (i == segments.size()) return node.route;
    if (auto it = node.literals.find(segments[i]); it != node.literals.end()) {
        if (const Route* r = match(*it->second, segments, i + 1, captured)) return r;
    }
    // A parameter does not take an empty segment, so "/u/" does not match "/u/:id". A failed
    // branch takes its capture back, leaving just the values of the final route.
    if (node.param && !segments[i].empty()) {
        captured.push_back(segments[i]);
        if (const Route* r = match(*node.param, segments, i + 1, captured)) return r;
        captured.pop_back();
    }
    return nullptr;
}

asio::awaitable<Response> run_layer(const Endpoint& endpoint, std::size_t n, const Handler& inner, Request& request);

// Layers n-1 down to 0 around `inner`. Past the last layer the handler's own awaitable is handed on,
// with no coroutine of this step between: `inner` and the endpoint outlive the request.
asio::awaitable<Response> run_layers(const Endpoint& endpoint, std::size_t n, const Handler& inner,
                                     Request& request) {
    if (n == 0) return inner(request);
    return run_layer(endpoint, n, inner, request);
}

// One layer: its `next` lives in this frame while the layer runs.
asio::awaitable<Response> run_layer(const Endpoint& endpoint, std::size_t n, const Handler& inner, Request& request) {
    // With two layers, n = 2 runs layers[1], whose next runs layers[0], whose next reaches the
    // handler.
    const Layer& layer = *endpoint.layers[n - 1];
    Next next = [&endpoint, n, &inner](Request& r) { return run_layers(endpoint, n - 1, inner, r); };
    co_return co_await layer(request, next);
}

asio::awaitable<Response> empty_not_found(Request&) { co_return Response::empty(404); }

}  // namespace

struct Router::Impl {
    Node root;
    // Each Route sits behind its own pointer, so the raw pointers in the nodes survive growth of
    // this vector.
    std::vector<std::unique_ptr<Route>> routes;
    Endpoint fallback{empty_not_found, {}, {}};
    bool custom_fallback = false;
    std::optional<Error> mistake;

    void note(std::string text) {
        // The first mistake wins; route returns the router for chaining, so the error waits here
        // for check.
        if (!mistake) mistake = Error(std::move(text));
    }

    // Returns null after noting a mistake. Nodes made before the failure stay in the tree without
    // a route, which match treats as no hit.
    Route* find_or_add(std::string_view pattern) {
        if (pattern.empty() || pattern.front() != '/') {
            note(fmt::format("route pattern `{}` must begin with \"/\"", pattern));
            return nullptr;
        }
        Node* node = &root;
        std::vector<std::string> names;
        for (std::string_view seg : split_path(pattern)) {
            if (!seg.empty() && seg.front() == ':') {
                std::string name(seg.substr(1));
                if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) {
                    note(fmt::format("route pattern `{}` has an empty or repeated parameter name", pattern));
                    return nullptr;
                }
                names.push_back(std::move(name));
                if (!node->param) node->param = std::make_unique<Node>();
                node = node->param.get();
            } else {
                auto it = node->literals.find(seg);
                if (it == node->literals.end()) {
                    it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
                }
                node = it->second.get();
            }
        }
        if (node->route == nullptr) {
            auto route = std::make_unique<Route>();
            route->pattern = std::string(pattern);
            route->param_names = std::move(names);
            node->route = route.get();
            routes.push_back(std::move(route));
        } else if (node->route->param_names != names) {
            // Patterns that differ just in parameter names end at the same node, and a Route holds
            // one list of names, so "/u/:id" followed by "/u/:name" is refused.
            note(fmt::format("route pattern `{}` overlaps `{}` with other parameter names", pattern,
                             node->route->pattern));
            return nullptr;
        }
        return node->route;
    }

    void add(std::string_view method, std::string_view pattern, Endpoint endpoint) {
        Route* route = find_or_add(pattern);
        if (route == nullptr) return;
        for (const auto& [m, e] : route->methods) {
            if (m == method) {
                note(fmt::format("route {} {} registered twice", method, pattern));
                return;
            }
        }
        route->methods.emplace_back(std::string(method), std::move(endpoint));
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
    impl_->add(method, pattern, Endpoint{std::move(handler), {}, {}});
    return *this;
}

Router& Router::fallback(Handler handler) {
    // Replaces the whole endpoint: layers and state given to the previous fallback do not carry
    // over.
    impl_->fallback = Endpoint{std::move(handler), {}, {}};
    impl_->custom_fallback = true;
    return *this;
}

bool Router::has_fallback() const { return impl_->custom_fallback; }

Router& Router::layer(Layer layer) {
    auto shared = std::make_shared<const Layer>(std::move(layer));
    for (auto& route : impl_->routes) {
        // Appending makes the newest layer the outermost. The endpoints share one Layer object.
        for (auto& [m, e] : route->methods) e.layers.push_back(shared);
        route->not_allowed.layers.push_back(shared);
    }
    impl_->fallback.layers.push_back(shared);
    return *this;
}

Router& Router::with_state(std::shared_ptr<void> state) {
    auto attach = [&](Endpoint& e) {
        // An endpoint keeps the state it already has, so routes merged in with their own state are
        // not switched to this one.
        if (!e.state) e.state = state;
    };
    for (auto& route : impl_->routes) {
        for (auto& [m, e] : route->methods) attach(e);
        attach(route->not_allowed);
    }
    attach(impl_->fallback);
    return *this;
}

Expected<void, Error> Router::merge(Router other) {
    if (other.impl_->mistake && !impl_->mistake) impl_->mistake = other.impl_->mistake;
    // Tested before any route is moved, so this refusal leaves the routes as they were.
    if (impl_->custom_fallback && other.impl_->custom_fallback) {
        return unexpected(Error("cannot merge two routers that both have a fallback"));
    }
    for (auto& route : other.impl_->routes) {
        for (auto& [method, endpoint] : route->methods) {
            Route* mine = impl_->find_or_add(route->pattern);
            // find_or_add has noted a mistake here, and the final check returns it.
            if (mine == nullptr) continue;
            for (const auto& [m, e] : mine->methods) {
                if (m == method) {
                    return unexpected(Error(fmt::format("route {} {} registered twice", method, route->pattern)));
                }
            }
            // A route new to this router takes over the merged one's 405 endpoint with its layers
            // and state; an existing route keeps its own.
            if (mine->methods.empty()) mine->not_allowed = route->not_allowed;
            mine->methods.emplace_back(method, std::move(endpoint));
        }
    }
    if (other.impl_->custom_fallback) {
        impl_->fallback = std::move(other.impl_->fallback);
        impl_->custom_fallback = true;
    }
    return check();
}

Expected<void, Error> Router::check() const {
    if (impl_->mistake) return unexpected(*impl_->mistake);
    return {};
}

namespace {

// A request whose path matched `route`: its method's endpoint, else the 405 answer, with the layers.
asio::awaitable<Response> handle_route(const Route& route, std::vector<std::string_view> captured,
                                       Request& request) {
    const Endpoint* endpoint = nullptr;
    for (const auto& [m, e] : route.methods) {
        if (m == request.method()) endpoint = &e;
    }
    // HEAD uses the GET endpoint when it has none of its own; the request's method still reads
    // HEAD there.
    if (endpoint == nullptr && request.method() == "HEAD") {
        for (const auto& [m, e] : route.methods) {
            if (m == "GET") endpoint = &e;
        }
    }
    if (endpoint == nullptr) {
        std::string allow;
        for (const auto& [m, e] : route.methods) {
            if (!allow.empty()) allow += ',';
            allow += m;
            // HEAD is listed after GET when GET answers for it: GET and POST give "GET,HEAD,POST".
            // A registered HEAD appears once, in its own place.
            if (m == "GET" && std::none_of(route.methods.begin(), route.methods.end(),
                                           [](const auto& p) { return p.first == "HEAD"; })) {
                allow += ",HEAD";
            }
        }
        Handler answer = [allow](Request&) -> asio::awaitable<Response> {
            Response r(405);
            r.headers().add("Allow", allow);
            co_return r;
        };
        const Endpoint& na = route.not_allowed;
        request.set_state(na.state);
        co_return co_await run_layers(na, na.layers.size(), answer, request);
    }

    // Parameters are decoded after routing and after the layers, like any extractor.
    std::vector<std::pair<std::string, std::string>> raw;
    raw.reserve(captured.size());
    for (std::size_t i = 0; i < captured.size(); ++i) {
        // The captures are views into the request's target; copies stay valid even if a layer
        // replaces the head.
        raw.emplace_back(route.param_names[i], std::string(captured[i]));
    }
    Handler inner = [&endpoint, raw = std::move(raw)](Request& r) -> asio::awaitable<Response> {
        std::vector<std::pair<std::string, std::string>> params;
        params.reserve(raw.size());
        for (const auto& [name, text] : raw) {
            // Decoding after the split keeps an encoded slash inside its segment: "a%2Fb" matches
            // as one and becomes "a/b".
            std::string decoded = support::url::percent_decode(text);
            // The refusal comes before the handler runs, but from inside the layers, so they still
            // see this answer on its way out.
            if (!support::text::is_valid_utf8(decoded)) co_return invalid_param_refusal(name);
            params.emplace_back(name, std::move(decoded));
        }
        r.set_params(std::move(params));
        co_return co_await endpoint->handler(r);
    };
    request.set_state(endpoint->state);
    co_return co_await run_layers(*endpoint, endpoint->layers.size(), inner, request);
}

}  // namespace

// Not a coroutine itself: a request for the fallback goes straight on to its layers and handler.
asio::awaitable<Response> Router::handle(Request& request) const {
    std::string_view path = request.path();
    const Route* route = nullptr;
    std::vector<std::string_view> captured;
    // An empty target or one such as "*" goes to the fallback; split_path relies on this test.
    if (!path.empty() && path.front() == '/') {
        route = match(impl_->root, split_path(path), 0, captured);
    }
    if (route == nullptr) {
        const Endpoint& fb = impl_->fallback;
        request.set_state(fb.state);
        return run_layers(fb, fb.layers.size(), fb.handler, request);
    }
    return handle_route(*route, std::move(captured), request);
}

Response invalid_param_refusal(std::string_view name) {
    return Response::text(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name));
}

}  // namespace support::http
