#include "src/api/answers.hpp"

#include "support/async/oneshot.hpp"
#include "support/json/json.hpp"
#include "support/text/text.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <exception>
#include <memory>

namespace tolvane::api {

Response json_answer(std::uint16_t status, const Json& body) {
    try {
        return Response::json_text(status, support::json::to_compact_string(body));
    } catch (const std::exception& e) {
        return Response::text(500, e.what());
    }
}

Response json_ok(Json fields) {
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

std::string trimmed(std::string_view text) { return std::string(support::text::trim(text)); }

const Json* member(const Json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(std::string(key));
    if (it == body.end()) return nullptr;
    return &*it;
}

const std::string* text_member(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    if (!value || !value->is_string()) return nullptr;
    return value->get_ptr<const std::string*>();
}

std::optional<bool> bool_member(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

}  // namespace tolvane::api
