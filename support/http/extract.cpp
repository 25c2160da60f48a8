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

// "at line L column C" for the byte at `offset` (0-based), lines and columns counted from 1.
std::string position_text(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("at line {} column {}", line, column);
}

// Offset of the first bracket that nests deeper than the limit, outside strings.
std::optional<std::size_t> too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonDepthLimit) return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return std::nullopt;
}

// The part of nlohmann's message after "...: " (its own position prefix removed).
std::string describe(const nlohmann::json::parse_error& e) {
    std::string_view what = e.what();
    auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    return std::string(what);
}

std::string decode_form(std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced) {
        if (c == '+') c = ' ';
    }
    std::string bytes = percent_decode(spaced);
    if (is_valid_utf8(bytes)) return bytes;
    // Lossy: every byte that does not start a valid sequence becomes U+FFFD.
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0xc2 && c <= 0xdf) len = 2;
        else if (c >= 0xe0 && c <= 0xef) len = 3;
        else if (c >= 0xf0 && c <= 0xf4) len = 4;
        if (c < 0x80) {
            out.push_back(bytes[i]);
            ++i;
        } else if (i + len <= bytes.size() && len > 1 && is_valid_utf8(std::string_view(bytes).substr(i, len))) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    std::string media = lower_ascii(trim_ows(content_type.substr(0, content_type.find(';'))));
    if (media == "application/json") return true;
    if (media.rfind("application/", 0) != 0) return false;
    std::string_view subtype = std::string_view(media).substr(12);
    return subtype.size() > 5 && subtype.ends_with("+json") && subtype.find('/') == std::string_view::npos;
}

asio::awaitable<Expected<std::string, Response>> json_body_bytes(Request& request, std::size_t limit) {
    auto type = request.header("content-type");
    if (!type || !is_json_content_type(*type)) {
        co_return unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    }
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
        const Error* cause = body.error().source();
        co_return unexpected(Response::text(
            400, fmt::format("Failed to buffer the request body: {}", cause ? cause->chain_string() : body.error().to_string())));
    }
    co_return std::move(*body);
}

Expected<nlohmann::json, JsonError> parse_json(std::string_view text) {
    if (auto at = too_deep(text)) {
        return unexpected(JsonError{JsonError::Kind::Syntax,
                                    fmt::format("recursion limit exceeded {}", position_text(text, *at + 1))});
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        std::size_t at = e.byte == 0 ? 0 : e.byte;
        return unexpected(JsonError{JsonError::Kind::Syntax, fmt::format("{} {}", describe(e), position_text(text, at))});
    } catch (const std::exception& e) {
        return unexpected(JsonError{JsonError::Kind::Syntax, e.what()});
    }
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
    std::map<std::string, std::string> out;
    auto query = request.query();
    if (!query) return out;
    std::string_view rest = *query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = decode_form(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode_form(pair.substr(eq + 1));
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

Response query_refusal(std::string_view cause) {
    return Response::text(400, fmt::format("Failed to deserialize query string: {}", cause));
}

Response json_response(std::uint16_t status, const nlohmann::json& value) {
    try {
        return Response::json_text(status, value.dump());
    } catch (const std::exception& e) {
        return Response::text(500, e.what());
    }
}

}  // namespace support::http
