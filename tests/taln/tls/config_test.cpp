/*
 * Checks how TLS configurations for QUIC are built from a secret key and a crypto provider, and
 * how session tickets are kept. A TlsConfig holds the key, the provider and one ticket store, and
 * makes client and server configurations from them, or an error when the provider lacks what QUIC
 * needs. A client configuration still has no ALPN protocols; with_alpns adds the caller's list as
 * the last step. The ticket store is also tested alone, with small capacities that force it to
 * drop entries.
 */
#include "taln/tls/config.hpp"

#include <gtest/gtest.h>

#include "support/log/log.hpp"
#include "taln/errors.hpp"
#include "tls_fixture.hpp"

namespace taln::tls {
namespace {

using S = CipherSuite;
using G = KxGroup;

TEST(TlsConfigErrors, ProviderRefusalsMapToTheirTwoVariants) {
    struct Case {
        std::string what;
        CryptoProvider provider;
        std::optional<TlsConfigError> error;
    };
    // Two checks decide the variant. Without a TLS 1.3 suite or without a key-exchange group the
    // provider is incompatible. With both, but no TLS 1.3 AES-128-GCM suite, the initial cipher
    // suite is missing, because QUIC protects its Initial packets with AES-128-GCM whatever is
    // negotiated later. The TLS 1.2 suite with the same cipher doesn't fill that gap.
    const std::vector<Case> cases = {
        {"default provider", *CryptoProvider::default_provider(), std::nullopt},
        {"TLS13_AES_128_GCM_SHA256 alone", {{S::Tls13Aes128GcmSha256}, {G::X25519}}, std::nullopt},
        {"no cipher suite at all", {{}, {G::X25519}}, TlsConfigError::CryptoProviderIncompatible},
        {"TLS 1.2 suites only",
         {{S::Tls12EcdheEcdsaWithAes128GcmSha256, S::Tls12EcdheRsaWithAes256GcmSha384}, {G::X25519}},
         TlsConfigError::CryptoProviderIncompatible},
        {"no key-exchange group",
         {{S::Tls13Aes128GcmSha256}, {}},
         TlsConfigError::CryptoProviderIncompatible},
        {"TLS 1.3 suites without AES-128-GCM",
         {{S::Tls13Aes256GcmSha384, S::Tls13Chacha20Poly1305Sha256}, {G::X25519}},
         TlsConfigError::CryptoProviderNoInitialCipherSuite},
        {"TLS 1.2 AES-128-GCM does not count",
         {{S::Tls13Aes256GcmSha384, S::Tls12EcdheEcdsaWithAes128GcmSha256}, {G::X25519}},
         TlsConfigError::CryptoProviderNoInitialCipherSuite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TlsConfig tls(testing::secret_key(1), 256, std::make_shared<const CryptoProvider>(c.provider));
        // Client and server go through the same checks, so each provider must give the same result
        // on both sides.
        for (const auto& r : {tls.make_client_config(false), tls.make_server_config(false)}) {
            if (!c.error) {
                EXPECT_TRUE(r);
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(*c.error));
            ASSERT_NE(r.error().source(), nullptr);  // the library's or the transport's refusal
            EXPECT_FALSE(r.error().source()->message().empty());
            // As the builder wraps it.
            const support::Error bind(BindError::TlsConfigError, r.error());
            EXPECT_EQ(bind.to_string(), "Error constructing TLS configuration");
            // rfind with position 0 matches at the start alone, so this tests for a prefix. The
            // chain goes on with the underlying cause, whose wording is left open.
            EXPECT_EQ(bind.chain_string().rfind(
                          "Error constructing TLS configuration: " + r.error().to_string(), 0),
                      0u);
        }
    }
}

TEST(TlsConfig, ClientAndServerSettings) {
    const auto secret = testing::secret_key(1);
    const TlsConfig tls(secret, 256, CryptoProvider::default_provider());
    EXPECT_EQ(tls.endpoint_id(), secret.public_key());
    EXPECT_EQ(tls.session_store()->capacity(), 256u);

    const auto client = tls.make_client_config(false);
    const auto server = tls.make_server_config(false);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->side(), quic::Side::client);
    EXPECT_EQ(server->side(), quic::Side::server);
    // Every client configuration shares the one ticket store; a server has none.
    EXPECT_EQ(client->session_store(), tls.session_store());
    // A second client configuration must get the same store, or a ticket saved by one connection
    // could not be found by the next.
    EXPECT_EQ(tls.make_client_config(false)->session_store(), tls.session_store());
    EXPECT_EQ(server->session_store(), nullptr);

    for (const auto* c : {&*client, &*server}) {
        const auto& s = c->settings();
        EXPECT_TRUE(s.raw_public_keys);
        EXPECT_FALSE(s.send_server_name);
        EXPECT_TRUE(s.alpn.empty());  // the caller adds them
        EXPECT_TRUE(s.verify_peer);
        EXPECT_EQ(s.keylog, nullptr);
        // The vector comparison covers the order too, so a change in the order of the suites fails
        // here just like a missing one.
        EXPECT_EQ(s.cipher_suites,
                  (std::vector{quic::crypto::Aead::aes_256_gcm, quic::crypto::Aead::aes_128_gcm,
                               quic::crypto::Aead::chacha20_poly1305}));
    }
    EXPECT_TRUE(server->settings().require_client_auth);
}

TEST(TlsConfig, KeylogOffLogsNothingAndAttachesNoWriter) {
    // The variable is set to show that the environment alone does not turn key logging on: the
    // false passed to both calls decides.
    ASSERT_EQ(setenv("SSLKEYLOGFILE", "/nonexistent/keys.log", 1), 0);
    support::log::Capture capture("trace");
    const TlsConfig tls(testing::secret_key(1), 256, CryptoProvider::default_provider());
    const auto client = tls.make_client_config(false);
    const auto server = tls.make_server_config(false);
    // The environment belongs to the whole process, so the variable is removed before the first
    // assertion that could leave the test early.
    unsetenv("SSLKEYLOGFILE");
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->settings().keylog, nullptr);
    EXPECT_EQ(server->settings().keylog, nullptr);
    EXPECT_TRUE(capture.events_for("taln::tls").empty());
}

TEST(QuicCryptoConfig, FinishesWithTheCallersAlpns) {
    const TlsConfig tls(testing::secret_key(1), 256, CryptoProvider::default_provider());
    const auto client = tls.make_client_config(false);
    ASSERT_TRUE(client);
    const auto a = client->with_alpns({"a/1"});
    const auto again = client->with_alpns({"a/1"});
    const auto b = client->with_alpns({"b/1", "a/1"});
    ASSERT_TRUE(a && again && b);
    // Equal results here mean that the second call returned the configuration made by the first.
    // The list with two names is a different key and gets its own.
    EXPECT_EQ(*a, *again);  // made once per ALPN list
    EXPECT_NE(*a, *b);
    EXPECT_EQ((*a)->side(), quic::Side::client);

    // A list must hold at least one name, and TLS stores a name's length in one byte, so a name
    // has 1 to 255 bytes. The three inputs are no name, an empty name and one of 256 bytes.
    for (const auto& bad : {std::vector<std::string>{}, std::vector<std::string>{""},
                            std::vector<std::string>{std::string(256, 'x')}}) {
        const auto r = client->with_alpns(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, quic::tls::ConfigErrorKind::no_alpn);
    }
}

TEST(ClientSessionStore, KeepsTheMostRecentServersAndUsesEachTicketOnce) {
    ClientSessionStore store(2);
    store.insert("a", {1});
    store.insert("a", {2});
    store.insert("b", {3});
    EXPECT_EQ(store.take("a"), (std::vector<std::uint8_t>{2}));  // newest first; "a" is now most recent
    store.insert("c", {4});                                      // drops "b", the least recently used
    EXPECT_EQ(store.servers(), 2u);
    EXPECT_EQ(store.take("b"), std::nullopt);
    EXPECT_EQ(store.take("a"), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(store.take("a"), std::nullopt);
    EXPECT_EQ(store.take("c"), (std::vector<std::uint8_t>{4}));
    // Taking the last ticket of a server removes the server as well, so both "a" and "c" are gone
    // and leave no empty entries that use up capacity.
    EXPECT_EQ(store.servers(), 0u);

    ClientSessionStore one(1);
    for (std::uint8_t i = 0; i < 20; ++i) one.insert("s", {i});
    // With 20 tickets inserted, the newest ones up to the limit per server come back in reverse
    // order, from 19 down to 20 minus the limit. The next take finds nothing, which shows that
    // older tickets were dropped on insert.
    for (std::uint8_t i = 19; i >= 20 - ClientSessionStore::max_tickets_per_server; --i) {
        EXPECT_EQ(one.take("s"), (std::vector<std::uint8_t>{i}));
    }
    EXPECT_EQ(one.take("s"), std::nullopt);

    // Capacity 0 turns the store off: insert is accepted but keeps nothing.
    ClientSessionStore none(0);
    none.insert("s", {1});
    EXPECT_EQ(none.take("s"), std::nullopt);
}

}  // namespace
}  // namespace taln::tls
