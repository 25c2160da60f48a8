/*
 * Builds the fixtures that the tests share: repeatable Ed25519 keys, TLS configurations around
 * them, a throwaway X.509 certificate, endpoint keys and hex conversion. A key's encoded public
 * half links the two ends: raw_client pins the server's through expect_peer, while raw_server
 * takes any key of the right form. libsodium does the raw-key, HMAC and AEAD work, and GnuTLS
 * makes the certificate. No mutable state is shared between calls, so the helpers can be used in
 * any order.
 */
#include "test_support.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <ctime>
#include <stdexcept>

namespace quic::test {

// The seed is 32 copies of n, so equal n gives equal keys in every run. The expanded secret key is
// dropped because the credentials are built from the seed alone.
RawKey raw_key(std::uint8_t n) {
    RawKey k;
    k.seed.fill(n);
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(k.public_key.data(), sk.data(), k.seed.data());
    k.spki = tls::ed25519_spki(k.public_key);
    return k;
}

// The closure owns its copy of the key, so it can outlive the caller's. The server name is
// ignored: only the key identifies the peer.
tls::PeerVerifier expect_peer(std::vector<std::uint8_t> spki) {
    return [spki = std::move(spki)](const tls::PeerIdentity& p,
                                    std::string_view) -> support::Expected<void, std::uint8_t> {
        // The count is tested before element 0 is read, so an empty list is refused instead of
        // indexed.
        if (p.kind != tls::PeerIdentity::Kind::raw_public_key || p.certificates.size() != 1 ||
            p.certificates[0] != spki)
            return support::unexpected(tls::alert::unknown_ca);
        return {};
    };
}

tls::PeerVerifier any_ed25519_peer() {
    return [](const tls::PeerIdentity& p, std::string_view) -> support::Expected<void, std::uint8_t> {
        static const std::vector<std::uint8_t> prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                         0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
        // 12 prefix bytes plus a 32-byte key make 44. The size test must come before std::equal,
        // which reads 12 bytes from the peer's data whatever its length.
        if (p.kind != tls::PeerIdentity::Kind::raw_public_key || p.certificates.size() != 1 ||
            p.certificates[0].size() != 44 ||
            !std::equal(prefix.begin(), prefix.end(), p.certificates[0].begin()))
            return support::unexpected(tls::alert::bad_certificate);
        return {};
    };
}

std::shared_ptr<const tls::CryptoConfig> raw_client(const RawKey& own, const RawKey& expected_server,
                                                    std::vector<std::string> alpn,
                                                    std::shared_ptr<tls::KeyLogSink> keylog) {
    tls::GnutlsSettings s;
    s.credential = tls::RawPublicKeyCredential{{own.seed.begin(), own.seed.end()}};
    s.alpn = std::move(alpn);
    s.verify_peer = expect_peer(expected_server.spki);
    s.keylog = std::move(keylog);
    auto c = tls::GnutlsConfig::create(Side::client, std::move(s));
    // A configuration error becomes an exception, so callers can dereference the result without a
    // check of their own.
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
}

// An empty alpn list still gives a configuration here; the mismatch only shows up as a handshake
// error.
std::shared_ptr<const tls::CryptoConfig> raw_server(const RawKey& own, std::vector<std::string> alpn,
                                                    std::shared_ptr<tls::KeyLogSink> keylog) {
    tls::GnutlsSettings s;
    s.credential = tls::RawPublicKeyCredential{{own.seed.begin(), own.seed.end()}};
    s.alpn = std::move(alpn);
    s.verify_peer = any_ed25519_peer();
    s.keylog = std::move(keylog);
    auto c = tls::GnutlsConfig::create(Side::server, std::move(s));
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
}

// Each call generates a new key, so two results are unrelated issuers even for the same host.
X509Pair self_signed(const std::string& host) {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial[] = {0x01, 0x02, 0x03};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    // Validity starts an hour in the past and ends a day ahead, so the certificate is already
    // valid when the test uses it.
    const std::time_t now = std::time(nullptr);
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, host.data(),
                                  static_cast<unsigned>(host.size()));
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, host.data(),
                                         static_cast<unsigned>(host.size()), GNUTLS_FSAN_SET);
    const unsigned char loopback[] = {127, 0, 0, 1};
    // This has to append: a second GNUTLS_FSAN_SET would replace the DNS name set just before.
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_APPEND);
    // The CA flag with no path limit (-1), together with the cert-sign usage below, lets the
    // certificate act as its own trust root.
    gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
    gnutls_x509_crt_set_key(crt, key);
    // Subject and issuer are the same certificate. Signing comes last because the signature covers
    // the fields set above.
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);

    X509Pair out;
    // Each export allocates a new buffer into d, so it must be copied and freed before the next
    // call overwrites the pointer.
    gnutls_datum_t d{};
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d);
    out.cert_pem.assign(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d);
    out.cert_der.assign(d.data, d.data + d.size);
    gnutls_free(d.data);
    gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d);
    out.key_pem.assign(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
}

namespace {

class HmacSha256Key final : public crypto::HmacKey {
public:
    explicit HmacSha256Key(std::uint8_t n) { key_.fill(n); }
    // Writes at most out.size() bytes of the MAC: a 16-byte out gets the first 16 of 32. Past 32
    // bytes, out is left untouched.
    void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const override {
        std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac;
        crypto_auth_hmacsha256(mac.data(), data.data(), data.size(), key_.data());
        std::copy_n(mac.begin(), std::min(out.size(), mac.size()), out.begin());
    }
    std::size_t signature_len() const override { return crypto_auth_hmacsha256_BYTES; }
    support::Expected<void, crypto::CryptoError> verify(std::span<const std::uint8_t> data,
                                                        std::span<const std::uint8_t> sig) const override {
        // libsodium reads a full 32 bytes from sig, so the length is tested first. A MAC shortened
        // by sign() therefore doesn't verify.
        if (sig.size() != crypto_auth_hmacsha256_BYTES ||
            crypto_auth_hmacsha256_verify(sig.data(), data.data(), data.size(), key_.data()) != 0)
            return support::unexpected(crypto::CryptoError{});
        return {};
    }

private:
    std::array<std::uint8_t, crypto_auth_hmacsha256_KEYBYTES> key_{};
};

class ChaChaTokenKey final : public crypto::TokenKey {
public:
    explicit ChaChaTokenKey(std::uint8_t n) { key_.fill(n); }
    // Encrypts in place and appends the 16-byte tag, so 10 bytes become 26. The plaintext length
    // has to be saved before the resize.
    support::Expected<void, crypto::CryptoError> seal(std::span<const std::uint8_t, crypto::token_nonce_len> nonce,
                                                      std::vector<std::uint8_t>& buffer) const override {
        const std::size_t n = buffer.size();
        buffer.resize(n + crypto_aead_chacha20poly1305_IETF_ABYTES);
        unsigned long long out_len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(buffer.data(), &out_len, buffer.data(), n, nullptr, 0, nullptr,
                                                  nonce.data(), key_.data());
        return {};
    }
    // Decrypts in place and returns a view into the caller's buffer without the tag; it is valid
    // only as long as that buffer. A changed byte, another nonce or input shorter than the tag
    // gives an error.
    support::Expected<std::span<std::uint8_t>, crypto::CryptoError> open(
        std::span<const std::uint8_t, crypto::token_nonce_len> nonce, std::span<std::uint8_t> buffer) const override {
        unsigned long long out_len = 0;
        if (crypto_aead_chacha20poly1305_ietf_decrypt(buffer.data(), &out_len, nullptr, buffer.data(), buffer.size(),
                                                      nullptr, 0, nonce.data(), key_.data()) != 0)
            return support::unexpected(crypto::CryptoError{});
        return buffer.first(static_cast<std::size_t>(out_len));
    }

private:
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_KEYBYTES> key_{};
};

}  // namespace

std::shared_ptr<const crypto::HmacKey> hmac_key(std::uint8_t n) { return std::make_shared<HmacSha256Key>(n); }
std::shared_ptr<const crypto::TokenKey> token_key(std::uint8_t n) { return std::make_shared<ChaChaTokenKey>(n); }

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // The pending high digit, or -1 when there is none. Skipped characters leave it alone, so "a
    // 7" gives 10 << 4 | 7 = 0xa7; an odd last digit is dropped.
    int hi = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;  // spaces and line breaks in pasted vectors
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Output is lowercase, two digits a byte. The key-log test compares it with text read from a file,
// so the case matters.
std::string to_hex(std::span<const std::uint8_t> b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

}  // namespace quic::test
