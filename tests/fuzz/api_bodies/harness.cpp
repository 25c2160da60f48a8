// The reader of every JSON body of the built-in API (and of the control API's untyped bodies). Whatever
// arrives, it answers a value or an error and never throws; a value nests at most the depth limit, and
// written out it reads back to the same value.
#include "fuzz/check.hpp"
#include "support/http/input_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

std::size_t depth(const nlohmann::json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& item : value) deepest = std::max(deepest, depth(item));
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = support::http::parse_json(text);
    if (!value) {
        FUZZ_CHECK(!value.error().message.empty());
        FUZZ_CHECK(value.error().kind == support::http::JsonError::Kind::Syntax);
        return 0;
    }
    FUZZ_CHECK(depth(*value) <= support::http::kJsonDepthLimit);
    const std::string written = value->dump();
    auto again = support::http::parse_json(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(again->dump() == written);
    return 0;
}
