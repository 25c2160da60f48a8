// The trust anchors every TLS client of a process shares: files read once while they stay the same,
// certificates decoded only when a verification looks for their subject.
#include "support/tls/trust_anchors.hpp"
#include "taln_relay/tls.hpp"

#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace taln_relay;
using namespace taln_relay::test;
namespace tls = support::tls;

struct TrustAnchorsTest : ::testing::Test {
    std::optional<std::string> saved_file, saved_dir;
    std::filesystem::path dir;

    void SetUp() override {
        if (const char* f = std::getenv("SSL_CERT_FILE")) saved_file = f;
        if (const char* d = std::getenv("SSL_CERT_DIR")) saved_dir = d;
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        dir = std::filesystem::temp_directory_path() /
              ("trust_anchors_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        for (auto& [name, saved] : {std::pair{"SSL_CERT_FILE", saved_file}, std::pair{"SSL_CERT_DIR", saved_dir}}) {
            if (saved) {
                setenv(name, saved->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
        std::filesystem::remove_all(dir);
    }

    std::string put(const std::string& name, const std::string& content) {
        const auto p = dir / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

std::string verify(const CaTlsConfig& config, const TestCert& leaf) {
    auto v = config.server_cert_verifier(TlsProvider::defaults());
    if (!v) return "no verifier: " + v.error().to_string();
    auto r = (*v)->verify_server_cert(std::vector<CertificateDer>{leaf.der}, "relay.test");
    return r ? "ok" : std::string(r.error().variant_name());
}

// The base64 text of a PEM certificate, between its BEGIN and END lines.
std::string pem_body(const std::string& pem) {
    const auto begin = pem.find('\n') + 1;
    return pem.substr(begin, pem.find("-----END") - begin);
}

TEST_F(TrustAnchorsTest, CertificateBlocksOfPemText) {
    const TestCert a = make_ca("Block A"), b = make_ca("Block B");
    const std::string a_body = pem_body(a.pem), b_body = pem_body(b.pem);
    std::string crlf_a;
    for (char ch : a.pem) {
        if (ch == '\n') crlf_a += '\r';
        crlf_a += ch;
    }
    struct Case {
        const char* name;
        std::string text;
        std::vector<CertificateDer> want;
    };
    const Case cases[] = {
        {"two blocks with text around", "Issuer: A\n" + a.pem + "\nnotes\n" + b.pem + "end\n", {a.der, b.der}},
        {"CRLF line ends", crlf_a, {a.der}},
        {"other kinds of block skipped",
         "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + b.pem, {b.der}},
        {"older label", "-----BEGIN X509 CERTIFICATE-----\n" + a_body + "-----END X509 CERTIFICATE-----\n", {a.der}},
        {"a block that does not decode ends the text",
         a.pem + "-----BEGIN CERTIFICATE-----\n*not base64*\n-----END CERTIFICATE-----\n" + b.pem, {a.der}},
        {"unterminated block", a.pem + "-----BEGIN CERTIFICATE-----\n" + b_body, {a.der}},
        {"BEGIN split over lines", "-----BEGIN \nCERTIFICATE-----\n" + b.pem, {b.der}},
        {"no block", "just text\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tls::pem_certificate_blocks(c.text), c.want) << c.name;
}

TEST_F(TrustAnchorsTest, FilesAreReadOnceAndRootsDecodedOnlyWhenLookedFor) {
    const TestCert ca = make_ca("Once Root"), other = make_ca("Other Root");
    const TestCert leaf = make_leaf(&ca), other_leaf = make_leaf(&other);
    setenv("SSL_CERT_FILE", put("bundle.pem", "header\n" + other.pem + ca.pem).c_str(), 1);

    const tls::TrustReads start = tls::trust_reads();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(CaTlsConfig::builtin_roots().client_config(TlsProvider::defaults()));
    tls::TrustReads now = tls::trust_reads();
    EXPECT_EQ(now.files, start.files) << "nothing is read before a verification";
    EXPECT_EQ(now.certificates, start.certificates) << "nothing is decoded before a verification";

    // A verification reads the bundle and decodes the root it needs, once for every verifier.
    EXPECT_EQ(verify(CaTlsConfig::builtin_roots(), leaf), "ok");
    EXPECT_EQ(verify(CaTlsConfig::builtin_roots(), leaf), "ok");
    now = tls::trust_reads();
    EXPECT_EQ(now.certificates - start.certificates, 1u);
    EXPECT_EQ(now.files - start.files, 1u);

    // Rewritten in place (its size changes): read afresh, and only the new content is trusted.
    put("bundle.pem", other.pem);
    EXPECT_EQ(verify(CaTlsConfig::builtin_roots(), leaf), "UnknownIssuer");
    EXPECT_EQ(verify(CaTlsConfig::builtin_roots(), other_leaf), "ok");
    EXPECT_EQ(tls::trust_reads().files - start.files, 2u);

    // One root in several places (given, in the file, in a folder) is one anchor, decoded once.
    const TestCert shared = make_ca("Shared Root");
    put("bundle.pem", shared.pem);
    put("certs/shared.pem", shared.pem);
    setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
    const auto before = tls::trust_reads().certificates;
    EXPECT_EQ(verify(CaTlsConfig::builtin_roots({shared.der}), make_leaf(&shared)), "ok");
    EXPECT_EQ(tls::trust_reads().certificates - before, 1u);
}

TEST_F(TrustAnchorsTest, FilesAndFoldersOfAnchors) {
    const TestCert a = make_ca("Folder A"), b = make_ca("Folder B");
    const std::string der_file = put("der/a.cer", std::string(a.der.begin(), a.der.end()));
    const auto of_file = [](const std::string& path) {
        std::vector<const tls::Anchor*> out = *tls::anchors_of_file(path);
        return out;
    };
    EXPECT_EQ(of_file(der_file), std::vector{tls::anchor(a.der)}) << "a DER file is one certificate";
    EXPECT_TRUE(of_file(put("junk.txt", "no certificate here")).empty());
    EXPECT_TRUE(of_file((dir / "missing.pem").string()).empty());
    EXPECT_EQ(tls::anchor(CertificateDer{0x30, 0x03, 0x02, 0x01, 0x01}), nullptr);

    // A folder as Debian lays it out: files, hash-named links to them, and a bundle of them all.
    put("certs/a.pem", a.pem);
    put("certs/b.pem", b.pem);
    put("certs/bundle.crt", a.pem + b.pem);
    put("certs/notes.txt", "not a certificate");
    std::filesystem::create_directories(dir / "certs/sub");
    std::filesystem::create_symlink(dir / "certs/a.pem", dir / "certs/0a1b2c3d.0");
    std::filesystem::create_symlink(dir / "certs/gone.pem", dir / "certs/dangling.0");
    const std::string folders = "/nonexistent::" + (dir / "certs").string();

    const tls::TrustReads start = tls::trust_reads();
    const tls::Anchors found = tls::anchors_of_folders(folders);
    // By name: a.pem via its link (0a1b2c3d.0), a.pem, b.pem, then the bundle; the link is not read again.
    EXPECT_EQ(found, (tls::Anchors{tls::anchor(a.der), tls::anchor(b.der), tls::anchor(a.der), tls::anchor(b.der)}));
    EXPECT_EQ(tls::trust_reads().files - start.files, 4u);  // a, b, bundle, notes
    EXPECT_EQ(tls::anchors_of_folders(folders), found);
    EXPECT_EQ(tls::trust_reads().files - start.files, 4u);
}

}  // namespace
