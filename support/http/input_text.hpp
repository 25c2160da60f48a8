// The texts a request brings in, decoded the way every API of the system reads them: JSON values (with a
// nesting limit) and query strings. Apart from the request types, so a reader of bare texts needs no
// HTTP machinery.
#pragma once

#include "support/expected.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace support::http {

// Deepest nesting of arrays and objects accepted in a JSON body.
inline constexpr std::size_t kJsonDepthLimit = 64;

// What a JSON decoder reports: bad syntax or an early end (400), or a well-formed value of the wrong
// shape (422). The message ends with "at line L column C".
struct JsonError {
    enum class Kind { Syntax, Data } kind = Kind::Syntax;
    std::string message;
};

// Parses any JSON value (depth limit included).
Expected<nlohmann::json, JsonError> parse_json(std::string_view text);

// A query string (without its "?") as a map of decoded texts: "+" is a blank, invalid UTF-8 becomes
// U+FFFD, a later key wins.
std::map<std::string, std::string> query_pairs(std::string_view query);

}  // namespace support::http
