// The GnuTLS adapter on its own: two sessions exchange handshake bytes directly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>

#include <gnutls/abstract.h>
#include <sodium.h>

#include "quic/tls/gnutls_session.hpp"
#include "quic/wire/codepoints.hpp"
#include "quic/wire/transport_params.hpp"
#include "test_support.hpp"

namespace quic::tls {
namespace {

using test::raw_key;
using test::to_hex;

// Records what one session reports. Pair::run() drains out into the other session, and the tests
// read the remaining fields afterwards.
struct Side_ final : SessionEvents {
    std::deque<std::pair<Level, std::vector<std::uint8_t>>> out;
    std::map<std::pair<Level, crypto::Direction>, std::string> secrets;
    crypto::CipherSuite suite;
    std::size_t params_seen = 0;
    bool refuse_params = false;

    void on_handshake_data(Level l, std::span<const std::uint8_t> d) override {
        // The bytes are copied because the span owns nothing and the queue is read after this
        // callback has returned.
        out.push_back({l, {d.begin(), d.end()}});
    }
    void on_secret(Level l, crypto::Direction dir, crypto::CipherSuite s,
                   std::span<const std::uint8_t> secret) override {
        // Stored as hex under level and direction, so two sides can be compared as strings. A
        // second secret for the same pair would replace the first.
        secrets[{l, dir}] = to_hex(secret);
        suite = s;
    }
    support::Expected<void, TransportError> on_peer_transport_parameters(
        std::span<const std::uint8_t> d) override {
        // Holds the size of the latest parameters, not a count of calls, and is set even when they
        // are then refused.
        params_seen = d.size();
        if (refuse_params)
            return support::unexpected(TransportError{wire::error::transport_parameter_error, 0, "refused"});
        return {};
    }
};

std::vector<std::uint8_t> some_params(Side side) {
    wire::TransportParameters p;
    p.initial_source_connection_id = wire::ConnectionId(test::from_hex("0102030405060708"));
    return wire::encode_transport_parameters(p, side);
}

// Joins a client and a server session in memory, with no packets or sockets. The sessions report
// into ce and se, which are declared first so that they are destroyed after the sessions. A Pair
// must stay where it was built, since a moved one would leave its sessions reporting to the old
// object.
struct Pair {
    Side_ ce, se;
    std::unique_ptr<Session> client, server;
    std::optional<TransportError> client_error, server_error;
    std::vector<std::pair<Level, std::vector<std::uint8_t>>> client_sent;

    Pair(const CryptoConfig& cc, const CryptoConfig& sc, std::string server_name = "server.test") {
        auto c = cc.new_session(server_name, some_params(Side::client), ce);
        auto s = sc.new_session("", some_params(Side::server), se);
        // EXPECT is used because ASSERT returns from the enclosing function, which a constructor
        // doesn't allow.
        EXPECT_TRUE(c && s);
        client = std::move(*c);
        server = std::move(*s);
    }

    // Pumps until both finish or one fails.
    void run() {
        // Only the client is started; the server acts on the bytes it receives.
        auto r = client->start();
        if (!r) client_error = r.error();
        // The limit keeps a stalled handshake from looping forever. In that case neither error is
        // set, so a test that needs completion must ask the sessions.
        for (int round = 0; round < 10 && !client_error && !server_error; ++round) {
            while (!ce.out.empty() && !server_error) {
                // This copies the entry, so l and d stay valid after pop_front() destroys the
                // original.
                auto [l, d] = ce.out.front();
                ce.out.pop_front();
                // Kept for the retry test, which counts the ClientHellos after the queue has been
                // emptied.
                client_sent.emplace_back(l, d);
                if (auto e = server->on_handshake_data(l, d); !e) server_error = e.error();
            }
            // This loop doesn't look at server_error, so what the server queued before it failed
            // still reaches the client.
            while (!se.out.empty() && !client_error) {
                auto [l, d] = se.out.front();
                se.out.pop_front();
                if (auto e = client->on_handshake_data(l, d); !e) client_error = e.error();
            }
            // Tested only after both queues are drained, so the final flight has been delivered by
            // then.
            if (client->is_handshake_complete() && server->is_handshake_complete()) break;
        }
    }
};

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(GnutlsRawKeys, HandshakeAuthenticatesBothKeysAndAgreesOnSecrets) {
    const auto ck = raw_key(1), sk = raw_key(2);
    std::string seen_name;
    GnutlsSettings cs;
    cs.credential = RawPublicKeyCredential{{ck.seed.begin(), ck.seed.end()}};
    // The lists share one protocol, second here and first on the server, so simply taking the
    // client's first entry would fail the test.
    cs.alpn = {"a/1", "tolvane.dev/taln/0"};
    // Wraps the pinning verifier to record the name it is given. seen_name is captured by
    // reference and so must outlive the handshake.
    cs.verify_peer = [&, inner = test::expect_peer(sk.spki)](const PeerIdentity& p, std::string_view name) {
        seen_name = name;
        return inner(p, name);
    };
    auto cc = GnutlsConfig::create(Side::client, cs);
    ASSERT_TRUE(cc);
    auto sc = test::raw_server(sk, {"tolvane.dev/taln/0", "c/3"});

    Pair p(**cc, *sc, "x.taln.invalid");
    p.run();
    ASSERT_FALSE(p.client_error) << p.client_error->reason;
    ASSERT_FALSE(p.server_error) << p.server_error->reason;
    EXPECT_TRUE(p.client->is_handshake_complete());
    EXPECT_TRUE(p.server->is_handshake_complete());
    EXPECT_EQ(text(p.client->alpn()), "tolvane.dev/taln/0");
    EXPECT_EQ(text(p.server->alpn()), "tolvane.dev/taln/0");
    EXPECT_EQ(seen_name, "x.taln.invalid");
    // The size is asserted first because the lines below index element 0.
    ASSERT_EQ(p.client->peer_identity().certificates.size(), 1u);
    EXPECT_EQ(p.client->peer_identity().kind, PeerIdentity::Kind::raw_public_key);
    EXPECT_EQ(p.client->peer_identity().certificates[0], sk.spki);
    ASSERT_EQ(p.server->peer_identity().certificates.size(), 1u);
    EXPECT_EQ(p.server->peer_identity().certificates[0], ck.spki);
    EXPECT_GT(p.ce.params_seen, 0u);
    EXPECT_GT(p.se.params_seen, 0u);
    // Each side's sending secret is the other's receiving secret, at both levels.
    for (Level l : {Level::handshake, Level::application}) {
        // operator[] would create an empty string for a missing secret, so its presence is
        // asserted before the comparison.
        ASSERT_TRUE(p.ce.secrets.count({l, crypto::Direction::seal}));
        EXPECT_EQ((p.ce.secrets[{l, crypto::Direction::seal}]), (p.se.secrets[{l, crypto::Direction::open}]));
        EXPECT_EQ((p.ce.secrets[{l, crypto::Direction::open}]), (p.se.secrets[{l, crypto::Direction::seal}]));
    }
    // With default settings on both sides AES-128-GCM is chosen; the server-preference test below
    // relies on this to show a difference.
    EXPECT_EQ(p.ce.suite.aead, crypto::Aead::aes_128_gcm);
}

TEST(GnutlsRawKeys, FailuresCarryTheRightCloseCode) {
    const auto ck = raw_key(1), sk = raw_key(2), other = raw_key(3);
    // One row per failure. client_fails selects whose error is compared, as the side that detects
    // the problem is the one holding the code.
    struct Case {
        const char* name;
        std::shared_ptr<const CryptoConfig> client, server;
        bool server_refuses_params;
        bool client_fails;
        std::uint64_t code;
    };
    // Built by hand because test::raw_server accepts any Ed25519 key. It presents key 2 but
    // expects key 3, while the client has key 1.
    GnutlsSettings picky;
    picky.credential = RawPublicKeyCredential{{sk.seed.begin(), sk.seed.end()}};
    picky.alpn = {"x"};
    picky.verify_peer = test::expect_peer(other.spki);  // wants a client key it will not get
    auto picky_server = GnutlsConfig::create(Side::server, picky);
    ASSERT_TRUE(picky_server);
    // Alerts map into QUIC's crypto error range, 0x0100 plus the alert: unknown_ca is 48, so the
    // code is 0x0130. A refusal of transport parameters isn't a TLS alert and keeps its own
    // transport code.
    const Case cases[] = {
        {"server presents another key", test::raw_client(ck, other, {"x"}), test::raw_server(sk, {"x"}),
         false, true, wire::error::crypto_error(alert::unknown_ca)},
        {"no ALPN in common", test::raw_client(ck, sk, {"x"}), test::raw_server(sk, {"y"}), false, false,
         wire::error::crypto_error(alert::no_application_protocol)},
        {"client key refused", test::raw_client(ck, sk, {"x"}), *picky_server, false, false,
         wire::error::crypto_error(alert::unknown_ca)},
        {"transport parameters refused", test::raw_client(ck, sk, {"x"}), test::raw_server(sk, {"x"}), true,
         false, wire::error::transport_parameter_error},
        {"server accepts no ALPN at all", test::raw_client(ck, sk, {"x"}), test::raw_server(sk, {}), false,
         false, wire::error::crypto_error(alert::no_application_protocol)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(*c.client, *c.server);
        // Must be set before run(), since the parameters arrive with the handshake bytes.
        p.se.refuse_params = c.server_refuses_params;
        p.run();
        const auto& err = c.client_fails ? p.client_error : p.server_error;
        ASSERT_TRUE(err);
        EXPECT_EQ(err->code, c.code) << err->reason;
        // Only both being complete is ruled out. In TLS 1.3 the client can finish before the
        // server has judged the client's key, so a refused client may already count itself
        // complete.
        EXPECT_FALSE(p.client->is_handshake_complete() && p.server->is_handshake_complete());
    }
}

TEST(GnutlsRawKeys, ServerPreferenceCanChooseChaCha20) {
    const auto ck = raw_key(1), sk = raw_key(2);
    GnutlsSettings ss;
    ss.credential = RawPublicKeyCredential{{sk.seed.begin(), sk.seed.end()}};
    ss.alpn = {"x"};
    ss.verify_peer = test::any_ed25519_peer();
    // ChaCha20 comes first to be preferred. AES-128-GCM stays in the list because a configuration
    // without it is refused, as the configuration test below shows.
    ss.cipher_suites = {crypto::Aead::chacha20_poly1305, crypto::Aead::aes_128_gcm};
    ss.server_preference = true;
    auto sc = GnutlsConfig::create(Side::server, ss);
    ASSERT_TRUE(sc);
    // The client configuration's temporary pointer is released when this statement ends, while the
    // session runs on, so a session must keep alive whatever it uses from its configuration.
    Pair p(*test::raw_client(ck, sk, {"x"}), **sc);
    p.run();
    ASSERT_FALSE(p.client_error);
    ASSERT_FALSE(p.server_error);
    // The client was left at its defaults, so this result comes from the server's order.
    EXPECT_EQ(p.ce.suite.aead, crypto::Aead::chacha20_poly1305);
    EXPECT_EQ(p.se.suite.aead, crypto::Aead::chacha20_poly1305);
}

// The server supports only a group the client sent no key share for: after the HelloRetryRequest the
// client repeats its transport parameters, which the server must accept once more.
TEST(GnutlsRawKeys, CompletesAfterAHelloRetryRequest) {
    const auto ck = raw_key(1), sk = raw_key(2);
    GnutlsSettings cs;
    cs.credential = RawPublicKeyCredential{{ck.seed.begin(), ck.seed.end()}};
    cs.alpn = {"x"};
    cs.verify_peer = test::expect_peer(sk.spki);
    // P-384 comes last here and is the server's only group: both sides support it, but the
    // client's first hello carries no share for it.
    cs.groups = "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
    GnutlsSettings ss;
    ss.credential = RawPublicKeyCredential{{sk.seed.begin(), sk.seed.end()}};
    ss.alpn = {"x"};
    ss.verify_peer = test::any_ed25519_peer();
    ss.groups = "+GROUP-SECP384R1";
    auto cc = GnutlsConfig::create(Side::client, cs);
    auto sc = GnutlsConfig::create(Side::server, ss);
    ASSERT_TRUE(cc && sc);
    Pair p(**cc, **sc);
    p.run();
    ASSERT_FALSE(p.client_error) << p.client_error->reason;
    ASSERT_FALSE(p.server_error) << p.server_error->reason;
    EXPECT_TRUE(p.client->is_handshake_complete() && p.server->is_handshake_complete());
    // Two ClientHellos went out in Initial CRYPTO data.
    std::size_t hellos = 0;
    for (const auto& sent : p.client_sent)
        if (sent.first == Level::initial && !sent.second.empty() && sent.second[0] == 1) ++hellos;
    // Without this count the test would also pass if the handshake had succeeded without a retry.
    EXPECT_EQ(hellos, 2u);
}

// Each case starts from a complete configuration and breaks it, then checks the kind of error, so
// a refusal for an unrelated reason fails the test.
TEST(GnutlsConfig, RefusesIncompleteConfigurations) {
    const auto k = raw_key(1);
    // Returns a fresh copy on each call, so a change made for one case can't leak into the next.
    const auto base = [&] {
        GnutlsSettings s;
        s.credential = RawPublicKeyCredential{{k.seed.begin(), k.seed.end()}};
        s.alpn = {"x"};
        s.verify_peer = test::any_ed25519_peer();
        return s;
    };
    struct Case {
        const char* name;
        GnutlsSettings settings;
        Side side;
        ConfigErrorKind kind;
    };
    std::vector<Case> cases;
    {
        auto s = base();
        // Both suites are valid TLS 1.3 choices, but QUIC protects Initial packets with
        // AES-128-GCM, so its absence alone is enough for refusal.
        s.cipher_suites = {crypto::Aead::aes_256_gcm, crypto::Aead::chacha20_poly1305};
        cases.push_back(
            {"no TLS13_AES_128_GCM_SHA256", s, Side::client, ConfigErrorKind::no_initial_cipher_suite});
    }
    {
        auto s = base();
        // The side matters here: the failure table above builds a server with an empty list
        // without an error.
        s.alpn.clear();
        cases.push_back({"client without ALPN", s, Side::client, ConfigErrorKind::no_alpn});
    }
    {
        auto s = base();
        s.alpn = {""};
        cases.push_back({"empty ALPN", s, Side::server, ConfigErrorKind::no_alpn});
    }
    {
        auto s = base();
        // A raw key has no chain or host name to check, so without a callback nothing could
        // authenticate the peer.
        s.verify_peer = nullptr;
        cases.push_back({"raw keys without verifier", s, Side::client, ConfigErrorKind::missing_verifier});
    }
    {
        auto s = base();
        // One byte short of the 32-byte seed. The other accepted length, 48 bytes, is tried at the
        // end.
        s.credential = RawPublicKeyCredential{std::vector<std::uint8_t>(31, 1)};
        cases.push_back({"short Ed25519 key", s, Side::server, ConfigErrorKind::invalid_credential});
    }
    {
        auto s = base();
        // With raw keys the client needs a key of its own too, unlike the X.509 client in the last
        // test, which connects without a credential.
        s.credential = std::monostate{};
        cases.push_back({"raw keys without key", s, Side::client, ConfigErrorKind::missing_credential});
    }
    {
        auto s = base();
        s.raw_public_keys = false;
        s.credential = std::monostate{};
        cases.push_back(
            {"X.509 server without certificate", s, Side::server, ConfigErrorKind::missing_credential});
    }
    {
        auto s = base();
        s.raw_public_keys = false;
        s.credential = std::monostate{};
        // With neither a callback nor trust roots, the client would have no way to check the
        // server's certificate.
        s.verify_peer = nullptr;
        cases.push_back(
            {"X.509 client with nothing to trust", s, Side::client, ConfigErrorKind::missing_verifier});
    }
    {
        auto s = base();
        s.raw_public_keys = false;
        s.credential = std::monostate{};
        // The verifier from base() stays set, so the error comes from the unreadable root and not
        // from a missing verifier.
        s.trust_roots_pem = {"not a certificate"};
        cases.push_back({"garbage trust root", s, Side::client, ConfigErrorKind::invalid_trust_roots});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = GnutlsConfig::create(c.side, c.settings);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
    }
    // The 48-byte PKCS#8 form of the same key is accepted.
    auto s = base();
    // 16 header bytes followed by the 32-byte seed make the 48.
    std::vector<std::uint8_t> pkcs8 = test::from_hex("302e020100300506032b657004220420");
    pkcs8.insert(pkcs8.end(), k.seed.begin(), k.seed.end());
    s.credential = RawPublicKeyCredential{pkcs8};
    EXPECT_TRUE(GnutlsConfig::create(Side::server, s));
}

// GnuTLS would write secrets to SSLKEYLOGFILE by itself; the adapter's key-log function replaces that
// writer on every session and writes only to our sink, only while it is switched on.
TEST(GnutlsKeyLog, WritesOnlyWhenEnabledAndNeverToSslKeyLogFile) {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array. The new
    // directory also guarantees that neither log file exists yet.
    char dir_template[] = "/tmp/quic-keylog-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string env_path = dir + "/env-keylog.txt";
    const std::string our_path = dir + "/keylog.txt";
    ::setenv("SSLKEYLOGFILE", env_path.c_str(), 1);

    const auto ck = raw_key(1), sk = raw_key(2);
    // Starts switched off. The same sink serves both connections below, so only the switch differs
    // between them.
    auto sink = std::make_shared<KeyLogFile>(our_path, false);
    {
        // Scoped so that these sessions are gone before the second connection starts.
        Pair p(*test::raw_client(ck, sk, {"x"}, sink), *test::raw_server(sk, {"x"}, sink));
        p.run();
        ASSERT_FALSE(p.client_error);
    }
    struct stat st {};
    // A non-zero stat means there is no file at all, so a sink that opened its file early would
    // fail even without writing a line.
    EXPECT_NE(::stat(our_path.c_str(), &st), 0) << "key log written while switched off";

    sink->set_enabled(true);
    Pair p(*test::raw_client(ck, sk, {"x"}, sink), *test::raw_server(sk, {"x"}, sink));
    p.run();
    ASSERT_FALSE(p.client_error);
    ASSERT_EQ(::stat(our_path.c_str(), &st), 0);
    // The file must be readable and writable by its owner only, since its secrets can decrypt the
    // recorded traffic.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(our_path);
    std::map<std::string, std::string> by_label;
    std::string label, random, secret;
    // Each line holds a label, the client random and a secret. 64 hex digits are the 32 random
    // bytes.
    while (in >> label >> random >> secret) {
        EXPECT_EQ(random.size(), 64u);
        // Both sides write the same labels, and the later line replaces the earlier one. The
        // values agree because the two sides derive the same secrets.
        by_label[label] = secret;
    }
    // Client and server each log the four traffic secrets of this connection.
    EXPECT_EQ(by_label["CLIENT_HANDSHAKE_TRAFFIC_SECRET"],
              (p.ce.secrets[{Level::handshake, crypto::Direction::seal}]));
    // Seen from the client, the server's sending secret is the one it opens with, hence the other
    // direction.
    EXPECT_EQ(by_label["SERVER_HANDSHAKE_TRAFFIC_SECRET"],
              (p.ce.secrets[{Level::handshake, crypto::Direction::open}]));
    EXPECT_EQ(by_label["CLIENT_TRAFFIC_SECRET_0"],
              (p.ce.secrets[{Level::application, crypto::Direction::seal}]));
    EXPECT_EQ(by_label["SERVER_TRAFFIC_SECRET_0"],
              (p.ce.secrets[{Level::application, crypto::Direction::open}]));

    EXPECT_NE(::stat(env_path.c_str(), &st), 0) << "GnuTLS wrote SSLKEYLOGFILE";
    ::unsetenv("SSLKEYLOGFILE");
    // The file has to go first, because rmdir only removes an empty directory.
    std::remove(our_path.c_str());
    ::rmdir(dir.c_str());
}

// Covers the X.509 path with no verifier callback on either side, so the adapter's own check
// against trust roots and server name decides.
TEST(GnutlsX509, VerifiesChainAndHostName) {
    // The first certificate is both the server's identity and, in two cases, the client's trust
    // root. The second is valid but unrelated, for the unknown-issuer case.
    const auto pair = test::self_signed("relay.test");
    const auto other = test::self_signed("ca.other.test");
    GnutlsSettings ss;
    ss.raw_public_keys = false;
    ss.credential = X509Credential{pair.cert_pem, pair.key_pem};
    ss.alpn = {"/taln-qad/0"};
    // The client below has no certificate to offer, so the server must not ask for one.
    ss.require_client_auth = false;
    auto sc = GnutlsConfig::create(Side::server, ss);
    ASSERT_TRUE(sc) << sc.error().message;

    // An empty error means that the handshake must succeed; otherwise it holds the close code
    // expected on the client, the side that does the checking.
    struct Case {
        const char* name;
        std::string trust;
        std::string server_name;
        std::optional<std::uint64_t> error;
    };
    const Case cases[] = {
        {"trusted and named", pair.cert_pem, "relay.test", std::nullopt},
        {"trusted but another name", pair.cert_pem, "other.test",
         wire::error::crypto_error(alert::bad_certificate)},
        {"unknown issuer", other.cert_pem, "relay.test", wire::error::crypto_error(alert::unknown_ca)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GnutlsSettings cs;
        cs.raw_public_keys = false;
        cs.alpn = {"/taln-qad/0"};
        cs.trust_roots_pem = {c.trust};
        cs.send_server_name = true;
        auto cc = GnutlsConfig::create(Side::client, cs);
        ASSERT_TRUE(cc) << cc.error().message;
        // One server configuration serves every case, each with a new session, so only the
        // client's trust and name vary.
        Pair p(**cc, **sc, c.server_name);
        p.run();
        if (!c.error) {
            ASSERT_FALSE(p.client_error) << p.client_error->reason;
            ASSERT_FALSE(p.server_error);
            EXPECT_EQ(p.client->peer_identity().kind, PeerIdentity::Kind::x509);
            ASSERT_EQ(p.client->peer_identity().certificates.size(), 1u);
            // The DER bytes come from the same certificate as the PEM given to the server, so the
            // identity must match byte for byte.
            EXPECT_EQ(p.client->peer_identity().certificates[0], pair.cert_der);
        } else {
            ASSERT_TRUE(p.client_error);
            EXPECT_EQ(p.client_error->code, *c.error) << p.client_error->reason;
        }
    }
}

// The raw-key handshake relies on GnuTLS's own CertificateVerify check refusing non-canonical Ed25519
// signatures (S >= L); the peer verifier only sees the key, so it cannot do this itself. It must
// refuse small-order keys, which GnuTLS accepts with a trivial signature.
TEST(GnutlsEd25519, RefusesNonCanonicalSignaturesButNotSmallOrderKeys) {
    // Returns GnuTLS's own result: negative for a refused key or signature. The key handle is
    // released on both paths.
    const auto verify = [](const std::uint8_t* pk, const std::uint8_t* sig,
                           std::span<const std::uint8_t> msg) {
        gnutls_pubkey_t key;
        gnutls_pubkey_init(&key);
        // gnutls_datum_t has no const form, hence the casts; the data is only read.
        gnutls_datum_t x{const_cast<std::uint8_t*>(pk), 32};
        int rv = gnutls_pubkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
        if (rv >= 0) {
            gnutls_datum_t m{const_cast<std::uint8_t*>(msg.data()), static_cast<unsigned>(msg.size())};
            gnutls_datum_t s{const_cast<std::uint8_t*>(sig), 64};
            rv = gnutls_pubkey_verify_data2(key, GNUTLS_SIGN_EDDSA_ED25519, 0, &m, &s);
        }
        gnutls_pubkey_deinit(key);
        return rv;
    };
    const auto k = raw_key(9);
    std::array<std::uint8_t, 64> sk{}, sig{};
    std::array<std::uint8_t, 32> pk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), k.seed.data());
    const std::vector<std::uint8_t> msg = {'t', 'r', 'a', 'n', 's', 'c', 'r', 'i', 'p', 't'};
    // libsodium signs and GnuTLS verifies. This unaltered signature has to pass first, or the
    // refusal further down would prove nothing.
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    EXPECT_EQ(verify(pk.data(), sig.data(), msg), 0);
    // The same signature with S + L: mathematically valid, but not canonical.
    static constexpr std::uint8_t order[32] = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // S is the second half of the signature, little-endian, so the addition runs upward from byte
    // 32. A byte sum of 0x1f0 stores 0xf0 and carries 1. S is below L, so the sum is below 2L and
    // still fits in 32 bytes with no carry left over.
    for (int i = 0; i < 32; ++i) {
        const unsigned v = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    EXPECT_LT(verify(pk.data(), sig.data(), msg), 0);
    // The identity point as key with R = identity and S = 0 "verifies" any message.
    std::array<std::uint8_t, 32> identity{1};
    // The initialiser sets the first byte to 1 and the rest to 0, so R encodes the identity and S
    // is zero.
    std::array<std::uint8_t, 64> trivial{1};
    // The equation is S*B = R + h*A. With S zero and both R and A the identity, it holds for any
    // hash h, so the message has no influence. The expected 0 records that GnuTLS accepts this,
    // which is why the peer verifier has to refuse such keys.
    EXPECT_EQ(verify(identity.data(), trivial.data(), msg), 0);
}

}  // namespace
}  // namespace quic::tls
