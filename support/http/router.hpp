// Routing of requests to handlers by method and path pattern.
//
// Patterns are "/"-separated segments; a segment ":name" matches one non-empty segment and hands it to
// the handler percent-decoded. Matching is exact (no trailing-slash or case folding) and by path alone:
// literal segments win over parameters, and once a path has chosen its route a missing method is a 405
// with `Allow` (HEAD runs the GET handler; the server drops the body). Paths that match no route go to
// the fallback (an empty 404 unless one is set). Layers wrap everything registered before them.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/http/message.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace support::http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Next = std::function<asio::awaitable<Response>(Request&)>;
// A guard or other wrapper: answers itself or calls `next`.
using Layer = std::function<asio::awaitable<Response>(Request&, const Next& next)>;

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Registers `handler` for `method` on `pattern`. Mistakes (a pattern without a leading "/", a
    // parameter name used twice, a method registered twice) are kept and reported by `check`.
    Router& route(std::string_view method, std::string_view pattern, Handler handler);
    Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
    Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
    Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
    Router& patch(std::string_view pattern, Handler h) { return route("PATCH", pattern, std::move(h)); }
    Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }

    // The answer for paths that match no route, whatever the method.
    Router& fallback(Handler handler);
    bool has_fallback() const;

    // Wraps every route, the 405 answers and the fallback registered so far.
    Router& layer(Layer layer);

    // Attaches shared state to every handler registered so far that has none (Request::state).
    Router& with_state(std::shared_ptr<void> state);

    // Takes over the routes of `other`, each with its own layers and state. Fails when both routers
    // have a fallback or both register the same method on the same pattern.
    Expected<void, Error> merge(Router other);

    // The first registration mistake, if any.
    Expected<void, Error> check() const;

    // Routes and runs the request. Safe to call from many threads at once.
    asio::awaitable<Response> handle(Request& request) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// 400 "Invalid URL: Invalid UTF-8 in `{name}`" for a path parameter that does not decode to UTF-8.
Response invalid_param_refusal(std::string_view name);

}  // namespace support::http
