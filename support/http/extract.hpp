// Reading request inputs the way every API of the system refuses them: JSON bodies (media type, a
// 2 MiB limit, syntax, shape) and query maps, each refusal a plain-text answer with a fixed text.
#pragma once

#include "support/expected.hpp"
#include "support/http/input_text.hpp"
#include "support/http/message.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace support::http {

// Largest JSON body read (2 MiB).
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;
// "application/json" or "application/*+json", parameters allowed.
bool is_json_content_type(std::string_view content_type);

// The body bytes of a JSON request: 415 without a JSON media type, 413 beyond the limit, 400 when the
// body cannot be read.
asio::awaitable<Expected<std::string, Response>> json_body_bytes(Request& request,
                                                                 std::size_t limit = kJsonBodyLimit);

// The body as any JSON value.
asio::awaitable<Expected<nlohmann::json, Response>> json_body(Request& request);

// The body decoded by `decode` (a callable std::string_view -> Expected<T, JsonError>).
template <class T, class Decode>
asio::awaitable<Expected<T, Response>> json_body_as(Request& request, Decode decode);

// The refusal for a decoder error: 400 "Failed to parse the request body as JSON: {}" or 422 "Failed to
// deserialize the JSON body into the target type: {}".
Response json_refusal(const JsonError& error);

// The query as a map of decoded texts ("+" is a blank, invalid UTF-8 becomes U+FFFD, a later key wins).
std::map<std::string, std::string> query_map(const Request& request);
// 400 "Failed to deserialize query string: {}", for typed query readers.
Response query_refusal(std::string_view cause);

// A JSON answer: compact text, "application/json". A value that cannot be written gives 500 with the
// writer's error as plain text.
Response json_response(std::uint16_t status, const nlohmann::json& value);

template <class T, class Decode>
asio::awaitable<Expected<T, Response>> json_body_as(Request& request, Decode decode) {
    auto bytes = co_await json_body_bytes(request);
    if (!bytes) co_return unexpected(std::move(bytes).error());
    Expected<T, JsonError> value = decode(std::string_view(*bytes));
    if (!value) co_return unexpected(json_refusal(value.error()));
    co_return std::move(*value);
}

}  // namespace support::http
