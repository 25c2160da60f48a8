// The answers of the built-in API and how handlers run their blocking work.
//
// Every answer is one compact JSON object whose keys come out in ascending byte order at every depth:
// success answers hold `ok` true beside the route's keys, error answers exactly `error` and `ok` false.
#pragma once

#include "src/api/context.hpp"
#include "src/api/inputs.hpp"
#include "support/http/message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::api {

using support::http::Request;
using support::http::Response;

// A JSON answer; invalid UTF-8 inside texts is written as U+FFFD.
Response json_answer(std::uint16_t status, const Json& body);
// 200 with `fields` (an object) and `ok` true.
Response json_ok(Json fields = Json::object());
// The error answer {"error": message, "ok": false} for a message made at run time.
Response json_error(std::uint16_t status, std::string message);
// The same for a fixed message.
Response json_error_static(std::uint16_t status, std::string_view message);

// Work a handler hands to the blocking pool; it owns what it uses (captures by value).
using BlockingWork = std::function<Response()>;

// Runs `work` on the context's blocking pool and waits for it without holding a server thread. An
// exception that escapes the work, or a task the pool drops, is answered 500 "background task failed:
// {}". `work` is copied before the first suspension.
boost::asio::awaitable<Response> run_blocking(ApiContext& ctx, const BlockingWork& work);

}  // namespace tolvane::api
