/*
 * Serves the account session view and the account request, each only after require_local_control
 * has let the caller through. A login action is awaited directly on the coroutine, while other
 * actions go through run_blocking to account_answer, which calls the account service. Session
 * views and successful account answers carry a no-store header, so caches do not keep them.
 */
#include "src/api/account_routes.hpp"

#include "src/api/guard.hpp"
#include "src/auth/account_actions.hpp"
#include "src/auth/account_kit.hpp"
#include "src/auth/sign_in_routes.hpp"
#include "support/http/extract.hpp"

namespace tolvane::api {

namespace {

Response no_store(Response response) {
    response.headers().set("Cache-Control", "no-store");
    return response;
}

// The account request's outcome; any failure of the task is the one answer that tells nothing more.
Response account_answer(ApiContext& ctx, const Json& body) {
    // Missing services, an empty task answer and an exception all fall through to the 502 below.
    try {
        auto services = auth::account_services(ctx.kit);
        if (services) {
            auto answer = auth::account_action_task(*services, body);
            if (answer) return no_store(json_answer(200, *answer));
        }
    } catch (...) {
    }
    return json_answer(502, Json{{"error", "account_unavailable"}});
}

}  // namespace

boost::asio::awaitable<Response> get_account_session(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    auto view = co_await auth::builtin_session_view(ctx->kit, ctx->state());
    co_return no_store(json_answer(200, view));
}

boost::asio::awaitable<Response> post_account_request(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    if (const std::string* action = text_member(*body, "action"); action && *action == "login") {
        // The main thread opens the window; this server thread is not held meanwhile.
        auto shown = co_await auth::open_sign_in_window(ctx->kit);
        if (!shown) co_return Response::empty(503);
        // The HTTP status is 200; the 202 is only a member of the body.
        co_return json_answer(200, Json{{"status", 202}});
    }
    // The parsed body moves into the work, so the pool thread does not depend on this coroutine's
    // locals.
    BlockingWork work = [ctx, input = std::move(*body)] { return account_answer(*ctx, input); };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace tolvane::api
