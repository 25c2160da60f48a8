/*
 * Verifies the signature in the peer's TLS 1.3 CertificateVerify by watching the handshake bytes
 * that pass to and from a GnuTLS session. with_certificate_verify_check wraps a configuration so
 * that new_session returns a CheckedSession, which shows received bytes to a
 * CertificateVerifyCheck before the inner session and sees sent bytes through a tap. There feed
 * cuts the bytes into messages, on_message gathers them into a transcript and notes the hash and
 * the peer's key, and check_signature uses all three. The transcript hash depends on message
 * order, so bytes must be shown in the order of the handshake.
 */
#include "taln/tls/handshake_check.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "quic/wire/codepoints.hpp"
#include "support/crypto/crypto.hpp"

namespace taln::tls {

using support::unexpected;

namespace {

namespace msg {
constexpr std::uint8_t server_hello = 2;
constexpr std::uint8_t certificate = 11;
constexpr std::uint8_t certificate_verify = 15;
constexpr std::uint8_t message_hash = 254;
}  // namespace msg

// One type byte and a three-byte body length, which does not count these four bytes.
constexpr std::size_t header_len = 4;

// Big-endian: the bytes 00 01 02 give 258. The caller must have three bytes available.
std::size_t read24(const std::uint8_t* p) {
    return (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | std::size_t{p[2]};
}

// A cursor over a message body; every read fails once past the end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    std::optional<std::size_t> number(std::size_t bytes) {
        // pos_ never exceeds the size, so this subtraction cannot wrap, whereas pos_ + bytes could
        // for a huge length.
        if (data_.size() - pos_ < bytes) return std::nullopt;
        std::size_t v = 0;
        // Big-endian: 0x13 then 0x02 gives 0x1302.
        for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | data_[pos_ + i];
        pos_ += bytes;
        return v;
    }
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (data_.size() - pos_ < n) return std::nullopt;
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // A vector with a length prefix of `len_bytes` bytes.
    std::optional<std::span<const std::uint8_t>> vec(std::size_t len_bytes) {
        // If the prefix can be read but the body is short, the cursor stays behind the prefix, so
        // a reader should be dropped after a failure.
        auto n = number(len_bytes);
        if (!n) return std::nullopt;
        return bytes(*n);
    }
    bool at_end() const { return pos_ == data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// RFC 8446 §4.1.3: a ServerHello with this random is a HelloRetryRequest.
const std::array<std::uint8_t, 32>& hello_retry_random() {
    // Computed on first use and then shared; initialisation of a local static is thread-safe.
    static const auto value = support::crypto::sha256(std::string_view("HelloRetryRequest"));
    return value;
}

}  // namespace

void CertificateVerifyCheck::on_sent(quic::tls::Level level, std::span<const std::uint8_t> data) {
    // Our own messages cannot fail the check; a problem with them shows when the peer's signature is
    // checked against a transcript we gave up on.
    (void)feed(false, level, data);
}

support::Expected<void, VerifyError> CertificateVerifyCheck::on_received(quic::tls::Level level,
                                                                         std::span<const std::uint8_t> data) {
    return feed(true, level, data);
}

support::Expected<void, VerifyError> CertificateVerifyCheck::feed(bool from_peer, quic::tls::Level level,
                                                                  std::span<const std::uint8_t> data) {
    // After the peer's CertificateVerify has been judged, further data passes unread. That holds
    // after a failed check too, so the caller has to remember the failure.
    if (done_) return {};
    // Each direction and level has its own buffer, so a message split over several calls is not
    // mixed with bytes from another stream.
    auto& partial = partial_[from_peer ? 1 : 0][static_cast<std::size_t>(level) % levels];
    while (!data.empty() && !done_ && !overflow_) {
        // Complete the header, then the body, of the message at hand.
        std::size_t want = header_len;
        // First only the header is wanted, then header and body. For a body of 100 bytes `want`
        // goes from 4 to 104; for an empty body the message is complete at 4.
        if (partial.size() >= header_len) want += read24(partial.data() + 1);
        // The announced length is tested before the body is buffered, so a peer cannot make us
        // collect an oversized message.
        if (want > max_checked_transcript) {
            give_up();
            break;
        }
        const std::size_t take = std::min(want - partial.size(), data.size());
        partial.insert(partial.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
        // Either the header has just been completed and the body is still to come, or the data ran
        // out; in that case the partial message waits for the next call.
        if (partial.size() < header_len || partial.size() < header_len + read24(partial.data() + 1)) continue;
        const auto r = on_message(from_peer, partial);
        partial.clear();
        if (!r) return r;
    }
    // A transcript we could not keep leaves the peer's signature unverifiable.
    if (overflow_ && from_peer) return unexpected(VerifyError::InvalidSignature);
    return {};
}

support::Expected<void, VerifyError> CertificateVerifyCheck::on_message(
    bool from_peer, std::span<const std::uint8_t> message) {
    const std::uint8_t type = message[0];
    const auto body = message.subspan(header_len);
    // Judged before the message is added to the transcript, because the signature covers the
    // messages up to and including Certificate, not CertificateVerify itself.
    if (from_peer && type == msg::certificate_verify) {
        auto r = check_signature(body);
        // Must be set before give_up, which otherwise records an overflow and makes feed refuse
        // the peer's later data.
        done_ = true;
        give_up();  // nothing more is needed: free the transcript
        return r;
    }
    // Runs before the message is appended, so that after a HelloRetryRequest the transcript still
    // holds just the first ClientHello. It applies to both directions: a server learns the hash
    // from its own ServerHello.
    if (type == msg::server_hello) on_server_hello(message);
    if (from_peer && type == msg::certificate) {
        // certificate_request_context, then the list; the first entry is the end entity.
        Reader r(body);
        // A Certificate that cannot be parsed, or whose list is empty, leaves the key empty, and
        // check_signature refuses that.
        peer_key_.clear();
        if (r.vec(1)) {
            if (auto list = r.vec(3)) {
                Reader entries(*list);
                if (auto first = entries.vec(3)) peer_key_.assign(first->begin(), first->end());
            }
        }
    }
    if (transcript_.size() + message.size() > max_checked_transcript) {
        give_up();
        return {};
    }
    transcript_.insert(transcript_.end(), message.begin(), message.end());
    return {};
}

void CertificateVerifyCheck::on_server_hello(std::span<const std::uint8_t> message) {
    Reader r(message.subspan(header_len));
    const auto version = r.number(2);
    const auto random = r.bytes(32);
    const auto session_id = r.vec(1);
    const auto suite = r.number(2);
    if (!version || !random || !session_id || !suite) {
        hash_ = Hash::unknown;
        return;
    }
    // Suite 0x1302 uses SHA-384 and the other 0x13xx suites SHA-256. Anything else, such as
    // 0xc02f, is unknown and makes check_signature fail.
    hash_ = *suite == 0x1302 ? Hash::sha384 : (*suite >> 8) == 0x13 ? Hash::sha256 : Hash::unknown;
    if (std::equal(random->begin(), random->end(), hello_retry_random().begin())) {
        // RFC 8446 §4.4.1: the first ClientHello is replaced by a synthetic message holding its hash.
        const auto first_hello = transcript_hash();
        // The header is written by hand: type 254 and the hash length in its last byte, 32 for
        // SHA-256 or 48 for SHA-384. on_message then appends the HelloRetryRequest itself after
        // the hash.
        transcript_.assign({msg::message_hash, 0, 0, static_cast<std::uint8_t>(first_hello.size())});
        transcript_.insert(transcript_.end(), first_hello.begin(), first_hello.end());
    }
}

std::vector<std::uint8_t> CertificateVerifyCheck::transcript_hash() const {
    // An unknown hash would also get SHA-256 here; check_signature turns that case away before
    // asking.
    const EVP_MD* md = hash_ == Hash::sha384 ? EVP_sha384() : EVP_sha256();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned len = 0;
    // A failed digest gives an empty vector, which check_signature treats as a bad signature.
    if (EVP_Digest(transcript_.data(), transcript_.size(), out.data(), &len, md, nullptr) != 1) out.clear();
    out.resize(len);
    return out;
}

support::Expected<void, VerifyError> CertificateVerifyCheck::check_signature(
    std::span<const std::uint8_t> body) {
    if (overflow_ || hash_ == Hash::unknown || peer_key_.empty())
        return unexpected(VerifyError::InvalidSignature);
    Reader r(body);
    const auto scheme = r.number(2);
    const auto signature = r.vec(2);
    // Bytes left over after the signature make the message malformed, so they are refused as well.
    if (!scheme || !signature || !r.at_end()) return unexpected(VerifyError::InvalidSignature);

    // RFC 8446 §4.4.3: 64 spaces, the context string, a zero byte, the transcript hash.
    constexpr std::string_view server_context = "TLS 1.3, server CertificateVerify";
    constexpr std::string_view client_context = "TLS 1.3, client CertificateVerify";
    static_assert(server_context.size() == 33 && client_context.size() == 33);
    // The context names the signer, which is the peer: as a client we check what the server
    // signed.
    const std::string_view context = our_side_ == quic::Side::client ? server_context : client_context;
    const auto hash = transcript_hash();
    if (hash.empty()) return unexpected(VerifyError::InvalidSignature);
    constexpr std::size_t padding = 64;
    // Sized for the longest case, 64 + 33 + 1 + 48 = 146 bytes. With SHA-256 only the first 130
    // are used, which is why content_len is passed on rather than the whole array.
    std::array<std::uint8_t, padding + 33 + 1 + 48> content{};  // context of 33 bytes, SHA-384 at most
    std::memset(content.data(), 0x20, padding);
    std::memcpy(content.data() + padding, context.data(), context.size());
    content[padding + context.size()] = 0;
    std::memcpy(content.data() + padding + context.size() + 1, hash.data(), hash.size());
    const std::size_t content_len = padding + context.size() + 1 + hash.size();
    return verify_tls13_signature(std::span(content).first(content_len), peer_key_,
                                  static_cast<SignatureScheme>(*scheme), *signature);
}

void CertificateVerifyCheck::give_up() {
    // Counts as an overflow only while the peer's signature is still outstanding. From then on
    // feed buffers nothing and fails the peer's data.
    overflow_ = !done_;
    // Swapping with an empty vector releases the memory, while clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(transcript_);
    for (auto& side : partial_)
        for (auto& p : side) std::vector<std::uint8_t>().swap(p);
}

// ---- the checking crypto configuration -------------------------------------------------------------

namespace {

// Must stay at one address, since the tap refers to check_ and the inner session is given the tap.
// set_inner has to be called before any method that forwards to inner_.
class CheckedSession final : public quic::tls::Session {
public:
    CheckedSession(quic::Side side, quic::tls::SessionEvents& outer) : check_(side), tap_(check_, outer) {}

    quic::tls::SessionEvents& tap() { return tap_; }
    void set_inner(std::unique_ptr<quic::tls::Session> inner) { inner_ = std::move(inner); }

    support::Expected<void, quic::TransportError> start() override { return inner_->start(); }

    support::Expected<void, quic::TransportError> on_handshake_data(
        quic::tls::Level level, std::span<const std::uint8_t> data) override {
        // The first failure is final: the check itself lets data through once it is done, so
        // without this, later bytes would reach the inner session.
        if (failed_) return unexpected(*failed_);
        // The check goes first for two reasons: a refused message never reaches the inner session,
        // and replies the inner session sends while handling the data enter the transcript after
        // the message they answer.
        if (auto r = check_.on_received(level, data); !r) {
            failed_ = quic::TransportError{quic::wire::error::crypto_error(alert_of(r.error())),
                                           quic::wire::frame_type::crypto, std::string(message(r.error()))};
            return unexpected(*failed_);
        }
        return inner_->on_handshake_data(level, data);
    }

    bool is_handshake_complete() const override { return inner_->is_handshake_complete(); }
    std::span<const std::uint8_t> alpn() const override { return inner_->alpn(); }
    std::string_view server_name() const override { return inner_->server_name(); }
    const quic::tls::PeerIdentity& peer_identity() const override { return inner_->peer_identity(); }

private:
    // Sees what we send before passing it on.
    class Tap final : public quic::tls::SessionEvents {
    public:
        Tap(CertificateVerifyCheck& check, quic::tls::SessionEvents& outer) : check_(check), outer_(outer) {}
        void on_handshake_data(quic::tls::Level level, std::span<const std::uint8_t> data) override {
            check_.on_sent(level, data);
            outer_.on_handshake_data(level, data);
        }
        void on_secret(quic::tls::Level level, quic::crypto::Direction dir, quic::crypto::CipherSuite suite,
                       std::span<const std::uint8_t> secret) override {
            outer_.on_secret(level, dir, suite, secret);
        }
        support::Expected<void, quic::TransportError> on_peer_transport_parameters(
            std::span<const std::uint8_t> data) override {
            return outer_.on_peer_transport_parameters(data);
        }

    private:
        CertificateVerifyCheck& check_;
        quic::tls::SessionEvents& outer_;
    };

    // Declared before tap_, which keeps a reference to it.
    CertificateVerifyCheck check_;
    Tap tap_;
    std::unique_ptr<quic::tls::Session> inner_;  // last: it goes before the tap it reports to
    std::optional<quic::TransportError> failed_;
};

class CheckedCryptoConfig final : public quic::tls::CryptoConfig {
public:
    explicit CheckedCryptoConfig(std::shared_ptr<const quic::tls::GnutlsConfig> inner)
        : inner_(std::move(inner)) {}

    quic::Side side() const override { return inner_->side(); }

    support::Expected<std::unique_ptr<quic::tls::Session>, quic::TransportError> new_session(
        std::string_view server_name, std::vector<std::uint8_t> local_transport_parameters,
        quic::tls::SessionEvents& events) const override {
        // The inner session needs its event receiver when it is created, so the wrapper with the
        // tap is built first and the inner session put in afterwards. If creation fails, the
        // wrapper is simply dropped.
        auto session = std::make_unique<CheckedSession>(inner_->side(), events);
        auto inner = inner_->new_session(server_name, std::move(local_transport_parameters), session->tap());
        if (!inner) return unexpected(inner.error());
        session->set_inner(std::move(*inner));
        return std::unique_ptr<quic::tls::Session>(std::move(session));
    }

private:
    std::shared_ptr<const quic::tls::GnutlsConfig> inner_;
};

}  // namespace

std::shared_ptr<const quic::tls::CryptoConfig> with_certificate_verify_check(
    std::shared_ptr<const quic::tls::GnutlsConfig> config) {
    return std::make_shared<const CheckedCryptoConfig>(std::move(config));
}

}  // namespace taln::tls
