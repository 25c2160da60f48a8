/*
 * Connects to a relay over QUIC so that the caller can read back its own observed address. The
 * OpenSSL-based TLS configuration is translated once into a GnuTLS one, taking over its suites and
 * verifier, and stored with the transport settings in a shared, constant client configuration.
 * Each connection attempt starts from that configuration and waits for the handshake, during which
 * the verifier callback accepts the certificate or answers with a TLS alert number. Failures to
 * start and failures while waiting come back as different error kinds, with the transport's text
 * as source.
 */
#include "taln_relay/quic_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "quic/tls/gnutls_session.hpp"
#include "quic/tls/session.hpp"

namespace taln_relay::quic {

namespace {

using namespace std::chrono_literals;
namespace q = ::quic;

constexpr auto qad_idle_timeout = 35'000ms;
constexpr auto qad_initial_rtt = 111ms;
// Must stay below the idle time-out: at 25 s against 35 s, a quiet connection still has 10 s for
// the keep-alive to get through before it expires.
constexpr auto qad_keep_alive = 25s;

// TLS alerts for a refused certificate (RFC 8446 §6.2).
constexpr std::uint8_t alert_bad_certificate = 42;
constexpr std::uint8_t alert_certificate_expired = 45;
constexpr std::uint8_t alert_unknown_ca = 48;

// The TLS 1.3 suites of the OpenSSL configuration, in its order, as QUIC packet protection.
std::vector<q::crypto::Aead> tls13_suites(ssl_ctx_st* ctx) {
    std::vector<q::crypto::Aead> out;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    // A null list skips the loop and gives an empty result.
    for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
        // The switch compares two-byte IANA suite numbers. TLS 1.2 suites can share this list and
        // fall to the default, as does any TLS 1.3 suite without a case here.
        switch (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i))) {
            case 0x1301: out.push_back(q::crypto::Aead::aes_128_gcm); break;
            case 0x1302: out.push_back(q::crypto::Aead::aes_256_gcm); break;
            case 0x1303: out.push_back(q::crypto::Aead::chacha20_poly1305); break;
            default: break;
        }
    }
    return out;
}

// Picks the alert sent to the relay from the verifier's error: Expired gives 45, UnknownIssuer 48,
// and an error without a CertificateError in it falls back to 42.
std::uint8_t alert_for(const support::Error& e) {
    const auto* cert = e.find<CertificateError>();
    if (!cert) return alert_bad_certificate;
    switch (*cert->kind<CertificateError>()) {
        case CertificateError::UnknownIssuer: return alert_unknown_ca;
        case CertificateError::Expired: return alert_certificate_expired;
        default: return alert_bad_certificate;
    }
}

}  // namespace

q::conn::TransportSettings qad_transport_settings() {
    q::conn::TransportSettings s;
    s.idle_timeout = qad_idle_timeout;
    s.initial_rtt = qad_initial_rtt;
    s.keep_alive_interval = qad_keep_alive;
    s.address_discovery = q::conn::AddressDiscovery::receive;
    // Address reports are read from the connection itself, not from a stream, so the peer's stream
    // limits can be zero.
    s.max_streams_bidi = 0;
    s.max_streams_uni = 0;
    s.datagram_receive_buffer.reset();
    return s;
}

support::Expected<QuicClient, support::Error> QuicClient::create(q::asio::Endpoint endpoint, TlsClientConfig tls) {
    q::tls::GnutlsSettings st;
    st.raw_public_keys = false;
    st.alpn = {std::string(qad_alpn)};
    st.send_server_name = true;
    // The relay configuration's own verifier decides (its roots, validity, purpose and host name).
    st.check_hostname = false;
    // The order is carried over too, so the preference set in the OpenSSL configuration holds for
    // QUIC.
    st.cipher_suites = tls13_suites(tls.native_handle());
    // The callback runs during later handshakes, when the `tls` parameter is gone, so it captures
    // the verifier itself.
    st.verify_peer = [verifier = tls.verifier()](const q::tls::PeerIdentity& peer,
                                                 std::string_view server_name)
        -> support::Expected<void, std::uint8_t> {
        // Fails closed: a raw public key, an empty chain or a missing verifier refuses the peer,
        // and the call below never sees a null verifier or an empty list.
        if (peer.kind != q::tls::PeerIdentity::Kind::x509 || peer.certificates.empty() || !verifier)
            return support::unexpected(alert_bad_certificate);
        auto ok = verifier->verify_server_cert(peer.certificates, server_name);
        if (!ok) return support::unexpected(alert_for(ok.error()));
        return {};
    };
    auto crypto = q::tls::GnutlsConfig::create(q::Side::client, std::move(st));
    if (!crypto) return support::unexpected(support::Error("QUIC address-discovery TLS configuration: " +
                                                           crypto.error().message));
    // Filled in while still mutable, then held as pointer to const. Copies of the client and
    // concurrent connects read it without a lock, so it must not change afterwards.
    auto config = std::make_shared<q::asio::ClientConfig>();
    config->crypto = std::move(*crypto);
    config->settings = qad_transport_settings();
    return QuicClient(std::move(endpoint), std::move(config));
}

// `addr` and `host` are taken by value because the coroutine starts lazily and may outlive the
// caller's arguments. The client must live until the coroutine has started; no member is read
// after the first suspension.
boost::asio::awaitable<support::Expected<q::asio::Connection, support::Error>> QuicClient::connect_to_relay(
    q::wire::SocketAddrV6 addr, std::string host) const {
    auto endpoint = endpoint_;
    auto connecting = endpoint.connect(*config_, addr, host);
    if (!connecting) {
        support::Error source(fmt::format("{}: {}", q::asio::to_string(connecting.error().kind),
                                          connecting.error().message));
        co_return support::unexpected(support::Error(Error::Connect, std::move(source)));
    }
    // as_tuple returns the error code as a value instead of throwing it. Two checks follow: `ec`
    // for a wait that failed, `established` for a connection that did.
    const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec, established] = co_await connecting->async_wait(token);
    if (ec) {
        support::Error source = support::Error::from_error_code(ec);
        co_return support::unexpected(support::Error(Error::Connection, std::move(source)));
    }
    if (!established) {
        const auto& e = established.error();
        std::string text = q::conn::to_string(e.kind);
        // A zero code is left out; 298, for instance, is appended as " (code 0x12a)".
        if (e.code) text += fmt::format(" (code {:#x})", e.code);
        if (!e.reason.empty()) text += ": " + e.reason;
        co_return support::unexpected(support::Error(Error::Connection, support::Error(std::move(text))));
    }
    co_return std::move(*established);
}

}  // namespace taln_relay::quic
