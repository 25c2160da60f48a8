/*
 * Checks how a `CaTlsConfig` becomes a certificate verifier and a client config, first by calling
 * verifiers directly and then through in-memory handshakes. The direct calls reduce each result to
 * a short string, so a table can cover many chains and names. The handshake tests confirm that the
 * same decisions hold inside TLS, along with SNI and exported keys. Certificates come from one
 * shared set, while the fixture isolates the environment variables that can add roots.
 */
#include "taln_relay/tls.hpp"

#include "test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using support::Error;
using namespace taln_relay;
using namespace taln_relay::test;
using namespace std::chrono_literals;

// Saves and clears SSL_CERT_FILE / SSL_CERT_DIR for the test; restores them afterwards.
struct TlsTest : ::testing::Test {
    // An empty optional means the variable was not set, so `TearDown` removes it again instead of
    // setting it to an empty string.
    std::optional<std::string> saved_file, saved_dir;
    std::filesystem::path tmp;

    void SetUp() override {
        if (const char* f = std::getenv("SSL_CERT_FILE")) saved_file = f;
        if (const char* d = std::getenv("SSL_CERT_DIR")) saved_dir = d;
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        // The process id and test name keep directories apart when several test processes run at
        // once.
        tmp = std::filesystem::temp_directory_path() /
              ("taln_relay_tls_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(tmp);
    }
    void TearDown() override {
        if (saved_file) {
            setenv("SSL_CERT_FILE", saved_file->c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
        if (saved_dir) {
            setenv("SSL_CERT_DIR", saved_dir->c_str(), 1);
        } else {
            unsetenv("SSL_CERT_DIR");
        }
        std::filesystem::remove_all(tmp);
    }

    // Writes a file below `tmp` and returns its path. A directory within `name` must already
    // exist, as for "certs/ca.pem". The temporary stream closes at the end of its statement, so
    // the content is complete before the path is handed out.
    std::filesystem::path write(const std::string& name, const std::string& content) {
        auto p = tmp / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// Members are initialised in the order of declaration, so `ca` must stay ahead of everything it
// issues, and `inter` ahead of `leaf_via_inter`.
struct Pki {
    TestCert ca = make_ca("Test Root");
    TestCert inter = make_intermediate(ca, "Test Intermediate");
    TestCert leaf = make_leaf(&ca);
    TestCert leaf_via_inter = make_leaf(&inter);
    TestCert self_signed = make_leaf(nullptr);
    // The validity window opened 48 hours ago and closed 24 hours ago, so the certificate is
    // otherwise good but out of date.
    TestCert expired = make_leaf(&ca, {.not_before = -48h, .not_after = -24h});
    TestCert ip_leaf = make_leaf(&ca, {.dns_names = {}, .ip_addresses = {"127.0.0.1", "::1"}});
    TestCert client_only = make_leaf(&ca, {.server_auth = false});
    TestCert wildcard = make_leaf(&ca, {.dns_names = {"*.relay.test"}});
};

// Built on first use and then shared by the tests in this process, which saves making the keys
// again for each one. It is const, so no test can change it for another.
const Pki& pki() {
    static const Pki p;
    return p;
}

// Throws when the config yields no verifier, so a broken setup stops the test with the full error
// chain instead of dereferencing an empty result.
std::shared_ptr<const ServerCertVerifier> verifier(const CaTlsConfig& config) {
    auto v = config.server_cert_verifier(TlsProvider::defaults());
    if (!v) throw std::runtime_error(v.error().chain_string());
    return *v;
}

// Gives "ok" or the name of the error variant, so a table row can state its expected result as
// plain text.
std::string outcome(const ServerCertVerifier& v, std::vector<CertificateDer> chain, std::string_view name) {
    auto r = v.verify_server_cert(chain, name);
    if (r) return "ok";
    return std::string(r.error().variant_name());
}

TEST_F(TlsTest, BuiltinRootsAreThePublicWebRoots) {
    const auto& roots = builtin_root_certs();
    // A lower bound instead of an exact count leaves room for the root list to change.
    EXPECT_GE(roots.size(), 100u);
    for (const auto& der : roots) EXPECT_FALSE(der.empty());
}

TEST_F(TlsTest, VerificationByForm) {
    const Pki& p = pki();
    CertificateDer public_root = builtin_root_certs().front();
    // The built-in form also takes roots from the environment, so these expectations rely on
    // `SetUp` having cleared both variables.
    auto builtin = verifier(CaTlsConfig::builtin_roots());
    auto builtin_private = verifier(CaTlsConfig::builtin_roots({p.ca.der}));
    auto only_private = verifier(CaTlsConfig::only({p.ca.der}));
    auto only_intermediate = verifier(CaTlsConfig::only({p.inter.der}));

    // `v` is a plain pointer; the shared pointers above keep the verifiers alive while the table
    // is in use.
    struct Case {
        const char* name;
        const ServerCertVerifier* v;
        std::vector<CertificateDer> chain;
        std::string server_name;
        std::string want;
    };
    // Chains start with the end-entity certificate. A configured intermediate is an anchor in its
    // own right, so its leaf passes without the root, whereas the same leaf fails under the root
    // alone if the intermediate is not sent. A wildcard stands for exactly one label:
    // "*.relay.test" matches "a.relay.test" but neither "relay.test" nor "a.b.relay.test". An
    // empty chain is reported like an undecodable one, as "BadEncoding".
    Case cases[] = {
        {"builtin, private leaf", builtin.get(), {p.leaf.der}, "relay.test", "UnknownIssuer"},
        {"builtin, self-signed leaf", builtin.get(), {p.self_signed.der}, "relay.test", "UnknownIssuer"},
        {"builtin+private, private leaf", builtin_private.get(), {p.leaf.der}, "relay.test", "ok"},
        {"builtin+private, leaf via intermediate",
         builtin_private.get(),
         {p.leaf_via_inter.der, p.inter.der},
         "relay.test",
         "ok"},
        {"builtin+private, expired", builtin_private.get(), {p.expired.der}, "relay.test", "Expired"},
        {"only private, leaf", only_private.get(), {p.leaf.der}, "relay.test", "ok"},
        {"only private, public root", only_private.get(), {public_root}, "relay.test", "UnknownIssuer"},
        {"only private, other name", only_private.get(), {p.leaf.der}, "other.test", "NotValidForName"},
        {"only private, expired", only_private.get(), {p.expired.der}, "relay.test", "Expired"},
        {"only private, missing intermediate",
         only_private.get(),
         {p.leaf_via_inter.der},
         "relay.test",
         "UnknownIssuer"},
        {"intermediate as anchor", only_intermediate.get(), {p.leaf_via_inter.der}, "relay.test", "ok"},
        {"IPv4 address", only_private.get(), {p.ip_leaf.der}, "127.0.0.1", "ok"},
        {"IPv6 address", only_private.get(), {p.ip_leaf.der}, "::1", "ok"},
        {"other address", only_private.get(), {p.ip_leaf.der}, "127.0.0.2", "NotValidForName"},
        {"address certificate, DNS name",
         only_private.get(),
         {p.ip_leaf.der},
         "relay.test",
         "NotValidForName"},
        {"client-only certificate", only_private.get(), {p.client_only.der}, "relay.test", "InvalidPurpose"},
        {"wildcard", only_private.get(), {p.wildcard.der}, "a.relay.test", "ok"},
        {"wildcard, bare domain", only_private.get(), {p.wildcard.der}, "relay.test", "NotValidForName"},
        {"wildcard, two labels", only_private.get(), {p.wildcard.der}, "a.b.relay.test", "NotValidForName"},
        {"garbage", only_private.get(), {CertificateDer{1, 2, 3}}, "relay.test", "BadEncoding"},
        {"no certificate", only_private.get(), {}, "relay.test", "BadEncoding"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(*c.v, c.chain, c.server_name), c.want) << c.name;

    // A public root presented as the chain reaches an anchor under the built-in roots (it then fails only
    // the server checks), but not under a store of only the private root.
    EXPECT_NE(outcome(*builtin, {public_root}, "relay.test"), "UnknownIssuer");
    EXPECT_NE(outcome(*builtin, {public_root}, "relay.test"), "ok");
    EXPECT_NE(outcome(*builtin_private, {public_root}, "relay.test"), "UnknownIssuer");
}

TEST_F(TlsTest, EnvironmentAddsRootsToTheBuiltinForm) {
    const Pki& p = pki();
    // The baseline: without the variables this leaf is refused, so the later "ok" results must
    // come from the environment. Each check builds a new verifier after the variable has changed.
    EXPECT_EQ(outcome(*verifier(CaTlsConfig::builtin_roots()), {p.leaf.der}, "relay.test"), "UnknownIssuer");

    // The line ahead of the PEM block shows that other text in a bundle does not hide the
    // certificate after it.
    setenv("SSL_CERT_FILE", write("bundle.pem", "junk\n" + p.ca.pem).c_str(), 1);
    EXPECT_EQ(outcome(*verifier(CaTlsConfig::builtin_roots()), {p.leaf.der}, "relay.test"), "ok");
    // Cleared so that the next check can pass only through `SSL_CERT_DIR`.
    unsetenv("SSL_CERT_FILE");

    std::filesystem::create_directories(tmp / "certs");
    write("certs/ca.pem", p.ca.pem);
    write("certs/notes.txt", "not a certificate");
    // The variable holds a colon-separated list. Neither a missing directory nor a file without a
    // certificate may keep the usable root from being found.
    setenv("SSL_CERT_DIR", ("/nonexistent:" + (tmp / "certs").string()).c_str(), 1);
    EXPECT_EQ(outcome(*verifier(CaTlsConfig::builtin_roots()), {p.leaf.der}, "relay.test"), "ok");
    // Only the built-in form takes the environment's roots.
    EXPECT_FALSE(CaTlsConfig::only({}).server_cert_verifier(TlsProvider::defaults()));
}

TEST_F(TlsTest, ConfigurationErrors) {
    auto empty = CaTlsConfig::only({}).client_config(TlsProvider::defaults());
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().is(CaConfigError::NoTrustAnchors));
    // A root that cannot be used leaves no anchor behind, so it ends in the same error as an empty
    // list.
    auto unusable =
        CaTlsConfig::only({CertificateDer{0x30, 0x00}}).server_cert_verifier(TlsProvider::defaults());
    ASSERT_FALSE(unusable);
    EXPECT_TRUE(unusable.error().is(CaConfigError::NoTrustAnchors));

    auto roots = CaTlsConfig::only({pki().ca.der});
    // The second provider has an empty second list and the third has both lists empty. All three
    // must fail when the config is built, not later during a handshake.
    for (const TlsProvider& provider :
         {TlsProvider{{0x9999}, {0x001d}}, TlsProvider{{0x1301}, {}}, TlsProvider{}}) {
        auto config = roots.client_config(provider);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().to_string(),
                  "configured crypto provider is missing support for required TLS protocol versions");
    }

    // The factory runs within `client_config`, and its own error must come back with the message
    // unchanged.
    auto factory_error =
        CaTlsConfig::custom([](const TlsProvider&)
                                -> support::Expected<std::shared_ptr<const ServerCertVerifier>, Error> {
            return support::unexpected(Error("no verifier today"));
        }).client_config(TlsProvider::defaults());
    ASSERT_FALSE(factory_error);
    EXPECT_EQ(factory_error.error().to_string(), "no verifier today");
}

TEST_F(TlsTest, HandshakeVerifiesTheNamedServer) {
    const Pki& p = pki();
    auto config = CaTlsConfig::only({p.ca.der}).client_config(TlsProvider::defaults());
    ASSERT_TRUE(config);

    auto good = run_handshake(*config, "relay.test", {&p.leaf}, p.leaf);
    ASSERT_TRUE(good.ok);
    EXPECT_EQ(good.server_saw_sni, "relay.test");
    // Keying material comes from the handshake's secrets, so an export attempted earlier has to
    // fail.
    EXPECT_FALSE(good.export_before_handshake);
    EXPECT_EQ(good.client_export.size(), 32u);
    EXPECT_EQ(good.client_export, good.server_export);

    // The config knows only the root, so the server has to send the intermediate to complete the
    // path.
    auto via_inter = run_handshake(*config, "relay.test", {&p.leaf_via_inter, &p.inter}, p.leaf_via_inter);
    EXPECT_TRUE(via_inter.ok);

    auto by_ip = run_handshake(*config, "127.0.0.1", {&p.ip_leaf}, p.ip_leaf);
    EXPECT_TRUE(by_ip.ok);
    // SNI carries DNS names only. For an address the client sends none, yet still checks it
    // against the certificate.
    EXPECT_EQ(by_ip.server_saw_sni, "");

    auto wrong_name = run_handshake(*config, "other.test", {&p.leaf}, p.leaf);
    EXPECT_FALSE(wrong_name.ok);
    // The verify result shows that the name was the cause, where `ok` alone would also be false
    // for any other failure.
    EXPECT_EQ(wrong_name.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);

    // An empty name skips the preparation step. The handshake must then fail even though the
    // leaf's issuer is trusted, so forgetting that step cannot lead to an unchecked connection.
    auto unprepared = run_handshake(*config, "", {&p.leaf}, p.leaf);
    EXPECT_FALSE(unprepared.ok);

    auto expired = run_handshake(*config, "relay.test", {&p.expired}, p.expired);
    EXPECT_FALSE(expired.ok);
    EXPECT_EQ(expired.verify_result, X509_V_ERR_CERT_HAS_EXPIRED);

    auto public_only = CaTlsConfig::builtin_roots().client_config(TlsProvider::defaults());
    ASSERT_TRUE(public_only);
    auto untrusted = run_handshake(*public_only, "relay.test", {&p.leaf}, p.leaf);
    EXPECT_FALSE(untrusted.ok);
    // The path ends at the leaf because its issuer is not among the public roots.
    EXPECT_EQ(untrusted.verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(TlsTest, ProviderChoosesTheProtocol) {
    const Pki& p = pki();
    // Only a TLS 1.2 suite: the handshake still works (the test server speaks both versions).
    auto tls12 = CaTlsConfig::only({p.ca.der}).client_config(TlsProvider{{0xc02b}, {0x0017}});
    ASSERT_TRUE(tls12);
    auto r = run_handshake(*tls12, "relay.test", {&p.leaf}, p.leaf);
    ASSERT_TRUE(r.ok);
    // The exporter has to agree on both sides under TLS 1.2 as well.
    EXPECT_EQ(r.client_export, r.server_export);
}

// A verifier that notes what it was asked and answers as its flags say. The test keeps a handle to
// the object inside the config, so it can change the flags between handshakes without building a
// new config.
class RecordingVerifier final : public ServerCertVerifier {
public:
    // Mutable because `verify_server_cert` is const but has to record its arguments.
    mutable std::vector<CertificateDer> chain;
    mutable std::string name;
    bool refuse = false;
    bool explode = false;

    // Copies the arguments before deciding, since the span and view need not outlive the call and
    // a refused call should be recorded too. `explode` is tested first, so it wins if both flags
    // are set.
    support::Expected<void, Error> verify_server_cert(std::span<const CertificateDer> c,
                                                      std::string_view n) const override {
        chain.assign(c.begin(), c.end());
        name = std::string(n);
        if (explode) throw std::runtime_error("verifier bug");
        if (refuse) return support::unexpected(Error(CertificateError::UnknownIssuer));
        return {};
    }
};

TEST_F(TlsTest, CustomVerifierDecides) {
    const Pki& p = pki();
    auto recording = std::make_shared<RecordingVerifier>();
    auto config =
        CaTlsConfig::custom([recording](const TlsProvider&)
                                -> support::Expected<std::shared_ptr<const ServerCertVerifier>, Error> {
            return std::shared_ptr<const ServerCertVerifier>(recording);
        }).client_config(TlsProvider::defaults());
    ASSERT_TRUE(config);
    // The config must hold the factory's own object, not a copy or a wrapper, or later flag
    // changes would have no effect.
    EXPECT_EQ(config->verifier().get(), recording.get());

    // The self-signed certificate passes because this verifier says so.
    auto accepted = run_handshake(*config, "relay.test", {&p.self_signed}, p.self_signed);
    EXPECT_TRUE(accepted.ok);
    // The verifier receives the name the client connection was prepared with.
    EXPECT_EQ(recording->name, "relay.test");
    ASSERT_EQ(recording->chain.size(), 1u);
    EXPECT_EQ(recording->chain[0], p.self_signed.der);

    recording->refuse = true;
    EXPECT_FALSE(run_handshake(*config, "relay.test", {&p.leaf}, p.leaf).ok);
    recording->refuse = false;
    recording->explode = true;
    // An exception from the verifier must count as a refusal: the handshake fails and nothing
    // escapes from `run_handshake`, which would fail this test.
    EXPECT_FALSE(run_handshake(*config, "relay.test", {&p.leaf}, p.leaf).ok);
}

}  // namespace
