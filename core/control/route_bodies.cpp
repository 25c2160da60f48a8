/*
 * Turns the JSON text of two control bodies into structs. Each decoder names its field for
 * `read_struct` and shares the depth limit and the error conversion with the other. The token also
 * passes a character check while it is being read, so an unfit one fails as a decoding error.
 */
#include "core/control/route_bodies.hpp"

#include "support/json/json.hpp"
#include "support/text/text.hpp"

namespace tolvane::control {

namespace http = support::http;
namespace json = support::json;

namespace {

// The reader fails at the level past this one; control bodies nest at most 64 levels, as JSON bodies do.
json::ReadOptions body_read_options() {
    json::ReadOptions options;
    options.recursion_limit = static_cast<std::uint32_t>(http::kJsonDepthLimit + 1);
    return options;
}

http::JsonError to_json_error(const json::ReadError& error) {
    return {error.is_data() ? http::JsonError::Kind::Data : http::JsonError::Kind::Syntax,
            error.to_string_with_path()};
}

bool is_header_safe_token(std::string_view token) {
    for (char c : token) {
        const auto b = static_cast<unsigned char>(c);
        // Tab (0x09) is the one byte below 0x20 let through. DEL (0x7f) and the bytes of a UTF-8
        // sequence, such as 0xC3, lie above 0x7e and fail.
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
    }
    return true;
}

json::Status read_token(json::Reader& reader, std::optional<std::string>& out) {
    return reader.read_optional(out, [](json::Reader& r, std::string& text) -> json::Status {
        if (auto s = r.read_string(text); !s) return s;
        // Only the trimmed part is judged, yet `text` keeps its outer white space, so a user of
        // the token has to trim it again, as `put_identity` does.
        if (!is_header_safe_token(support::text::trim(text))) {
            return r.fail(
                "invalid value: a token with control or non-ASCII characters, expected visible ASCII");
        }
        return {};
    });
}

}  // namespace

support::Expected<IdentityBody, http::JsonError> decode_identity_body(std::string_view text) {
    IdentityBody body;
    // An absent token is none (the target's default), as null is.
    auto read =
        json::read_struct(text, "IdentityBody", {json::field("token", body.token, read_token).with_default()},
                          {}, body_read_options());
    if (!read) return support::unexpected(to_json_error(read.error()));
    return body;
}

support::Expected<BroadcastBody, http::JsonError> decode_broadcast_body(std::string_view text) {
    BroadcastBody body;
    // No default is given for `mdns`, so an empty object is an error instead of silently switching
    // the broadcast off.
    auto read =
        json::read_struct(text, "BroadcastBody", {json::field("mdns", body.mdns)}, {}, body_read_options());
    if (!read) return support::unexpected(to_json_error(read.error()));
    return body;
}

}  // namespace tolvane::control
