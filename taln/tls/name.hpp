// The TLS server name of an endpoint: its 32 key bytes in lower-case base32hex (the DNSSEC alphabet,
// no padding, 52 characters) followed by ".taln.invalid". A dialling client names the endpoint it wants
// this way, and its verifier accepts only the key the name stands for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "taln_base/key.hpp"

namespace taln::tls::name {

inline constexpr std::string_view suffix = ".taln.invalid";
inline constexpr std::size_t label_length = 52;
inline constexpr std::size_t name_length = label_length + suffix.size();

// "{label}.taln.invalid", always 65 characters.
std::string encode(const taln_base::EndpointId& endpoint_id);

// The endpoint id a DNS server name stands for: exactly three labels, the last two exactly "taln" and
// "invalid" (case matters), the first decoding (letters in either case) to 32 bytes that are a curve
// point. None otherwise.
std::optional<taln_base::EndpointId> decode(std::string_view server_name);

}  // namespace taln::tls::name
