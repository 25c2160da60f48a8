/*
 * Turns the body or query of a request into values, or into the finished plain-text response that
 * refuses them. For a body, control runs from the media type to the declared length, the read and
 * then the decoder. The first refusal ends that path and travels in the error side of the result,
 * ready to be sent as it stands. Parsing itself is left to parse_json and query_pairs, and no
 * state is kept between calls.
 */
#include "support/http/extract.hpp"

#include "support/http/router.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace support::http {

namespace {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    std::string media = lower_ascii(trim_ows(content_type.substr(0, content_type.find(';'))));
    if (media == "application/json") return true;
    if (media.rfind("application/", 0) != 0) return false;
    // 12 is the length of "application/". The size test asks for something before the suffix:
    // "application/problem+json" passes, "application/+json" does not.
    std::string_view subtype = std::string_view(media).substr(12);
    return subtype.size() > 5 && subtype.ends_with("+json") && subtype.find('/') == std::string_view::npos;
}

asio::awaitable<Expected<std::string, Response>> json_body_bytes(Request& request, std::size_t limit) {
    auto type = request.header("content-type");
    if (!type || !is_json_content_type(*type)) {
        co_return unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    }
    // A declared length above the limit is refused before read_body is called. A value that is not
    // a plain number, or that overflows 64 bits, is passed over here; the limit given to read_body
    // still applies.
    if (auto declared = request.header("content-length")) {
        std::uint64_t n = 0;
        std::string_view v = trim_ows(*declared);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size() && n > limit) {
            co_return unexpected(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
        }
    }
    auto body = co_await request.read_body(limit);
    if (!body) {
        if (body.error().is(CollectError::TooLarge)) {
            co_return unexpected(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
        }
        // source() can be null, so the error's own text stands in when there is no cause.
        const Error* cause = body.error().source();
        co_return unexpected(Response::text(
            400, fmt::format("Failed to buffer the request body: {}", cause ? cause->chain_string() : body.error().to_string())));
    }
    co_return std::move(*body);
}

asio::awaitable<Expected<nlohmann::json, Response>> json_body(Request& request) {
    co_return co_await json_body_as<nlohmann::json>(request, parse_json);
}

Response json_refusal(const JsonError& error) {
    if (error.kind == JsonError::Kind::Data) {
        return Response::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", error.message));
    }
    return Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", error.message));
}

std::map<std::string, std::string> query_map(const Request& request) {
    return query_pairs(request.query().value_or(std::string_view()));
}

Response query_refusal(std::string_view cause) {
    return Response::text(400, fmt::format("Failed to deserialize query string: {}", cause));
}

Response json_response(std::uint16_t status, const nlohmann::json& value) {
    // dump() throws on a string that is not valid UTF-8, so it has to stay inside the try.
    try {
        return Response::json_text(status, value.dump());
    } catch (const std::exception& e) {
        return Response::text(500, e.what());
    }
}

}  // namespace support::http
