/*
 * Runs the TLS 1.3 handshake of a QUIC connection through GnuTLS, which here has no socket:
 * handshake bytes, secrets and alerts pass through callbacks. GnutlsConfig::create checks the
 * settings and builds the credentials and priority that the sessions of that config borrow;
 * new_session then builds a session and init hooks up its callbacks. From there start and
 * on_handshake_data push the handshake forward, and the callbacks run inside those calls, handing
 * output, secrets and the peer's transport parameters to SessionEvents. A callback can only return
 * a number to GnuTLS, so it leaves the precise error in pending_, and fail turns that into
 * failed_, which later input gets as its answer.
 */
#include "quic/tls/gnutls_session.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "quic/wire/codepoints.hpp"

namespace quic::tls {

using support::unexpected;

namespace {

// ed25519_spki puts these 12 bytes before a 32-byte public key; the 44 bytes that result go to
// GnuTLS as DER.
constexpr std::uint8_t spki_prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// Used both ways in create: to recognise a wrapped 48-byte key (16 + 32) and to wrap a bare seed
// for GnuTLS. The code that unwraps skips a literal 16, so this length and that offset must stay
// equal.
constexpr std::uint8_t pkcs8_prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned quic_transport_parameters_ext = 0x39;

// Borrows, never copies: the bytes must outlive the datum. The const_cast is there only because
// gnutls_datum_t holds a non-const pointer.
gnutls_datum_t datum(std::span<const std::uint8_t> b) {
    return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}
gnutls_datum_t datum(const std::string& s) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

// Turns a TLS alert into a connection error: the alert selects the error code, and the frame type
// blamed is CRYPTO, since that frame carries the handshake.
TransportError crypto_error(std::uint8_t alert, std::string reason) {
    return TransportError{wire::error::crypto_error(alert), wire::frame_type::crypto, std::move(reason)};
}

gnutls_record_encryption_level_t to_gnutls(Level l) {
    switch (l) {
        case Level::initial:
            return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
        case Level::early:
            return GNUTLS_ENCRYPTION_LEVEL_EARLY;
        case Level::handshake:
            return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
        case Level::application:
            return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
    }
    // Reached only by a value outside the enumerators; the function must still return something.
    return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
}

Level from_gnutls(gnutls_record_encryption_level_t l) {
    switch (l) {
        case GNUTLS_ENCRYPTION_LEVEL_INITIAL:
            return Level::initial;
        case GNUTLS_ENCRYPTION_LEVEL_EARLY:
            return Level::early;
        case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
            return Level::handshake;
        case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
            return Level::application;
    }
    // A GnuTLS level without a counterpart here ends up as initial.
    return Level::initial;
}

// Decides whether init may send the name as SNI, which carries DNS names only. The copy into a
// string supplies the terminating zero inet_pton needs, and 16 bytes hold the larger of the two
// address forms. The parsed address itself is thrown away.
bool is_ip_literal(std::string_view name) {
    std::string s(name);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Builds the GnuTLS priority string. Order counts, because GnuTLS applies it left to right: a
// category is emptied first and then refilled. With aes_128_gcm alone and groups "+GROUP-X25519",
// the tail is ":-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519".
std::string priority_string(const GnutlsSettings& s) {
    // QUIC does not use TLS 1.3's middlebox compatibility mode, so both variants disable it. Raw
    // key mode also swaps X.509 for raw keys on both sides and leaves Ed25519 as the only
    // signature algorithm, matching the only raw key type create accepts.
    std::string p = s.raw_public_keys ? "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:"
                                        "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519"
                                      : "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
    p += ":-CIPHER-ALL";
    for (auto a : s.cipher_suites) {
        switch (a) {
            case crypto::Aead::aes_128_gcm:
                p += ":+AES-128-GCM";
                break;
            case crypto::Aead::aes_256_gcm:
                p += ":+AES-256-GCM";
                break;
            case crypto::Aead::chacha20_poly1305:
                p += ":+CHACHA20-POLY1305";
                break;
        }
    }
    // groups is pasted in unchanged, so it must already be in priority syntax, plus signs
    // included. A bad string surfaces in create, when gnutls_priority_init refuses it.
    p += ":-GROUP-ALL:" + s.groups;
    if (s.server_preference) p += ":%SERVER_PRECEDENCE";
    return p;
}

}  // namespace

std::vector<std::uint8_t> ed25519_spki(std::span<const std::uint8_t, 32> public_key) {
    std::vector<std::uint8_t> out(sizeof spki_prefix + 32);
    std::memcpy(out.data(), spki_prefix, sizeof spki_prefix);
    std::memcpy(out.data() + sizeof spki_prefix, public_key.data(), 32);
    return out;
}

// What a ticket says a client may send as early data (QUIC requires 0xffffffff, RFC 9001 §4.6.1).
constexpr std::uint32_t max_early_data_size = 0xffffffff;

// The GnuTLS objects shared by the sessions of one config. The destructor tests for null because
// create can fail before either handle exists.
struct GnutlsConfig::Native {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_priority_t priority = nullptr;
    std::vector<gnutls_datum_t> alpn;  // point into settings_.alpn
    ~Native() {
        if (priority) gnutls_priority_deinit(priority);
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

namespace {

// One handshake. GnuTLS holds a raw pointer to this object, so it must stay at one address from
// init until it is destroyed; new_session keeps it on the heap for that.
class GnutlsSession final : public Session {
public:
    GnutlsSession(std::shared_ptr<const GnutlsConfig> cfg, const GnutlsConfig::Native& native,
                  std::string server_name, std::vector<std::uint8_t> params, SessionEvents& events)
        : cfg_(std::move(cfg)),
          native_(native),
          server_name_(std::move(server_name)),
          params_(std::move(params)),
          events_(events) {}

    // s_ is null if gnutls_init failed. The ticket key was allocated by GnuTLS, so gnutls_free
    // releases it, after gnutls_memset has wiped it in a way the compiler may not drop.
    ~GnutlsSession() override {
        if (s_) gnutls_deinit(s_);
        if (ticket_key_.data) {
            gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
            gnutls_free(ticket_key_.data);
        }
    }

    support::Expected<void, TransportError> init();

    // A server has nothing to say until a ClientHello arrives. A client's first drive produces its
    // ClientHello, which comes out through on_read.
    support::Expected<void, TransportError> start() override {
        if (cfg_->side() == Side::server) return {};
        return drive();
    }

    support::Expected<void, TransportError> on_handshake_data(Level level,
                                                              std::span<const std::uint8_t> data) override {
        // A failure is final: later input gets the same error and GnuTLS is not entered again.
        if (failed_) return unexpected(*failed_);
        // This only queues the bytes while the handshake is running; drive below makes GnuTLS
        // process them.
        const int rv = gnutls_handshake_write(s_, to_gnutls(level), data.data(), data.size());
        // After the handshake, GnuTLS takes a session ticket and answers "again": nothing follows it.
        if (complete_ && (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED)) return {};
        if (rv < 0) return fail(rv);
        // Once complete, gnutls_handshake must not be called again; the write above has already
        // handled the message.
        if (complete_) return {};
        return drive();
    }

    bool is_handshake_complete() const override { return complete_; }
    std::span<const std::uint8_t> alpn() const override { return alpn_; }
    std::string_view server_name() const override { return server_name_; }
    const PeerIdentity& peer_identity() const override { return peer_; }

    // GnuTLS callbacks (C linkage trampolines below).
    static int on_read(gnutls_session_t s, gnutls_record_encryption_level_t level,
                       gnutls_handshake_description_t htype, const void* data, size_t size);
    static int on_secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* read_secret,
                         const void* write_secret, size_t size);
    static int on_alert(gnutls_session_t s, gnutls_record_encryption_level_t level,
                        gnutls_alert_level_t alert_level, gnutls_alert_description_t desc);
    static int on_keylog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret);
    static int on_ext_recv(gnutls_session_t s, const unsigned char* data, size_t size);
    static int on_ext_send(gnutls_session_t s, gnutls_buffer_t buf);
    static int on_verify(gnutls_session_t s);
    static int refuse_client_hello(gnutls_session_t s);

private:
    // Relies on init having stored the object with gnutls_session_set_ptr before a callback can
    // run.
    static GnutlsSession* self(gnutls_session_t s) {
        return static_cast<GnutlsSession*>(gnutls_session_get_ptr(s));
    }

    // Goes as far as the queued input allows. "Again" is the normal outcome between flights, when
    // pull_nothing has reported that there is no more to read; the next on_handshake_data resumes
    // from there.
    support::Expected<void, TransportError> drive() {
        const int rv = gnutls_handshake(s_);
        if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) return {};
        if (rv < 0) return fail(rv);
        return finish();
    }

    // Checks two things QUIC demands that a successful return from gnutls_handshake does not prove
    // here: a negotiated application protocol and the peer's transport parameters. complete_ is
    // set last, so once it is true alpn_ is filled in.
    support::Expected<void, TransportError> finish() {
        gnutls_datum_t proto{};
        if (gnutls_alpn_get_selected_protocol(s_, &proto) < 0 || proto.size == 0) {
            failed_ = crypto_error(alert::no_application_protocol, "no application protocol negotiated");
            return unexpected(*failed_);
        }
        if (!got_peer_params_) {
            failed_ = crypto_error(alert::missing_extension, "peer sent no transport parameters");
            return unexpected(*failed_);
        }
        alpn_.assign(proto.data, proto.data + proto.size);
        complete_ = true;
        return {};
    }

    // Picks the most exact reason for a failure and keeps the first one. A callback's own error
    // wins, then the alert GnuTLS tried to send, then an alert derived from the return code. If
    // on_verify stored certificate_expired and returned -1, the peer is told certificate_expired,
    // whatever general code gnutls_handshake gives back.
    support::Expected<void, TransportError> fail(int rv) {
        if (!failed_) {
            if (pending_) {
                failed_ = pending_;
            } else if (sent_alert_) {
                failed_ = crypto_error(*sent_alert_, gnutls_strerror(rv));
            } else {
                int level = 0;
                // The fallback when GnuTLS failed without raising an alert; a negative result
                // cannot be an alert number, so internal_error takes its place.
                const int a = gnutls_error_to_alert(rv, &level);
                failed_ = crypto_error(a >= 0 ? static_cast<std::uint8_t>(a) : alert::internal_error,
                                       gnutls_strerror(rv));
            }
        }
        return unexpected(*failed_);
    }

    // Copies the peer's certificates out of GnuTLS's memory into peer_. It starts from an empty
    // identity, and if the peer sent nothing it leaves it so; on_verify then tests the kind.
    void capture_peer() {
        peer_ = {};
        unsigned n = 0;
        const gnutls_datum_t* certs = gnutls_certificate_get_peers(s_, &n);
        if (!certs || n == 0) return;
        // The two sides may use different certificate types, so the peer's is asked for
        // explicitly.
        const auto type = gnutls_certificate_type_get2(s_, GNUTLS_CTYPE_PEERS);
        peer_.kind = type == GNUTLS_CRT_RAWPK ? PeerIdentity::Kind::raw_public_key : PeerIdentity::Kind::x509;
        for (unsigned i = 0; i < n; ++i)
            peer_.certificates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    }

    // Holding the config also keeps native_ valid, as the config owns what that reference names.
    std::shared_ptr<const GnutlsConfig> cfg_;
    const GnutlsConfig::Native& native_;
    // Servers: a ticket key of this session alone, so no ticket it issues can ever be redeemed.
    gnutls_datum_t ticket_key_{};
    // The name given to new_session; nothing here changes it. A client sends it as SNI and checks
    // the certificate against it.
    std::string server_name_;
    // Our encoded transport parameters, kept because GnuTLS asks for them in on_ext_send, well
    // after construction.
    std::vector<std::uint8_t> params_;
    // Not owned: it must outlive the session, since callbacks use it during the handshake.
    SessionEvents& events_;
    gnutls_session_t s_ = nullptr;
    bool complete_ = false;
    bool got_peer_params_ = false;
    std::vector<std::uint8_t> peer_params_;  // as first received, to compare a repeated ClientHello
    std::optional<TransportError> pending_;  // set by a callback that refused something
    std::optional<TransportError> failed_;
    // The first alert GnuTLS wanted to send, used by fail when no callback gave a reason.
    std::optional<std::uint8_t> sent_alert_;
    std::vector<std::uint8_t> alpn_;
    PeerIdentity peer_;
};

// ptr is the session itself, as set in init, so that the error can be stored on it. EAGAIN makes
// gnutls_handshake return "again", which drive takes as "wait for more input".
ssize_t pull_nothing(gnutls_transport_ptr_t ptr, void*, size_t) {
    // The handshake reads only what gnutls_handshake_write queued; the record layer has no transport.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EAGAIN);
    return -1;
}

// Output leaves through on_read and on_alert, so nothing should be written here. Failing with EIO
// makes such a write visible instead of losing its bytes silently.
ssize_t push_nothing(gnutls_transport_ptr_t ptr, const void*, size_t) {
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EIO);
    return -1;
}

// Despite the name this carries outgoing data: GnuTLS calls it with a handshake message for the
// other side to read. The level says which packet type must carry it. The span points into
// GnuTLS's memory, so a receiver that needs the bytes later must copy them.
int GnutlsSession::on_read(gnutls_session_t s, gnutls_record_encryption_level_t level,
                           gnutls_handshake_description_t htype, const void* data, size_t size) {
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;  // never part of QUIC
    auto* me = self(s);
    me->events_.on_handshake_data(from_gnutls(level), {static_cast<const std::uint8_t*>(data), size});
    return 0;
}

// Receives the traffic secrets of one level and passes them on with the cipher suite they belong
// to. The suite is worked out first, so a secret is never handed over with an unknown cipher or a
// wrong length.
int GnutlsSession::on_secret(gnutls_session_t s, gnutls_record_encryption_level_t level,
                             const void* read_secret, const void* write_secret, size_t size) {
    auto* me = self(s);
    crypto::CipherSuite suite;
    switch (gnutls_cipher_get(s)) {
        case GNUTLS_CIPHER_AES_128_GCM:
            suite.aead = crypto::Aead::aes_128_gcm;
            break;
        case GNUTLS_CIPHER_AES_256_GCM:
            suite.aead = crypto::Aead::aes_256_gcm;
            break;
        case GNUTLS_CIPHER_CHACHA20_POLY1305:
            suite.aead = crypto::Aead::chacha20_poly1305;
            break;
        // QUIC packet protection here knows just the three AEADs above; any other cipher ends the
        // handshake.
        default:
            me->pending_ = crypto_error(alert::handshake_failure, "cipher suite unusable for QUIC");
            return -1;
    }
    suite.hash = gnutls_prf_hash_get(s) == GNUTLS_DIG_SHA384 ? crypto::Hash::sha384 : crypto::Hash::sha256;
    // A TLS 1.3 traffic secret is as long as the suite's hash output: 48 bytes with SHA-384, 32
    // with SHA-256.
    if (size != crypto::hash_len(suite.hash)) {
        me->pending_ = crypto_error(alert::internal_error, "unexpected secret length");
        return -1;
    }
    const Level l = from_gnutls(level);
    // Either pointer may be null, because a level can gain its read and write secrets at different
    // times; only those present are reported.
    if (read_secret)
        me->events_.on_secret(l, crypto::Direction::open, suite,
                              {static_cast<const std::uint8_t*>(read_secret), size});
    if (write_secret)
        me->events_.on_secret(l, crypto::Direction::seal, suite,
                              {static_cast<const std::uint8_t*>(write_secret), size});
    return 0;
}

// Also about sending: GnuTLS has an alert for the peer, which QUIC carries in a connection error
// and not as a TLS record. Only the first is kept, since it names the original cause.
int GnutlsSession::on_alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                            gnutls_alert_description_t desc) {
    auto* me = self(s);
    if (!me->sent_alert_) me->sent_alert_ = static_cast<std::uint8_t>(desc);
    return 0;
}

int GnutlsSession::on_keylog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
    // Installed on every session so that GnuTLS never writes SSLKEYLOGFILE by itself.
    auto* me = self(s);
    // Leaves before any secret is formatted unless a sink exists and is enabled.
    const auto& sink = me->cfg_->settings().keylog;
    if (!sink || !sink->enabled()) return 0;
    // The client random identifies the connection, so a reader of the log can match the secret to
    // its traffic.
    gnutls_datum_t client_random{};
    gnutls_session_get_random(s, &client_random, nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string line(label);
    line.push_back(' ');
    // Writes two lower-case digits per byte, high half first: 0xa7 gives 10 and 7, so "a7". The
    // finished line is label, client random and secret, separated by spaces.
    for (unsigned i = 0; i < client_random.size; ++i) {
        line.push_back(hex[client_random.data[i] >> 4]);
        line.push_back(hex[client_random.data[i] & 15]);
    }
    line.push_back(' ');
    for (unsigned i = 0; i < secret->size; ++i) {
        line.push_back(hex[secret->data[i] >> 4]);
        line.push_back(hex[secret->data[i] & 15]);
    }
    line.push_back('\n');
    sink->write(line);
    sodium_memzero(line.data(), line.size());
    return 0;
}

// Takes the peer's transport parameters. The first copy is stored and reported to events_; an
// identical repeat on a server is accepted without a second report. In the refusing branches the
// return code merely stops GnuTLS, while pending_ holds the error the connection closes with.
int GnutlsSession::on_ext_recv(gnutls_session_t s, const unsigned char* data, size_t size) {
    auto* me = self(s);
    if (me->got_peer_params_) {
        // After a HelloRetryRequest the client repeats its ClientHello, extensions included; it may
        // change only the key share, cookie and PSK (RFC 8446 §4.1.2), never the parameters.
        const bool same = size == me->peer_params_.size() &&
                          (size == 0 || std::memcmp(data, me->peer_params_.data(), size) == 0);
        if (me->cfg_->side() == Side::server && same) return 0;
        me->pending_ = TransportError{wire::error::transport_parameter_error, 0,
                                      me->cfg_->side() == Side::server
                                          ? "transport parameters changed after HelloRetryRequest"
                                          : "transport parameters twice"};
        return GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION;
    }
    me->got_peer_params_ = true;
    me->peer_params_.assign(data, data + size);
    auto r = me->events_.on_peer_transport_parameters({data, size});
    if (!r) {
        // The receiver's own error is kept as it is, so a bad parameter is not reported as a TLS
        // alert.
        me->pending_ = r.error();
        return GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION;
    }
    return 0;
}

// GnuTLS expects the number of bytes appended, or a negative error, which is passed through.
int GnutlsSession::on_ext_send(gnutls_session_t s, gnutls_buffer_t buf) {
    auto* me = self(s);
    const int rv = gnutls_buffer_append_data(buf, me->params_.data(), me->params_.size());
    return rv < 0 ? rv : static_cast<int>(me->params_.size());
}

// Stops the handshake right after the ClientHello. init installs it only when the config lists no
// protocol.
int GnutlsSession::refuse_client_hello(gnutls_session_t s) {
    auto* me = self(s);
    me->pending_ = crypto_error(alert::no_application_protocol, "no application protocol accepted");
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// Judges the peer in the middle of the handshake; a negative return aborts it. The identity is
// captured first because both the verifier and peer_identity need it. A client with trust roots as
// well as a verifier needs both to agree.
int GnutlsSession::on_verify(gnutls_session_t s) {
    auto* me = self(s);
    me->capture_peer();
    const auto& st = me->cfg_->settings();
    if (me->peer_.kind == PeerIdentity::Kind::none) {
        me->pending_ = crypto_error(alert::certificate_unknown, "peer presented no certificate");
        return -1;
    }
    // Raw public keys have no chain to check, so they skip this and depend on verify_peer, which
    // create makes compulsory for them.
    if (me->peer_.kind == PeerIdentity::Kind::x509 && me->cfg_->side() == Side::client &&
        (st.system_trust || !st.trust_roots_pem.empty())) {
        unsigned status = 0;
        // With check_hostname off, the host passed below is null and GnuTLS checks the chain
        // alone.
        const std::string host = st.check_hostname ? me->server_name_ : std::string();
        // Two separate outcomes: a negative return means the check could not be carried out, a
        // nonzero status means it was and the certificate failed.
        if (gnutls_certificate_verify_peers3(s, host.empty() ? nullptr : host.c_str(), &status) < 0 ||
            status != 0) {
            // The order decides when several bits are set: an expired certificate from an unknown
            // signer is reported as unknown_ca. Anything else, including a check that could not
            // run, stays bad_certificate.
            std::uint8_t a = alert::bad_certificate;
            if (status & GNUTLS_CERT_SIGNER_NOT_FOUND)
                a = alert::unknown_ca;
            else if (status & GNUTLS_CERT_EXPIRED)
                a = alert::certificate_expired;
            me->pending_ = crypto_error(a, "certificate verification failed");
            return -1;
        }
    }
    if (st.verify_peer) {
        auto verdict = st.verify_peer(me->peer_, me->server_name_);
        // The verifier's error is itself the alert to send.
        if (!verdict) {
            me->pending_ = crypto_error(verdict.error(), "peer refused by verifier");
            return -1;
        }
    }
    return 0;
}

// Prepares the GnuTLS session and must succeed before any other call. Nothing is sent yet. If a
// step fails, the destructor releases what exists by then.
support::Expected<void, TransportError> GnutlsSession::init() {
    const auto& st = cfg_->settings();
    const bool client = cfg_->side() == Side::client;
    // Non-blocking, because input arrives in pieces. QUIC has no EndOfEarlyData message, so GnuTLS
    // is told to leave it out.
    unsigned flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NONBLOCK | GNUTLS_NO_END_OF_EARLY_DATA;
    // Without this flag GnuTLS does not negotiate raw public keys, even if the priority string
    // lists them.
    if (st.raw_public_keys) flags |= GNUTLS_ENABLE_RAWPK;
    // Servers issue tickets that allow early data, so clients may offer 0-RTT, but sealed under a key
    // of this session only: a resumption attempt finds no valid ticket, the handshake runs in full
    // (the peer's identity is checked every time) and the early data is refused. The transport drops
    // 0-RTT packets; the client repeats its early data in 1-RTT.
    if (!client) flags |= GNUTLS_ENABLE_EARLY_DATA;
    const auto lib_error = [](const char* what) {
        return unexpected(crypto_error(alert::internal_error, what));
    };
    if (gnutls_init(&s_, flags) < 0) {
        // Keeps the destructor from calling gnutls_deinit on a session that was never set up.
        s_ = nullptr;
        return lib_error("gnutls_init failed");
    }
    // Comes before the callbacks are installed, since they find this object through it.
    gnutls_session_set_ptr(s_, this);
    if (gnutls_priority_set(s_, native_.priority) < 0) return lib_error("priority refused");
    if (gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, native_.cred) < 0)
        return lib_error("credentials refused");
    // The mandatory flag makes GnuTLS abort when the two protocol lists have nothing in common.
    if (native_.alpn.empty()) {
        // A server that accepts no application protocol refuses every client at its ClientHello.
        gnutls_handshake_set_post_client_hello_function(s_, refuse_client_hello);
    } else if (gnutls_alpn_set_protocols(s_, native_.alpn.data(), static_cast<unsigned>(native_.alpn.size()),
                                         GNUTLS_ALPN_MANDATORY) < 0) {
        return lib_error("ALPN refused");
    }
    if (client) {
        if (st.send_server_name && !server_name_.empty() && !is_ip_literal(server_name_))
            gnutls_server_name_set(s_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
    } else if (st.raw_public_keys || st.require_client_auth) {
        // In raw key mode a server always demands the client's key, so its verifier has an
        // identity to judge.
        gnutls_certificate_server_set_request(s_, GNUTLS_CERT_REQUIRE);
    }
    if (!client) {
        if (gnutls_session_ticket_key_generate(&ticket_key_) < 0 ||
            gnutls_session_ticket_enable_server(s_, &ticket_key_) < 0)
            return lib_error("session tickets refused");
        gnutls_record_set_max_early_data_size(s_, max_early_data_size);
    }
    // The transport pointer is the session itself, because pull_nothing and push_nothing need it
    // to set their errno.
    gnutls_transport_set_ptr(s_, s_);
    gnutls_transport_set_pull_function(s_, pull_nothing);
    gnutls_transport_set_push_function(s_, push_nothing);
    // GnuTLS names these hooks from the reader's side: on_read and on_alert receive what we are to
    // send.
    gnutls_handshake_set_read_function(s_, on_read);
    gnutls_handshake_set_secret_function(s_, on_secret);
    gnutls_alert_set_read_function(s_, on_alert);
    gnutls_session_set_keylog_function(s_, on_keylog);
    // The flags place the extension in the ClientHello for the client and in EncryptedExtensions
    // for the server, where QUIC wants it.
    if (gnutls_session_ext_register(s_, "quic_transport_parameters", quic_transport_parameters_ext,
                                    GNUTLS_EXT_TLS, on_ext_recv, on_ext_send, nullptr, nullptr, nullptr,
                                    GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE) <
        0)
        return lib_error("transport parameters extension refused");
    return {};
}

// Installed on the credentials, which many sessions can share, so the session argument is what
// leads to the right object.
int verify_trampoline(gnutls_session_t s) { return GnutlsSession::on_verify(s); }

}  // namespace

// Only stores the settings; the steps that can fail are in create. native_ starts with null
// handles, so destroying a half-built config works.
GnutlsConfig::GnutlsConfig(Side side, GnutlsSettings settings)
    : side_(side), settings_(std::move(settings)), native_(std::make_unique<Native>()) {}

GnutlsConfig::~GnutlsConfig() {
    // GnuTLS keeps its own copy of the key; ours must not linger in freed memory.
    if (auto* raw = std::get_if<RawPublicKeyCredential>(&settings_.credential))
        sodium_memzero(raw->private_key.data(), raw->private_key.size());
    if (auto* x = std::get_if<X509Credential>(&settings_.credential))
        sodium_memzero(x->private_key_pem.data(), x->private_key_pem.size());
}

// First refuses settings that contradict each other, then loads them into GnuTLS. On any error the
// partly built config is released by its shared_ptr.
support::Expected<std::shared_ptr<GnutlsConfig>, ConfigError> GnutlsConfig::create(Side side,
                                                                                   GnutlsSettings settings) {
    const auto err = [](ConfigErrorKind k, std::string m) {
        return unexpected(ConfigError{k, std::move(m)});
    };
    bool has_initial = false;
    // QUIC protects Initial packets with AES-128-GCM whatever the handshake picks later, so the
    // list must contain it.
    for (auto a : settings.cipher_suites) has_initial |= a == crypto::Aead::aes_128_gcm;
    if (!has_initial)
        return err(ConfigErrorKind::no_initial_cipher_suite, "TLS13_AES_128_GCM_SHA256 is required");
    // ALPN is mandatory: a client must offer one. A server with none accepts no connection at all,
    // which is what an endpoint without protocol handlers wants.
    if (settings.alpn.empty() && side == Side::client)
        return err(ConfigErrorKind::no_alpn, "at least one ALPN protocol is required");
    // TLS stores a protocol name behind a one-byte length, hence the limit of 255; an empty name
    // is not allowed.
    for (const auto& a : settings.alpn)
        if (a.empty() || a.size() > 255)
            return err(ConfigErrorKind::no_alpn, "ALPN protocol of 1 to 255 bytes");
    // A raw key proves possession but says nothing about who holds it. Without a verifier there
    // would be no basis for accepting it, so both sides need one.
    if (settings.raw_public_keys) {
        if (!std::holds_alternative<RawPublicKeyCredential>(settings.credential))
            return err(ConfigErrorKind::missing_credential, "raw public keys need our Ed25519 key");
        if (!settings.verify_peer)
            return err(ConfigErrorKind::missing_verifier, "raw public keys need a verifier");
    } else {
        if (std::holds_alternative<RawPublicKeyCredential>(settings.credential))
            return err(ConfigErrorKind::invalid_credential, "X.509 mode with a raw key");
        if (side == Side::server && !std::holds_alternative<X509Credential>(settings.credential))
            return err(ConfigErrorKind::missing_credential, "an X.509 server needs a certificate");
        // A client credential is optional, but the client needs at least one way to judge the
        // server: system roots, given roots or a verifier.
        if (side == Side::client && !settings.system_trust && settings.trust_roots_pem.empty() &&
            !settings.verify_peer)
            return err(ConfigErrorKind::missing_verifier, "an X.509 client needs trust roots or a verifier");
    }

    // The settings are moved away here; from now on only st may be read. It refers to the config's
    // own copy, which the ALPN datums below point into.
    std::shared_ptr<GnutlsConfig> cfg(new GnutlsConfig(side, std::move(settings)));
    auto& n = *cfg->native_;
    const auto& st = cfg->settings_;
    if (gnutls_certificate_allocate_credentials(&n.cred) < 0)
        return err(ConfigErrorKind::tls_library, "cannot allocate credentials");

    if (const auto* raw = std::get_if<RawPublicKeyCredential>(&st.credential)) {
        std::array<std::uint8_t, 32> seed{};
        const auto& k = raw->private_key;
        // Accepts a bare 32-byte seed or its 48-byte PKCS#8 form. The length is tested before
        // memcmp, so a short key is never read past its end.
        if (k.size() == 32) {
            std::memcpy(seed.data(), k.data(), 32);
        } else if (k.size() == 48 && std::memcmp(k.data(), pkcs8_prefix, sizeof pkcs8_prefix) == 0) {
            std::memcpy(seed.data(), k.data() + 16, 32);
        } else {
            return err(ConfigErrorKind::invalid_credential, "Ed25519 key must be a 32-byte seed or PKCS#8");
        }
        std::array<std::uint8_t, 32> pk{};
        std::array<std::uint8_t, 64> sk{};
        // Deriving the public key from the seed means the two halves given to GnuTLS always match.
        // The expanded secret key is not needed and is wiped at once.
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        sodium_memzero(sk.data(), sk.size());
        const auto spki = ed25519_spki(pk);
        // The wrapping is rebuilt even if the key came wrapped, so both input forms take the same
        // path from here.
        std::vector<std::uint8_t> pkcs8(sizeof pkcs8_prefix + 32);
        std::memcpy(pkcs8.data(), pkcs8_prefix, sizeof pkcs8_prefix);
        std::memcpy(pkcs8.data() + sizeof pkcs8_prefix, seed.data(), 32);
        sodium_memzero(seed.data(), seed.size());
        gnutls_datum_t spki_d = datum(spki), key_d = datum(pkcs8);
        const int rv = gnutls_certificate_set_rawpk_key_mem(n.cred, &spki_d, &key_d, GNUTLS_X509_FMT_DER,
                                                            nullptr, 0, nullptr, 0, 0);
        // Wiped before rv is examined, so the failure path clears it too.
        sodium_memzero(pkcs8.data(), pkcs8.size());
        if (rv < 0) return err(ConfigErrorKind::invalid_credential, gnutls_strerror(rv));
    } else if (const auto* x = std::get_if<X509Credential>(&st.credential)) {
        gnutls_datum_t cert_d = datum(x->certificate_chain_pem), key_d = datum(x->private_key_pem);
        const int rv =
            gnutls_certificate_set_x509_key_mem2(n.cred, &cert_d, &key_d, GNUTLS_X509_FMT_PEM, nullptr, 0);
        if (rv < 0) return err(ConfigErrorKind::invalid_credential, gnutls_strerror(rv));
    }
    for (const auto& pem : st.trust_roots_pem) {
        gnutls_datum_t d = datum(pem);
        const int rv = gnutls_certificate_set_x509_trust_mem(n.cred, &d, GNUTLS_X509_FMT_PEM);
        // The call returns how many certificates it loaded, so zero is an error as well: a PEM
        // text without a certificate would otherwise add no root unnoticed.
        if (rv <= 0)
            return err(ConfigErrorKind::invalid_trust_roots, rv < 0 ? gnutls_strerror(rv) : "no certificate");
    }
    if (st.system_trust) {
        const int rv = gnutls_certificate_set_x509_system_trust(n.cred);
        if (rv < 0) return err(ConfigErrorKind::invalid_trust_roots, gnutls_strerror(rv));
    }
    // Set on the credentials and not per session, so sessions made from this config all go through
    // on_verify.
    gnutls_certificate_set_verify_function(n.cred, verify_trampoline);

    const std::string prio = priority_string(st);
    const char* err_pos = nullptr;
    // On failure err_pos points into prio at the part GnuTLS rejected, so prio must still exist
    // when the message is built.
    const int rv = gnutls_priority_init(&n.priority, prio.c_str(), &err_pos);
    if (rv < 0)
        return err(ConfigErrorKind::tls_library,
                   std::string("priority string refused at ") + (err_pos ? err_pos : "?"));
    // The reference matters: a copied loop variable would leave the datum pointing at a string
    // that is already gone. For the same reason settings_.alpn must not change afterwards.
    for (const auto& a : st.alpn) n.alpn.push_back(datum(a));
    return cfg;
}

// shared_from_this needs a config owned by a shared_ptr, which create provides. Setup is split
// from the constructor so that init can return its error; a session that fails it is destroyed
// here and never reaches the caller.
support::Expected<std::unique_ptr<Session>, TransportError> GnutlsConfig::new_session(
    std::string_view server_name, std::vector<std::uint8_t> local_transport_parameters,
    SessionEvents& events) const {
    auto s = std::make_unique<GnutlsSession>(shared_from_this(), *native_, std::string(server_name),
                                             std::move(local_transport_parameters), events);
    auto r = s->init();
    if (!r) return unexpected(r.error());
    return std::unique_ptr<Session>(std::move(s));
}

}  // namespace quic::tls
