/*
 * Converts between an endpoint id and its server name. `decode` undoes `encode`, but also takes
 * upper-case letters in the label and gives nothing for a name that does not fit.
 */
#include "taln/tls/name.hpp"

#include <array>
#include <cstdint>

#include "support/codec/codec.hpp"

namespace taln::tls::name {

std::string encode(const taln_base::EndpointId& endpoint_id) {
    std::string out(name_length, '\0');
    // 32 bytes are 256 bits; at 5 bits a character that takes 52 characters, the last one partly
    // filled.
    support::codec::base32_encode_to(endpoint_id.as_bytes(), out.data(), support::codec::Base32Alphabet::Hex);
    out.replace(label_length, suffix.size(), suffix);
    return out;
}

std::optional<taln_base::EndpointId> decode(std::string_view server_name) {
    // Labels are split at every dot, empty ones included: "x.taln.invalid." has four.
    const auto first_dot = server_name.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    const std::string_view label = server_name.substr(0, first_dot);
    // Compares everything from the first dot on, so an extra label or a trailing dot is refused
    // too.
    if (server_name.substr(first_dot) != suffix) return std::nullopt;

    std::array<std::uint8_t, taln_base::PublicKey::length> bytes{};
    if (!support::codec::base32_decode_to(label, bytes, support::codec::Base32Alphabet::Hex,
                                          support::codec::LetterCase::Any)) {
        return std::nullopt;
    }
    auto key = taln_base::PublicKey::from_bytes(bytes);
    if (!key) return std::nullopt;
    return *key;
}

}  // namespace taln::tls::name
