/*
 * Checks the conversion between an endpoint's public key and the server name that stands for it,
 * in both directions. Fixed pairs pin the exact spelling, and random keys check the length,
 * alphabet and suffix.
 */
#include "taln/tls/name.hpp"

#include <gtest/gtest.h>

#include "support/codec/codec.hpp"
#include "tls_fixture.hpp"

namespace taln::tls {
namespace {

taln_base::PublicKey key_from_hex(std::string_view hex) {
    // Both results are dereferenced unchecked, so hex must spell a valid key.
    auto bytes = support::codec::hex_decode(hex);
    return *taln_base::PublicKey::from_bytes(*bytes);
}

TEST(TlsServerName, EncodesTheKeyInLowerCaseBase32Hex) {
    // Expected labels computed independently (RFC 4648 section 7 alphabet, no padding, lower case).
    struct Case {
        const char* key_hex;
        const char* name;
    };
    // Each character carries five bits: d7 5a begins 11010 11101, which is 26 and 29, or "qt".
    const Case cases[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
         "qtd9g0c2m45bflabvr9sip07787e2snjraj269df08d6hto7a4d0.taln.invalid"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
         "7l01fgv88e4ll4ln1ajkq6runie9gb6f5r29d360plav2ankco60.taln.invalid"},
    };
    for (const auto& c : cases) {
        const auto key = key_from_hex(c.key_hex);
        EXPECT_EQ(name::encode(key), c.name);
        EXPECT_EQ(name::decode(c.name), key);
    }
}

TEST(TlsServerName, EveryKeyRoundTripsThroughA65CharacterName) {
    for (int i = 0; i < 64; ++i) {
        const auto key = taln_base::SecretKey::generate().public_key();
        const auto text = name::encode(key);
        // 256 bits need 52 characters, and the suffix adds 13.
        ASSERT_EQ(text.size(), 65u);
        EXPECT_EQ(text.substr(52), ".taln.invalid");
        for (char ch : text.substr(0, 52))
            EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'v')) << text;
        EXPECT_EQ(name::decode(text), key);
    }
}

}  // namespace
}  // namespace taln::tls
