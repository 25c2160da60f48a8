/*
 * Checks how a peer's raw public key is accepted or refused in the TLS handshake, from the single
 * checks up to the alert a session would send. The server side is tied to a name that encodes its
 * key, while a client may present any usable key. Most tests are tables: inputs are derived from a
 * few fixed keys, run through the verifier, and compared with the exact error or alert. The later
 * tests rely on the same rules one layer up, where the peer verifier turns a refusal into an
 * alert. The last test covers the local side: signing with the own key and handing out the
 * certificate entry.
 */
#include "taln/tls/verifier.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "quic/tls/session.hpp"
#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"
#include "taln/tls/name.hpp"
#include "taln/tls/resolver.hpp"
#include "tls_fixture.hpp"

namespace taln::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::secret_key;

// Fixed seeds make both keys the same on each run and different from each other; the tests share
// them and never change them.
const auto key_a = secret_key(1).public_key();
const auto key_b = secret_key(2).public_key();

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> group_order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// 32 bytes that do not decode to a curve point.
std::array<std::uint8_t, 32> not_a_point() {
    std::array<std::uint8_t, 32> bytes{};
    // The candidates are small y values in little-endian form. 0 and 1 are skipped because they
    // are the y values of small-order points and do decode. About half of all y values belong to
    // no point, so the search ends after a few steps.
    for (int y = 2;; ++y) {
        bytes[0] = static_cast<std::uint8_t>(y);
        if (!support::crypto::ed25519_point_decodes(bytes)) return bytes;
    }
}

std::string upper_label(std::string name) {
    // Only the first label is changed; the domain behind it keeps its case, so the test shows how
    // the key label alone is compared. toupper needs a value in the unsigned char range, hence the
    // cast.
    for (std::size_t i = 0; i < name::label_length; ++i) {
        name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    }
    return name;
}

// Writes any 32 bytes as a label, including bytes that are no key and so cannot go through
// name::encode.
std::string label_of(std::span<const std::uint8_t> bytes) {
    return support::codec::base32_encode(bytes, support::codec::Base32Alphabet::Hex);
}

// Each case changes the name, the presented key or the number of intermediates, starting from a
// combination that is accepted. Cases with two faults fix the order of the checks: "example.com"
// with an intermediate has to report the name, not the issuer.
TEST(ServerCertificateVerifier, AcceptsOnlyTheNamedKeyAlone) {
    const auto name_a = name::encode(key_a);
    const auto spki_a = subject_public_key_info(key_a);
    auto longer_spki = spki_a;
    // The key itself is intact here and in the next variant, so these cases show that the whole
    // encoding is compared, not just the 32 key bytes.
    longer_spki.push_back(0);
    auto changed_prefix = spki_a;
    changed_prefix[1] ^= 1;
    const auto label = name_a.substr(0, name::label_length);
    auto bad_last_bits = label;
    // The last character carries one bit and four zero bits ('0' or 'g'); the next one sets an unused bit.
    bad_last_bits.back() = static_cast<char>(bad_last_bits.back() + 1);
    const auto non_point = not_a_point();

    struct Case {
        std::string what;
        std::string server_name;
        Bytes end_entity;
        std::size_t intermediates;
        // Empty means the certificate has to be accepted.
        std::optional<VerifyError> result;
    };
    // Label cases keep the real domain and domain cases keep the real label, so one part of the
    // name is wrong at a time. A failed parse is NotValidForName, an IP address is
    // UnsupportedNameType, and a good name with the wrong bytes or any intermediate is
    // UnknownIssuer.
    const std::vector<Case> cases = {
        {"the key's own name", name_a, spki_a, 0, std::nullopt},
        {"first label in upper case", upper_label(name_a), spki_a, 0, std::nullopt},
        {"second label in capitals", label + ".TALN.invalid", spki_a, 0, VerifyError::NotValidForName},
        {"trailing dot", name_a + ".", spki_a, 0, VerifyError::NotValidForName},
        {"one more label in front", "www." + name_a, spki_a, 0, VerifyError::NotValidForName},
        {"51-character label", label.substr(1) + ".taln.invalid", spki_a, 0, VerifyError::NotValidForName},
        {"53-character label", label + "0.taln.invalid", spki_a, 0, VerifyError::NotValidForName},
        {"non-zero unused bits", bad_last_bits + ".taln.invalid", spki_a, 0, VerifyError::NotValidForName},
        {"character outside the alphabet", "w" + label.substr(1) + ".taln.invalid", spki_a, 0,
         VerifyError::NotValidForName},
        {"not a curve point", label_of(non_point) + ".taln.invalid", spki_a, 0, VerifyError::NotValidForName},
        {"another domain", "example.com", spki_a, 0, VerifyError::NotValidForName},
        {"empty name", "", spki_a, 0, VerifyError::NotValidForName},
        {"IPv4 address", "127.0.0.1", spki_a, 0, VerifyError::UnsupportedNameType},
        {"IPv6 address", "::1", spki_a, 0, VerifyError::UnsupportedNameType},
        {"IP address checked before intermediates", "10.0.0.1", spki_a, 1, VerifyError::UnsupportedNameType},
        {"name checked before intermediates", "example.com", spki_a, 1, VerifyError::NotValidForName},
        {"matching key with an intermediate", name_a, spki_a, 1, VerifyError::UnknownIssuer},
        {"another key", name_a, subject_public_key_info(key_b), 0, VerifyError::UnknownIssuer},
        {"key with an extra byte", name_a, longer_spki, 0, VerifyError::UnknownIssuer},
        {"key with a changed prefix byte", name_a, changed_prefix, 0, VerifyError::UnknownIssuer},
        {"raw key bytes without the prefix", name_a, Bytes(key_a.as_bytes().begin(), key_a.as_bytes().end()),
         0, VerifyError::UnknownIssuer},
    };
    const ServerCertificateVerifier verifier;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Count and value: 0 gives an empty chain, 1 gives a chain with one copy of spki_a. The
        // intermediate is the matching key itself, so its mere presence causes the refusal.
        const std::vector<Bytes> intermediates(c.intermediates, spki_a);
        const auto r = verifier.verify_server_cert(c.end_entity, intermediates, c.server_name);
        if (c.result) {
            // ASSERT stops the test at the first wrongly accepted case, because error() may only
            // be read from a failed result.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.result);
        } else {
            EXPECT_TRUE(r);
        }
    }
}

// The client check takes no name: a client is known by whatever key it proves, so two unrelated
// keys both pass. Authentication is still mandatory, and the chain may hold only the one key.
TEST(ClientCertificateVerifier, AcceptsAnyKeyButNoIntermediates) {
    const ClientCertificateVerifier verifier;
    EXPECT_TRUE(verifier.offer_client_auth());
    EXPECT_TRUE(verifier.client_auth_mandatory());
    // Raw keys have no issuing authority, so there are no subjects to hint at.
    EXPECT_TRUE(verifier.root_hint_subjects().empty());
    EXPECT_TRUE(verifier.verify_client_cert(subject_public_key_info(key_a), {}));
    EXPECT_TRUE(verifier.verify_client_cert(subject_public_key_info(key_b), {}));
    // The extra entry is a key that passes on its own two lines above, so only its place in the
    // chain can cause the refusal.
    const std::vector<Bytes> one = {subject_public_key_info(key_b)};
    const auto r = verifier.verify_client_cert(subject_public_key_info(key_a), one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), VerifyError::UnknownIssuer);
}

// With raw keys, Ed25519 is the one scheme both verifiers list. The TLS 1.2 check takes no
// arguments and always has to fail, since that version is not offered.
TEST(CertificateVerifiers, OfferOnlyEd25519WithRawKeysAndNeverTls12) {
    const ServerCertificateVerifier server;
    const ClientCertificateVerifier client;
    const std::vector<SignatureScheme> ed25519 = {SignatureScheme::Ed25519};
    // begin and end come from two separate calls, so both calls have to return views of the same
    // storage.
    EXPECT_EQ(std::vector(server.supported_verify_schemes().begin(), server.supported_verify_schemes().end()),
              ed25519);
    EXPECT_EQ(std::vector(client.supported_verify_schemes().begin(), client.supported_verify_schemes().end()),
              ed25519);
    EXPECT_TRUE(server.requires_raw_public_keys());
    EXPECT_TRUE(client.requires_raw_public_keys());
    EXPECT_EQ(server.verify_tls12_signature().error(), VerifyError::Tls12NotOffered);
    EXPECT_EQ(client.verify_tls12_signature().error(), VerifyError::Tls12NotOffered);
}

// S + L: the same point equation holds, but the encoding is not canonical.
Bytes with_s_plus_order(const taln_base::Signature& sig) {
    // A signature is 64 bytes: R in the first 32, then S as a 32-byte little-endian number. Only S
    // is changed.
    Bytes out(sig.to_bytes().begin(), sig.to_bytes().end());
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // `carry` holds the whole byte sum, at most 255 + 255 + 1 = 511. For example 0x20 + 0xed =
        // 0x10d stores 0x0d and carries 1. S is below L, so the sum is below 2^254 and nothing is
        // carried out of the last byte.
        carry += out[32 + i] + group_order[i];
        out[32 + i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    return out;
}

// Both verifiers run the same table, so the server and client side cannot drift apart. Whatever
// the reason for a refusal, the error has to be InvalidSignature.
TEST(Tls13SignatureCheck, IsStrictEd25519OverTheRawKey) {
    const auto secret = secret_key(3);
    const auto spki = subject_public_key_info(secret.public_key());
    const Bytes message = {'t', 'r', 'a', 'n', 's', 'c', 'r', 'i', 'p', 't'};
    const auto sig = secret.sign(message);
    const Bytes good(sig.to_bytes().begin(), sig.to_bytes().end());
    auto other_message = message;
    other_message[0] ^= 1;
    auto flipped = good;
    // Byte 40 lies in the S half, so R still decodes and the refusal comes from the signature
    // equation or the range of S.
    flipped[40] ^= 1;

    // The neutral point as key with R = neutral, S = 0 satisfies the unchecked equation for any message;
    // GnuTLS's own Ed25519 check accepts it.
    const auto& neutral = testing::small_order_points()[0];
    const auto neutral_key = *taln_base::PublicKey::from_bytes(neutral);
    // R is the neutral point (01 followed by zeros) and S stays 0. The equation S*B = R + h*A then
    // reads neutral = neutral + neutral, whatever hash h the message gives.
    Bytes forged(64, 0);
    forged[0] = 1;
    // A small-order R with a real key.
    Bytes small_r = good;
    // Replaces just the first 32 bytes, which are R, by a point of order 8; S stays that of the
    // real signature.
    std::copy(testing::small_order_points()[4].begin(), testing::small_order_points()[4].end(),
              small_r.begin());

    struct Case {
        std::string what;
        Bytes message, end_entity;
        // Kept as a plain number so that the table can also name a scheme that is not Ed25519; it
        // is cast just before the call.
        std::uint16_t scheme;
        Bytes signature;
        bool ok;
    };
    // The refused cases start from the valid one and change the message, key, scheme or signature.
    // Cutting 12 bytes off the front of `spki` leaves the bare key, which must not be taken for
    // the encoded form.
    const std::vector<Case> cases = {
        {"valid", message, spki, 0x0807, good, true},
        {"other message", other_message, spki, 0x0807, good, false},
        {"flipped signature bit", message, spki, 0x0807, flipped, false},
        {"S not below the group order", message, spki, 0x0807, with_s_plus_order(sig), false},
        {"small-order key with a forged signature", message, subject_public_key_info(neutral_key), 0x0807,
         forged, false},
        {"small-order R", message, spki, 0x0807, small_r, false},
        {"scheme other than ED25519", message, spki, 0x0403, good, false},
        {"key not in SubjectPublicKeyInfo form", message, Bytes(spki.begin() + 12, spki.end()), 0x0807, good,
         false},
        {"63-byte signature", message, spki, 0x0807, Bytes(good.begin(), good.end() - 1), false},
    };
    const ServerCertificateVerifier server;
    const ClientCertificateVerifier client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto scheme = static_cast<SignatureScheme>(c.scheme);
        // Putting both results in one list lets the same checks run on each; the list lives until
        // the loop ends.
        for (const auto& r : {server.verify_tls13_signature(c.message, c.end_entity, scheme, c.signature),
                              client.verify_tls13_signature(c.message, c.end_entity, scheme, c.signature)}) {
            EXPECT_EQ(bool(r), c.ok);
            if (!r) {
                EXPECT_EQ(r.error(), VerifyError::InvalidSignature);
            }
        }
    }
}

// Calls the algorithm directly with the raw 32-byte key, without the certificate encoding around
// it. Wrong lengths have to give a refusal rather than a read past the end.
TEST(Ed25519Verification, RefusesMalformedKeysAndSignatures) {
    const auto secret = secret_key(4);
    const Bytes message = {1, 2, 3};
    const auto sig = secret.sign(message);
    const Bytes good(sig.to_bytes().begin(), sig.to_bytes().end());
    // Kept in a named variable so that whatever as_bytes() refers to lives as long as the test.
    const auto public_key = secret.public_key();
    const auto& key = public_key.as_bytes();
    const auto non_point = not_a_point();
    const Ed25519Verification alg;
    EXPECT_TRUE(alg.verify_signature(key, message, good));
    EXPECT_FALSE(alg.verify_signature(std::span(key).first(31), message, good));
    // This key has the right length, so it is the failed decoding that has to be noticed.
    EXPECT_FALSE(alg.verify_signature(non_point, message, good));
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(alg.verify_signature(key, message, longer));
    EXPECT_FALSE(alg.fips());
    const Bytes id_ed25519 = {0x06, 0x03, 0x2b, 0x65, 0x70};
    // Ed25519 uses one identifier for both the key and the signature, so the two must be equal.
    EXPECT_EQ(Bytes(alg.public_key_alg_id().begin(), alg.public_key_alg_id().end()), id_ed25519);
    EXPECT_EQ(Bytes(alg.signature_alg_id().begin(), alg.signature_alg_id().end()), id_ed25519);
}

// Checks the predicate from both sides: the eight listed points must be recognised, and 32 random
// keys must not. A generated key is a multiple of the base point, whose order is the large prime
// L, so a chance hit is negligible.
TEST(SmallOrderKeys, AreExactlyTheEightTorsionPoints) {
    for (const auto& point : testing::small_order_points()) {
        const auto key = taln_base::PublicKey::from_bytes(point);
        ASSERT_TRUE(key);  // a valid key: small-order points decode
        EXPECT_TRUE(is_small_order(*key));
    }
    for (int i = 0; i < 32; ++i) EXPECT_FALSE(is_small_order(taln_base::SecretKey::generate().public_key()));
}

// Runs the complete callback that a session uses. It first needs the right kind of identity, then
// applies the name and chain rules, and maps each refusal to its own alert: "example.com" gives
// bad_certificate, an IP address handshake_failure, and another key unknown_ca.
TEST(PeerVerifierCallback, RefusesWithTheAlertOfEachKind) {
    using quic::tls::PeerIdentity;
    namespace alert = quic::tls::alert;
    const auto neutral = *taln_base::PublicKey::from_bytes(testing::small_order_points()[0]);
    const auto order8 = *taln_base::PublicKey::from_bytes(testing::small_order_points()[6]);
    // Wraps a list of encoded keys as a raw-key identity; the first entry is the peer's key, the
    // others count as intermediates.
    const auto raw = [](std::vector<Bytes> certs) {
        return PeerIdentity{PeerIdentity::Kind::raw_public_key, certs};
    };

    struct Case {
        std::string what;
        quic::Side verifying;  // the side whose session runs the callback
        PeerIdentity peer;
        std::string server_name;
        std::optional<std::uint8_t> alert;
    };
    // The X.509 cases carry the bytes of an acceptable raw key, so the kind alone decides. The
    // small-order server is named by its own key and so passes the name comparison. The malformed
    // client key has 12 + 32 = 44 bytes, the length of a real encoding, so a length check would
    // not catch it.
    const std::vector<Case> cases = {
        {"server with the named key", quic::Side::client, raw({subject_public_key_info(key_a)}),
         name::encode(key_a), std::nullopt},
        {"server with another key", quic::Side::client, raw({subject_public_key_info(key_b)}),
         name::encode(key_a), alert::unknown_ca},
        {"server name not an endpoint's", quic::Side::client, raw({subject_public_key_info(key_a)}),
         "example.com", alert::bad_certificate},
        {"server name an IP address", quic::Side::client, raw({subject_public_key_info(key_a)}), "127.0.0.1",
         alert::handshake_failure},
        {"server with an intermediate", quic::Side::client,
         raw({subject_public_key_info(key_a), subject_public_key_info(key_b)}), name::encode(key_a),
         alert::unknown_ca},
        {"server named by a small-order key", quic::Side::client, raw({subject_public_key_info(neutral)}),
         name::encode(neutral), alert::decrypt_error},
        {"server with an X.509 certificate", quic::Side::client,
         PeerIdentity{PeerIdentity::Kind::x509, {subject_public_key_info(key_a)}}, name::encode(key_a),
         alert::unsupported_certificate},
        {"server with nothing", quic::Side::client, PeerIdentity{}, name::encode(key_a),
         alert::unsupported_certificate},
        {"any client key", quic::Side::server, raw({subject_public_key_info(key_b)}), "", std::nullopt},
        {"client with an intermediate", quic::Side::server,
         raw({subject_public_key_info(key_b), subject_public_key_info(key_a)}), "", alert::unknown_ca},
        {"client with a small-order key", quic::Side::server, raw({subject_public_key_info(order8)}), "",
         alert::decrypt_error},
        {"client with a malformed key", quic::Side::server, raw({Bytes(44, 7)}), "", alert::decrypt_error},
        {"client with an X.509 certificate", quic::Side::server,
         PeerIdentity{PeerIdentity::Kind::x509, {subject_public_key_info(key_b)}}, "",
         alert::unsupported_certificate},
    };
    const auto of_client = make_peer_verifier(std::make_shared<const ServerCertificateVerifier>());
    const auto of_server = make_peer_verifier(std::make_shared<const ClientCertificateVerifier>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The verifying side picks the opposite role's rules: a client session checks server
        // certificates, a server session checks client certificates.
        const auto& verify = c.verifying == quic::Side::client ? of_client : of_server;
        const auto r = verify(c.peer, c.server_name);
        if (c.alert) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.alert);
        } else {
            EXPECT_TRUE(r);
        }
    }
}

// Follows the own key from choosing a scheme to signing, then checks what the resolver hands out.
TEST(RawKeySigning, SignsOnlyWhenEd25519IsOfferedAndNeverShowsTheKey) {
    const auto secret = secret_key(5);
    const TalnSecretKey key(secret);
    EXPECT_EQ(key.public_key(), subject_public_key_info(secret.public_key()));
    // The text must stay free of key bytes, since debug output can end up in logs.
    EXPECT_EQ(key.debug_string(), "TalnSecretKey { key: SecretKey(..) }");

    // Ed25519 stands second on purpose: the choice must depend on whether it is offered, not on
    // its place.
    const std::vector<SignatureScheme> offered = {static_cast<SignatureScheme>(0x0403),
                                                  SignatureScheme::Ed25519};
    const auto signer = key.choose_scheme(offered);
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->scheme(), SignatureScheme::Ed25519);
    const Bytes message = {9, 9, 9};
    // Checked with the public key rather than against fixed bytes, which proves that the signer
    // uses the matching secret.
    EXPECT_TRUE(secret.public_key().verify(message, signer->sign(message)));
    const std::vector<SignatureScheme> no_ed25519 = {static_cast<SignatureScheme>(0x0403),
                                                     static_cast<SignatureScheme>(0x0804)};
    EXPECT_FALSE(key.choose_scheme(no_ed25519));

    auto certified = std::make_shared<const CertifiedKey>(
        CertifiedKey{{key.public_key()}, std::make_shared<const TalnSecretKey>(secret)});
    const ResolveRawPublicKeyCert resolver(certified);
    // The resolver returns its entry even when the peer offers no Ed25519; refusing is left to
    // choose_scheme. Comparing shared pointers compares addresses, so this also shows that the
    // very same object comes back.
    EXPECT_EQ(resolver.resolve({}, no_ed25519), certified);
    EXPECT_EQ(resolver.resolve_server(), certified);
    // The size is asserted first because the next line reads element 0.
    ASSERT_EQ(resolver.certified_key().cert.size(), 1u);
    EXPECT_EQ(resolver.certified_key().cert[0].size(), spki_length);
}

}  // namespace
}  // namespace taln::tls
