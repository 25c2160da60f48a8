// The bodies of the control API's PUT "/identity" and PUT "/broadcast", which any local program may send.
// What decodes must, when it reads as a JSON document (skipped members are not checked for UTF-8), have
// a member that says the same (a struct may also come as an array); a kept token, once trimmed, is safe in
// a header value; the decoded value written back decodes to the same value.
#include "core/control/route_bodies.hpp"
#include "fuzz/check.hpp"
#include "support/json/json.hpp"
#include "support/text/text.hpp"

#include <cstdint>
#include <string>

using namespace tolvane::control;
namespace json = support::json;

namespace {

bool header_safe(std::string_view token) {
    for (char c : token) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
    }
    return true;
}

void check_identity(std::string_view text) {
    auto body = decode_identity_body(text);
    if (!body) {
        FUZZ_CHECK(!body.error().message.empty());
        return;
    }
    // A struct may also come as an array of its members in order.
    if (auto document = json::parse(text); document && document->is_object()) {
        const auto member = document->find("token");
        if (member == document->end() || member->is_null()) {
            FUZZ_CHECK(!body->token.has_value());
        } else {
            FUZZ_CHECK(member->is_string() && body->token == member->get<std::string>());
        }
    }
    if (body->token) FUZZ_CHECK(header_safe(support::text::trim(*body->token)));

    json::Value written = json::Value::object();
    written["token"] = body->token ? json::Value(*body->token) : json::Value(nullptr);
    auto again = decode_identity_body(json::to_compact_string(written));
    FUZZ_CHECK(again.has_value() && again->token == body->token);
}

void check_broadcast(std::string_view text) {
    auto body = decode_broadcast_body(text);
    if (!body) {
        FUZZ_CHECK(!body.error().message.empty());
        return;
    }
    // A struct may also come as an array of its members in order.
    if (auto document = json::parse(text); document && document->is_object()) {
        const auto member = document->find("mdns");
        FUZZ_CHECK(member != document->end() && member->is_boolean() && member->get<bool>() == body->mdns);
    }

    json::Value written = json::Value::object();
    written["mdns"] = body->mdns;
    auto again = decode_broadcast_body(json::to_compact_string(written));
    FUZZ_CHECK(again.has_value() && again->mdns == body->mdns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_identity(text);
    check_broadcast(text);
    return 0;
}
