// Two endpoints' TLS configurations complete (or refuse) TLS 1.3 handshakes over an in-memory pipe
// through the transport's QUIC hooks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "quic/crypto/hkdf.hpp"
#include "quic/tls/gnutls_session.hpp"
#include "quic/wire/codepoints.hpp"
#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"
#include "support/log/log.hpp"
#include "taln/tls/config.hpp"
#include "taln/tls/handshake_check.hpp"
#include "taln/tls/name.hpp"
#include "tls_fixture.hpp"

// POSIX leaves the declaration of environ to the program. The last key log test walks it to build
// the environment of its child process.
extern char** environ;

namespace taln::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using quic::Side;
using quic::tls::Level;
using testing::Chunk;
using testing::Pump;

constexpr const char* alpn = "taln/test/1";

namespace msg {
// These are the type bytes that open a TLS handshake message, before its three-byte length. A
// HelloRetryRequest has no type of its own but travels as a server_hello, which is why
// saw_hello_retry looks at the random too.
constexpr std::uint8_t client_hello = 1;
constexpr std::uint8_t server_hello = 2;
constexpr std::uint8_t certificate_request = 13;
constexpr std::uint8_t certificate = 11;
constexpr std::uint8_t certificate_verify = 15;
constexpr std::uint8_t finished = 20;
}  // namespace msg

std::shared_ptr<const CryptoProvider> provider(std::vector<CipherSuite> suites, std::vector<KxGroup> groups) {
    return std::make_shared<const CryptoProvider>(CryptoProvider{std::move(suites), std::move(groups)});
}

// One endpoint's TLS identity with its finished client and server configurations.
struct Endpoint {
    // Must stay declared before tls: members are initialised in declaration order, and tls is
    // built from secret.
    taln_base::SecretKey secret;
    TlsConfig tls;
    std::shared_ptr<const quic::tls::CryptoConfig> client, server;

    // The key follows from n, so endpoints that must differ within one test are given different
    // numbers.
    explicit Endpoint(std::uint8_t n,
                      std::shared_ptr<const CryptoProvider> p = CryptoProvider::default_provider(),
                      bool keylog = false)
        : secret(testing::secret_key(n)), tls(secret, 256, std::move(p)) {
        auto c = tls.make_client_config(keylog);
        auto s = tls.make_server_config(keylog);
        // A constructor cannot use gtest's fatal assertions, so a failure is recorded here and the
        // checks below avoid dereferencing an empty result. The pointer concerned then stays null.
        EXPECT_TRUE(c && s);
        if (c) client = *c->with_alpns({alpn});
        // The shared protocol comes second, so negotiation has to find the common entry instead of
        // taking the server's first one.
        if (s) server = *s->with_alpns({"other/alpn", alpn});
    }
    taln_base::EndpointId id() const { return secret.public_key(); }
    std::string name() const { return name::encode(id()); }
};

// The DER form in which a raw key takes the place of a certificate. For Ed25519 it is a 12-byte
// prefix and the 32-byte key, 44 bytes in all.
Bytes spki_of(const Endpoint& e) { return subject_public_key_info(e.id()); }

bool saw_hello_retry(const Pump& p) {
    // TLS 1.3 marks a HelloRetryRequest by a fixed random, the SHA-256 of this string. It follows
    // the two-byte legacy version, hence the offset of 2 in the comparison below.
    const auto hrr_random = support::crypto::sha256(std::string_view("HelloRetryRequest"));
    bool seen = false;
    // Copies each chunk, because the message walker hands out writable spans and p is const.
    for (auto chunk : p.delivered) {
        if (chunk.from != Side::server) continue;
        testing::for_each_message(chunk.data, [&](std::uint8_t type, std::span<std::uint8_t> body) {
            if (type == msg::server_hello &&
                std::equal(hrr_random.begin(), hrr_random.end(), body.begin() + 2)) {
                seen = true;
            }
        });
    }
    return seen;
}

TEST(TlsHandshake, BothSidesPresentAndCheckRawKeys) {
    using S = CipherSuite;
    using G = KxGroup;
    struct Case {
        std::string what;
        std::shared_ptr<const CryptoProvider> client_provider, server_provider;
        quic::crypto::Aead suite;
    };
    // In the last case both sides also support AES-128-GCM, so the expected ChaCha20 result
    // depends on the order of the lists.
    const std::vector<Case> cases = {
        {"default provider", CryptoProvider::default_provider(), CryptoProvider::default_provider(),
         quic::crypto::Aead::aes_256_gcm},
        {"AES-128-GCM only", provider({S::Tls13Aes128GcmSha256}, {G::X25519}),
         provider({S::Tls13Aes128GcmSha256}, {G::X25519}), quic::crypto::Aead::aes_128_gcm},
        {"ChaCha20 first", provider({S::Tls13Chacha20Poly1305Sha256, S::Tls13Aes128GcmSha256}, {G::X25519}),
         provider({S::Tls13Chacha20Poly1305Sha256, S::Tls13Aes128GcmSha256}, {G::X25519}),
         quic::crypto::Aead::chacha20_poly1305},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Endpoint dialler(1, c.client_provider), listener(2, c.server_provider);
        Pump p(*dialler.client, *listener.server, listener.name());
        p.run();
        // The errors are asserted before completion so that a failing case prints its reason and
        // not just an unfinished handshake.
        ASSERT_FALSE(p.client_error) << p.client_error->reason;
        ASSERT_FALSE(p.server_error) << p.server_error->reason;
        ASSERT_TRUE(p.complete());
        EXPECT_FALSE(saw_hello_retry(p));
        EXPECT_EQ(p.client_events.suite.aead, c.suite);
        EXPECT_EQ(std::string(p.client->alpn().begin(), p.client->alpn().end()), alpn);
        // Each side holds the other's raw key: the server's was checked against the name, the client's
        // is its endpoint id.
        using Kind = quic::tls::PeerIdentity::Kind;
        EXPECT_EQ(p.client->peer_identity().kind, Kind::raw_public_key);
        // With raw keys the certificates list holds one SubjectPublicKeyInfo, not an X.509 chain.
        EXPECT_EQ(p.client->peer_identity().certificates, std::vector<Bytes>{spki_of(listener)});
        EXPECT_EQ(p.server->peer_identity().kind, Kind::raw_public_key);
        EXPECT_EQ(p.server->peer_identity().certificates, std::vector<Bytes>{spki_of(dialler)});
    }
}

// The server wants a group the client offered but sent no key share for: a HelloRetryRequest, after
// which the transcript starts with the hash of the first ClientHello.
TEST(TlsHandshake, CompletesAfterAHelloRetryRequest) {
    using S = CipherSuite;
    using G = KxGroup;
    const Endpoint dialler(1, provider({S::Tls13Aes256GcmSha384, S::Tls13Aes128GcmSha256},
                                       {G::X25519, G::Secp256r1, G::Secp384r1}));
    // The one group accepted here is the last in the client's list. Adding X25519 would let the
    // server use a key share already sent, and the retry would not happen.
    const Endpoint listener(2, provider({S::Tls13Aes256GcmSha384, S::Tls13Aes128GcmSha256}, {G::Secp384r1}));
    Pump p(*dialler.client, *listener.server, listener.name());
    p.run();
    // Checked first: without a retry, a completed handshake would say nothing about the rewritten
    // transcript.
    ASSERT_TRUE(saw_hello_retry(p));
    ASSERT_FALSE(p.client_error) << p.client_error->reason;
    ASSERT_FALSE(p.server_error) << p.server_error->reason;
    EXPECT_TRUE(p.complete());
    // This suite hashes with SHA-384, so the replaced start of the transcript is exercised with
    // the longer hash.
    EXPECT_EQ(p.client_events.suite.aead, quic::crypto::Aead::aes_256_gcm);
}

TEST(TlsHandshake, ClientOffersOnlyTls13RawEd25519KeysWithoutServerNameAndServerAsksForOne) {
    const Endpoint dialler(1), listener(2);
    Pump p(*dialler.client, *listener.server, listener.name());
    p.run();
    ASSERT_TRUE(p.complete());

    // The client speaks first, so the first delivered chunk begins with its ClientHello.
    auto hello = p.delivered.front();
    ASSERT_EQ(hello.from, Side::client);
    ASSERT_EQ(hello.data[0], msg::client_hello);
    // Skips the four-byte handshake header: one byte of type and three of length.
    const auto ext = testing::client_hello_extensions(std::span(hello.data).subspan(4));
    // Extension 0 is server_name. The pump is given the listener's name, yet that name must stay
    // local to the client, where it serves to check the server's key.
    EXPECT_FALSE(ext.count(0)) << "server_name sent";
    const auto bytes = [](std::span<std::uint8_t> s) { return Bytes(s.begin(), s.end()); };
    ASSERT_TRUE(ext.count(43));
    // A one-byte list length of 2, then the single version 0x0304, TLS 1.3.
    EXPECT_EQ(bytes(ext.at(43)), (Bytes{2, 0x03, 0x04})) << "supported_versions";
    ASSERT_TRUE(ext.count(13));
    // A two-byte list length of 2, then the single scheme 0x0807, ed25519.
    EXPECT_EQ(bytes(ext.at(13)), (Bytes{0, 2, 0x08, 0x07})) << "signature_algorithms";
    ASSERT_TRUE(ext.count(19) && ext.count(20));
    // A list of one entry whose value 2 stands for RawPublicKey. With no X.509 entry beside it,
    // the server cannot fall back to certificates.
    EXPECT_EQ(bytes(ext.at(19)), (Bytes{1, 2})) << "client_certificate_type: RawPublicKey";
    EXPECT_EQ(bytes(ext.at(20)), (Bytes{1, 2})) << "server_certificate_type: RawPublicKey";

    bool certificate_request = false;
    for (auto chunk : p.delivered) {
        if (chunk.from != Side::server) continue;
        // QUIC takes handshake messages from TLS without record protection, so even those sent
        // after ServerHello can be read here.
        testing::for_each_message(chunk.data, [&](std::uint8_t type, std::span<std::uint8_t>) {
            certificate_request |= type == msg::certificate_request;
        });
    }
    EXPECT_TRUE(certificate_request);
}

// Changes every handshake message of type `type` sent by `from`.
std::function<void(Chunk&)> change(Side from, std::uint8_t type,
                                   std::function<void(std::span<std::uint8_t>)> fn) {
    // Captures by value, since the returned function is stored and runs after the arguments are
    // gone. fn gets the body as a span into the chunk, so it can change bytes in place but not a
    // message's length.
    return [=](Chunk& chunk) {
        if (chunk.from != from) return;
        testing::for_each_message(chunk.data, [&](std::uint8_t t, std::span<std::uint8_t> body) {
            if (t == type) fn(body);
        });
    };
}

// S + L in a CertificateVerify body (scheme, length, R, S): the point equation still holds.
void add_group_order_to_s(std::span<std::uint8_t> body) {
    static constexpr std::uint8_t order[32] = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Skips two bytes of scheme, two of signature length and the 32 bytes of R.
    auto s = body.subspan(4 + 32, 32);
    unsigned carry = 0;
    // Both numbers are little-endian, so the carry runs upwards from byte 0. For example, 0x20 +
    // 0xed = 0x10d stores 0x0d and carries 1. A canonical S is below L, and L is below 2^253, so
    // the sum fits in 32 bytes and the last carry is zero.
    for (std::size_t i = 0; i < 32; ++i) {
        carry += s[i] + order[i];
        s[i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
}

// Replaces ED25519 among the offered signature algorithms, keeping every length.
void offer_no_ed25519(std::span<std::uint8_t> body) {
    auto ext = testing::client_hello_extensions(body);
    // The edit relies on algs being a view into body: nothing is copied back afterwards.
    auto algs = ext.at(13);
    // Starts after the two-byte list length and steps through two-byte schemes. The client's list
    // {0, 2, 8, 7} becomes {0, 2, 4, 3}, which offers ecdsa_secp256r1_sha256 in its place.
    for (std::size_t i = 2; i + 1 < algs.size(); i += 2) {
        if (algs[i] == 0x08 && algs[i + 1] == 0x07) algs[i] = 0x04, algs[i + 1] = 0x03;
    }
}

TEST(TlsHandshake, EachRefusalFailsTheHandshake) {
    namespace alert = quic::tls::alert;
    const Endpoint dialler(1), listener(2), other(3);
    // The key's label without the suffix, so the wrong-case row can keep a valid label and vary
    // only what follows it.
    const auto label = listener.name().substr(0, name::label_length);
    struct Case {
        std::string what;
        std::string server_name;
        std::function<void(Chunk&)> in_flight;
        // The side that has to detect the problem. Its error is the one compared, whatever the
        // other side reports.
        Side failing;
        std::uint8_t alert;
        bool our_reason;  // refused by our own CertificateVerify check
    };
    // The name rows separate two outcomes: a well-formed name of another endpoint decodes to a key
    // that does not match and gives unknown_ca, while text that is not an endpoint name gives
    // bad_certificate. An IP address has its own expected alert. The remaining rows use the right
    // name and alter one message on its way.
    const std::vector<Case> cases = {
        {"server is not the named endpoint", other.name(), nullptr, Side::client, alert::unknown_ca, false},
        {"server name of no endpoint", "example.com", nullptr, Side::client, alert::bad_certificate, false},
        {"server name in wrong case", label + ".TALN.invalid", nullptr, Side::client, alert::bad_certificate,
         false},
        {"server name with a trailing dot", listener.name() + ".", nullptr, Side::client,
         alert::bad_certificate, false},
        {"server name an IP address", "192.0.2.1", nullptr, Side::client, alert::handshake_failure, false},
        {"server signature not canonical", listener.name(),
         change(Side::server, msg::certificate_verify, add_group_order_to_s), Side::client,
         alert::decrypt_error, true},
        {"client signature not canonical", listener.name(),
         change(Side::client, msg::certificate_verify, add_group_order_to_s), Side::server,
         alert::decrypt_error, true},
        {"client offers no ED25519", listener.name(),
         change(Side::client, msg::client_hello, offer_no_ed25519), Side::server, alert::handshake_failure,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pump p(*dialler.client, *listener.server, c.server_name);
        // Has to be set before run, which delivers the messages. The rows that vary just the name
        // leave it empty.
        p.in_flight = c.in_flight;
        p.run();
        // Asks only that not both sides finish. In TLS 1.3 the client is done once it has sent its
        // Finished, so it may already be complete when the server refuses its signature.
        EXPECT_FALSE(p.client->is_handshake_complete() && p.server->is_handshake_complete());
        const auto& error = c.failing == Side::client ? p.client_error : p.server_error;
        ASSERT_TRUE(error);
        // QUIC reports a TLS alert as 0x100 plus the alert number: decrypt_error is 51 (0x33), so
        // its code is 0x133.
        EXPECT_EQ(error->code, quic::wire::error::crypto_error(c.alert)) << error->reason;
        if (c.our_reason) {
            // The alert alone would not tell which check refused the signature, so the reason text
            // is compared as well.
            EXPECT_EQ(error->reason, message(VerifyError::InvalidSignature));
        }
    }
}

// A client that claims the neutral point as its key and "signs" with R = neutral, S = 0, which satisfies
// the unchecked Ed25519 equation for every message. It needs no secret; the Finished it recomputes with
// its real handshake secret.
std::function<void(Chunk&)> forge_small_order_client(const Pump& pump) {
    // Holds a reference to the pump, which must outlive the function. Storing the function in that
    // same pump's in_flight meets this.
    return [&pump](Chunk& chunk) {
        if (chunk.from != Side::client || chunk.level != Level::handshake) return;
        const auto& neutral = testing::small_order_points()[0];
        // Messages are visited in the order they were sent: Certificate, CertificateVerify,
        // Finished. The first two are therefore already rewritten when the Finished is computed
        // over them.
        testing::for_each_message(chunk.data, [&](std::uint8_t type, std::span<std::uint8_t> body) {
            if (type == msg::certificate) {
                // context (empty), list length, entry length, then the 44-byte key: replace its last 32.
                std::copy(neutral.begin(), neutral.end(), body.begin() + 1 + 3 + 3 + 12);
            } else if (type == msg::certificate_verify) {
                auto signature = body.subspan(4, 64);
                // Leaves S = 0 and R = 01 00 ... 00, the encoding of the neutral point (y = 1,
                // little-endian). With the neutral point as key A, the equation S*B = R + h*A
                // reads neutral = neutral for whatever hash h the message gives.
                std::fill(signature.begin(), signature.end(), 0);
                signature[0] = 1;
            } else if (type == msg::finished) {
                // Rebuilds the handshake transcript from the chunks delivered so far.
                // Application-level chunks are left out because they are not part of what the
                // client's Finished covers.
                Bytes transcript;
                for (const auto& c : pump.delivered) {
                    if (c.level == Level::initial || c.level == Level::handshake)
                        transcript.insert(transcript.end(), c.data.begin(), c.data.end());
                }
                // Adds this chunk's messages up to the Finished itself. The step back of 4 leaves
                // out its header, since a Finished does not cover itself.
                transcript.insert(transcript.end(), chunk.data.data(), body.data() - 4);
                const auto hash = pump.client_events.suite.hash;
                const EVP_MD* md = hash == quic::crypto::Hash::sha384 ? EVP_sha384() : EVP_sha256();
                // Room for either hash: SHA-384 gives 48 bytes and SHA-256 gives 32.
                unsigned char digest[64];
                unsigned digest_len = 0;
                EVP_Digest(transcript.data(), transcript.size(), digest, &digest_len, md, nullptr);
                // Seal as seen by the client is its own sending direction, so this is the client
                // handshake traffic secret, the one the server checks the client's Finished with.
                const auto& secret =
                    pump.client_events.secrets.at({Level::handshake, quic::crypto::Direction::seal});
                // TLS 1.3 derives the MAC key by expanding the traffic secret with the label
                // "finished" and an empty context, to the length of the hash.
                Bytes finished_key(quic::crypto::hash_len(hash));
                quic::crypto::hkdf_expand_label(hash, secret, "finished", {}, finished_key);
                unsigned mac_len = 0;
                // Overwrites the old MAC in place. The suite's hash is unchanged, so the new MAC
                // has the same length and the message header stays right.
                HMAC(md, finished_key.data(), static_cast<int>(finished_key.size()), digest, digest_len,
                     body.data(), &mac_len);
            }
        });
    };
}

TEST(TlsHandshake, SmallOrderClientKeyWithForgedSignatureIsRefused) {
    const Endpoint dialler(1), listener(2);
    const auto ours = listener.tls.make_server_config(false);
    ASSERT_TRUE(ours);
    // The same server without our checks, to show the forgery is otherwise accepted.
    const auto bare_server = [&](quic::tls::PeerVerifier verify) {
        // Works on a copy, so ours stays as it was for the next call.
        auto settings = ours->settings();
        // ours never went through with_alpns, so the protocol has to be set here for the two sides
        // to agree on one.
        settings.alpn = {alpn};
        settings.verify_peer = std::move(verify);
        return std::shared_ptr<const quic::tls::CryptoConfig>(
            *quic::tls::GnutlsConfig::create(Side::server, settings));
    };
    const auto accept_any = [](const quic::tls::PeerIdentity&,
                               std::string_view) -> support::Expected<void, std::uint8_t> { return {}; };
    struct Case {
        std::string what;
        std::shared_ptr<const quic::tls::CryptoConfig> server;
        // Empty means that the handshake must succeed; otherwise it is the exact reason the server
        // must give.
        std::optional<std::string> refusal;
    };
    // The rows add checks step by step. The last two both end in decrypt_error and differ in the
    // reason: the verify callback refuses the peer's key, while the full configuration refuses its
    // CertificateVerify.
    const std::vector<Case> cases = {
        {"GnuTLS alone", bare_server(accept_any), std::nullopt},
        {"GnuTLS with our verify callback", bare_server(make_peer_verifier(listener.tls.client_verifier())),
         "peer refused by verifier"},
        {"our server configuration", listener.server, std::string(message(VerifyError::InvalidSignature))},
    };
    // Depends on from_bytes accepting the neutral point's encoding, as the result is dereferenced
    // unchecked.
    const auto neutral_spki =
        subject_public_key_info(*taln_base::PublicKey::from_bytes(testing::small_order_points()[0]));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pump p(*dialler.client, *c.server, listener.name());
        p.in_flight = forge_small_order_client(p);
        p.run();
        if (!c.refusal) {
            // The forged client got in under the neutral point's id.
            ASSERT_FALSE(p.server_error) << p.server_error->reason;
            // This row is the control: it shows that the forged messages, Finished included, are
            // otherwise consistent, so the refusals in the other rows come from the added checks.
            ASSERT_TRUE(p.server->is_handshake_complete());
            EXPECT_EQ(p.server->peer_identity().certificates, std::vector<Bytes>{neutral_spki});
            continue;
        }
        ASSERT_TRUE(p.server_error);
        EXPECT_EQ(p.server_error->code, quic::wire::error::crypto_error(quic::tls::alert::decrypt_error));
        EXPECT_EQ(p.server_error->reason, *c.refusal);
        EXPECT_FALSE(p.server->is_handshake_complete());
    }
}

TEST(CertificateVerifyCheck, FollowsTheTranscriptWhateverTheChunking) {
    const Endpoint dialler(1), listener(2);
    Pump p(*dialler.client, *listener.server, listener.name());
    p.run();
    ASSERT_TRUE(p.complete());

    // The client's view, replayed a byte at a time; then with the server's signature made non-canonical.
    for (bool tamper : {false, true}) {
        SCOPED_TRACE(tamper ? "S + L" : "as sent");
        // A new check for each pass, because it builds up the transcript from the bytes it is fed.
        CertificateVerifyCheck check(Side::client);
        std::optional<VerifyError> error;
        // The chunk is a copy, so tampering in the second pass leaves the recorded handshake
        // intact.
        for (auto chunk : p.delivered) {
            if (tamper) change(Side::server, msg::certificate_verify, add_group_order_to_s)(chunk);
            // Stops at the first error. Since error stays set, the remaining chunks are not fed to
            // the check either.
            for (std::size_t i = 0; i < chunk.data.size() && !error; ++i) {
                const auto one = std::span(chunk.data).subspan(i, 1);
                // The client's own bytes have to be fed as well: the server's signature covers a
                // transcript that begins with the ClientHello.
                if (chunk.from == Side::client) {
                    check.on_sent(chunk.level, one);
                } else if (auto r = check.on_received(chunk.level, one); !r) {
                    error = r.error();
                }
            }
        }
        // Holds in both passes, so a refused signature ends the check just as an accepted one
        // does.
        EXPECT_TRUE(check.done());
        EXPECT_EQ(error, tamper ? std::optional(VerifyError::InvalidSignature) : std::nullopt);
    }
}

// ---- key log ---------------------------------------------------------------------------------------

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the generated name over the X's, so it needs this writable string and not
        // a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "taln-tls-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::string> lines_of(const std::string& path) {
    // A file that cannot be opened yields no lines, not an error.
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(TlsKeyLog, WritesNssLinesToA0600FileOnlyWhenOn) {
    TempDir dir;
    const auto path = dir.file("keys.log");
    // Set before the endpoints exist and removed before the handshake, so the log must be tied to
    // the path seen when the configurations were built.
    ASSERT_EQ(setenv("SSLKEYLOGFILE", path.c_str(), 1), 0);
    // Has to be in place before the endpoints are constructed, because the warnings are emitted
    // while their configurations are made.
    support::log::Capture capture("taln::tls=trace");

    const Endpoint listener(2);  // keylog off
    EXPECT_TRUE(capture.events().empty());
    const Endpoint dialler(1, CryptoProvider::default_provider(), true);
    unsetenv("SSLKEYLOGFILE");

    const auto warnings = capture.events_for("taln::tls");
    ASSERT_EQ(warnings.size(), 2u);  // one for each configuration
    for (const auto& e : warnings) {
        EXPECT_EQ(e.level, support::log::Level::Warn);
        EXPECT_EQ(e.message, "enabling SSLKEYLOGFILE for TLS pre-master keys");
    }

    Pump p(*dialler.client, *listener.server, listener.name());
    p.run();
    ASSERT_TRUE(p.complete());

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds traffic secrets, so group and others must
    // have no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto hello = p.delivered.front().data;
    // Skips the four-byte header and the two-byte legacy version. The 32 bytes after them are the
    // client random, which ties a key log line to its connection.
    const auto client_random = support::codec::hex_encode(std::span(hello).subspan(4 + 2, 32));
    const auto hex = [](const Bytes& b) { return support::codec::hex_encode(b); };
    using quic::crypto::Direction;
    const auto& secrets = p.client_events.secrets;
    // All four are taken from the client's side, where seal is the client's secret and open the
    // server's.
    const std::map<std::string, std::string> expected = {
        {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", hex(secrets.at({Level::handshake, Direction::seal}))},
        {"SERVER_HANDSHAKE_TRAFFIC_SECRET", hex(secrets.at({Level::handshake, Direction::open}))},
        {"CLIENT_TRAFFIC_SECRET_0", hex(secrets.at({Level::application, Direction::seal}))},
        {"SERVER_TRAFFIC_SECRET_0", hex(secrets.at({Level::application, Direction::open}))},
    };
    // Label, 32-byte client random, then a secret of 32 to 48 bytes, which covers SHA-256 and
    // SHA-384 suites.
    const std::regex nss("([A-Z_0-9]+) ([0-9a-f]{64}) ([0-9a-f]{64,96})");
    std::map<std::string, std::string> logged;
    for (const auto& line : lines_of(path)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, nss)) << line;
        EXPECT_EQ(m[2], client_random);  // only the client (keylog on) wrote
        logged[m[1]] = m[3];
    }
    // A label missing from the log reads as an empty string and fails the comparison. Extra labels
    // in the log are accepted.
    for (const auto& [label, secret] : expected) EXPECT_EQ(logged[label], secret) << label;
}

constexpr const char* child_marker = "TALN_TLS_KEYLOG_CHILD";

// The handshake itself runs in a child process (this test, re-run with the marker set) that has
// SSLKEYLOGFILE set from its start, so that GnuTLS sees it from its own initialisation on.
void handshake_with_keylog_off() {
    // Without the variable, the absence of a log would prove nothing.
    ASSERT_NE(std::getenv("SSLKEYLOGFILE"), nullptr);
    const Endpoint dialler(1), listener(2);
    EXPECT_EQ(dialler.tls.make_client_config(false)->settings().keylog, nullptr);
    EXPECT_EQ(listener.tls.make_server_config(false)->settings().keylog, nullptr);
    Pump p(*dialler.client, *listener.server, listener.name());
    p.run();
    ASSERT_TRUE(p.complete());
}

TEST(TlsKeyLog, WritesNothingWhileOffEvenWithSslKeyLogFileSet) {
    // The child takes this branch and returns before the spawning code, which would otherwise
    // start another child each time.
    if (std::getenv(child_marker) != nullptr) {
        handshake_with_keylog_off();
        return;
    }
    TempDir dir;
    const auto path = dir.file("keys.log");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited value is dropped so that the child sees just the path added below. The 14
        // is the length of "SSLKEYLOGFILE=".
        if (std::strncmp(*e, "SSLKEYLOGFILE=", 14) != 0) env.emplace_back(*e);
    }
    env.push_back("SSLKEYLOGFILE=" + path);
    env.push_back(std::string(child_marker) + "=1");
    // Holds pointers into the strings of env, so env must be complete by now: another push_back
    // could move them.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // On Linux this link leads to the running test binary, wherever it was started from.
    std::string exe = "/proc/self/exe";
    // Must be kept equal to this test's suite and name, or the child will not run the branch
    // above.
    std::string filter = "--gtest_filter=TlsKeyLog.WritesNothingWhileOffEvenWithSslKeyLogFileSet";
    char* argv[] = {exe.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Hides the child's gtest report; its result comes back through the exit status.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status is meaningful only if the child exited normally and was not ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's handshake failed";

    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0) << "a key log was written";
    // Makes sure that stat failed because the file does not exist and not for some other reason.
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace taln::tls
