/*
 * Turns JSON into HTTP answers and moves blocking work off the server threads. The success and
 * error helpers all end in json_answer, where the body becomes text. run_blocking posts the work
 * to the context's pool and suspends until the answer comes back through a oneshot channel.
 */
#include "src/api/answers.hpp"

#include "support/async/oneshot.hpp"
#include "support/json/json.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <exception>
#include <memory>

namespace tolvane::api {

Response json_answer(std::uint16_t status, const Json& body) {
    try {
        return Response::json_text(status, support::json::to_compact_string(body));
    } catch (const std::exception& e) {
        // The fallback is plain text, because building JSON is what has just failed.
        return Response::text(500, e.what());
    }
}

Response json_ok(Json fields) {
    // A value that is not an object is dropped, not wrapped: an array gives just {"ok": true}.
    if (!fields.is_object()) fields = Json::object();
    fields["ok"] = true;
    return json_answer(200, fields);
}

Response json_error(std::uint16_t status, std::string message) {
    Json body = Json::object();
    body["error"] = std::move(message);
    body["ok"] = false;
    return json_answer(status, body);
}

Response json_error_static(std::uint16_t status, std::string_view message) {
    return json_error(status, std::string(message));
}

boost::asio::awaitable<Response> run_blocking(ApiContext& ctx, const BlockingWork& work) {
    auto [tx, rx] = support::async::oneshot<Response>();
    auto sender = std::make_shared<support::async::OneshotSender<Response>>(std::move(tx));
    // The pool keeps its own copy of the work: a handler that is cancelled meanwhile leaves nothing the
    // work still refers to.
    boost::asio::post(ctx.blocking, [sender, work]() noexcept {
        Response answer;
        // The posted lambda is noexcept, so an exception leaving the work would end the process;
        // here it becomes a 500 answer.
        try {
            answer = work();
        } catch (const std::exception& e) {
            answer = json_error(500, fmt::format("background task failed: {}", e.what()));
        } catch (...) {
            answer = json_error_static(500, "background task failed: unknown failure");
        }
        (void)sender->send(std::move(answer));
    });
    auto outcome = co_await rx.recv();
    if (!outcome) co_return json_error_static(500, "background task failed: the task was dropped");
    co_return std::move(*outcome);
}

}  // namespace tolvane::api
