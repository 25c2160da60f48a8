/*
 * Routes incoming datagrams to connections by connection ID and decides what happens to those that
 * no connection owns. on_datagram yields a route, a ready response, a drop or a new attempt, which
 * the caller settles with accept, refuse, retry or ignore. Until then the attempt has an entry in
 * waiting_ that collects further datagrams for the same ID. Connections report their IDs and reset
 * tokens as events, and handle_event keeps the routing tables and the per-handle lists in step.
 * Tokens and stateless resets let the endpoint recognise or answer a peer without keeping state
 * for it.
 */
#include "quic/endpoint/endpoint.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "quic/crypto/secrets.hpp"
#include "quic/wire/codepoints.hpp"
#include "quic/wire/packet.hpp"

namespace quic::endpoint {

using support::unexpected;

namespace {
constexpr std::size_t min_client_dcid_len = 8;  // RFC 9000 §7.2
// The list sent in Version Negotiation. on_datagram compares with version_1 directly, so an entry
// added here is advertised but not thereby accepted.
constexpr std::uint32_t supported_versions[] = {wire::version_1};
constexpr std::size_t max_server_name_len = 253;

// Stateless resets: the shortest a peer can recognise (RFC 9000 §10.3), and a size that passes for a
// short 1-RTT packet. A reset is always shorter than the datagram it answers, so two endpoints
// cannot keep resetting each other.
constexpr std::size_t min_stateless_reset = 21;
constexpr std::size_t stateless_reset_size = 42;

// These values are the first plaintext byte of a sealed token. Changing them would make tokens
// already handed out fail or be read as the other kind.
enum TokenKind : std::uint8_t { token_retry = 0, token_new = 1 };

// Tokens store this value, so the clock that issues a token and the one that checks it must share
// an epoch.
std::uint64_t millis(Instant t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Most significant byte first, the order in which check_token folds the bytes back together.
void put_u64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_cid(std::vector<std::uint8_t>& b, const wire::ConnectionId& c) {
    b.push_back(static_cast<std::uint8_t>(c.size()));
    b.insert(b.end(), c.span().begin(), c.span().end());
}

bool get_cid(wire::Reader& r, wire::ConnectionId& out) {
    std::uint8_t len = 0;
    std::span<const std::uint8_t> bytes;
    // The length is checked before any bytes are taken, and `out` stays untouched on failure.
    if (!r.u8(len) || len > wire::max_cid_len || !r.bytes(len, bytes)) return false;
    out = wire::ConnectionId(bytes);
    return true;
}
}  // namespace

std::size_t Endpoint::TokenHash::operator()(const wire::ResetToken& t) const noexcept {
    std::size_t h;
    std::memcpy(&h, t.data(), sizeof h);  // the token is a MAC output: its bytes are already uniform
    return h;
}

Endpoint::Endpoint(EndpointConfig config, std::shared_ptr<const ServerConfig> server)
    : config_(std::move(config)), server_(std::move(server)) {
    if (!config_.random) config_.random = std::make_shared<crypto::SystemRandom>();
    // Short headers do not carry the length of their connection ID, so parsing relies on this one
    // value. It must not change while the endpoint is in use.
    config_.cid_len = std::clamp<std::size_t>(config_.cid_len, 4, wire::max_cid_len);
}

Endpoint::~Endpoint() = default;

// Draws random IDs until one has no route. It does not register the result, so the ID receives
// datagrams only once something adds it to routes_.
wire::ConnectionId Endpoint::new_cid() {
    std::uint8_t b[wire::max_cid_len];
    for (;;) {
        config_.random->fill({b, config_.cid_len});
        wire::ConnectionId cid({b, config_.cid_len});
        if (!routes_.contains(cid)) return cid;
    }
}

// With a reset key the token depends only on the key and the ID, so stateless_reset can compute it
// again when the connection is gone. Without a key it is random and cannot be reproduced.
wire::ResetToken Endpoint::reset_token(const wire::ConnectionId& cid) {
    wire::ResetToken t{};
    if (config_.reset_key) {
        std::vector<std::uint8_t> sig(config_.reset_key->signature_len());
        config_.reset_key->sign(cid.span(), sig);
        // A signature longer than the token is cut off; a shorter one leaves zeros at the end.
        std::copy_n(sig.begin(), std::min(sig.size(), t.size()), t.begin());
    } else {
        config_.random->fill(t);
    }
    return t;
}

void Endpoint::handle_event(ConnHandle handle, const conn::EndpointEvent& event) {
    switch (event.kind) {
        case conn::EndpointEvent::Kind::new_cid:
            // The route and the per-handle list are updated together, since the drained case finds
            // the routes to remove through that list.
            routes_[event.cid] = handle;
            cids_of_[handle].push_back(event.cid);
            break;
        case conn::EndpointEvent::Kind::retire_cid: {
            routes_.erase(event.cid);
            auto& v = cids_of_[handle];
            v.erase(std::remove(v.begin(), v.end(), event.cid), v.end());
            break;
        }
        case conn::EndpointEvent::Kind::peer_reset_token:
            // The first connection to register a token keeps it. A duplicate is not added to the
            // second handle's list, so draining that handle cannot remove the first one's entry.
            if (peer_resets_.emplace(event.token, handle).second) resets_of_[handle].push_back(event.token);
            break;
        case conn::EndpointEvent::Kind::drained: {
            if (auto rt = resets_of_.find(handle); rt != resets_of_.end()) {
                for (const auto& t : rt->second) {
                    auto r = peer_resets_.find(t);
                    if (r != peer_resets_.end() && r->second == handle) peer_resets_.erase(r);
                }
                resets_of_.erase(rt);
            }
            auto it = cids_of_.find(handle);
            if (it == cids_of_.end()) break;
            for (const auto& cid : it->second) {
                auto r = routes_.find(cid);
                // An ID may have been given to another handle since, because new_cid events
                // overwrite routes. Only routes that still point at this handle are erased.
                if (r != routes_.end() && r->second == handle) routes_.erase(r);
            }
            cids_of_.erase(it);
            break;
        }
    }
}

// Must run after calls that can make a connection queue events; until then routes_ does not know
// its new IDs.
void Endpoint::drain_events(ConnHandle h, conn::Connection& c) {
    while (auto e = c.poll_endpoint_event()) handle_event(h, *e);
}

// The order of the checks matters: an established route wins, then an undecided attempt, and only
// then is the datagram treated as a reset or a new client. A Respond result describes bytes
// already written to `response`.
DatagramEvent Endpoint::on_datagram(Instant now, const conn::RecvMeta& meta, std::span<std::uint8_t> datagram,
                                    conn::TxBuffer& response) {
    auto inv = wire::parse_invariant_header(datagram, config_.cid_len);
    if (!inv) return Dropped{};
    // The invariant header can carry longer IDs than a ConnectionId holds. Such a datagram skips
    // the lookups but can still be answered with Version Negotiation.
    if (inv->dcid.size() <= wire::max_cid_len) {
        const wire::ConnectionId dcid(inv->dcid);
        auto it = routes_.find(dcid);
        if (it != routes_.end()) return Routed{it->second};
        if (auto w = waiting_.find(dcid); w != waiting_.end()) {
            // A repeat of an attempt that awaits its verdict is no attempt of its own.
            Waiting& waiting = w->second;
            // Limits the memory one undecided attempt can hold. Datagrams over the limit are
            // dropped while the attempt stays open. The first datagram is not in this sum, as it
            // travels in the Incoming.
            if (waiting.bytes + datagram.size() <= max_waiting_bytes_per_attempt) {
                waiting.bytes += datagram.size();
                waiting.datagrams.emplace_back(meta, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
            }
            return Dropped{};
        }
    }
    if (!inv->is_long) {
        // A datagram ending in a peer's reset token goes to that connection, which checks it.
        if (datagram.size() >= min_stateless_reset && !peer_resets_.empty()) {
            wire::ResetToken tail;
            // The token is the last 16 bytes; the minimum length of 21 tested above keeps this
            // copy inside the datagram.
            std::copy_n(datagram.end() - static_cast<std::ptrdiff_t>(tail.size()), tail.size(), tail.begin());
            if (auto it = peer_resets_.find(tail); it != peer_resets_.end()) return Routed{it->second};
        }
        if (auto t = stateless_reset(meta, inv->dcid, datagram.size(), response)) return Respond{*t};
        return Dropped{};
    }
    // Only long headers get this far, and without a server configuration there is nothing to
    // start.
    if (!server_) return Dropped{};
    // Only a datagram big enough to be a client Initial may start anything, VN included.
    if (datagram.size() < wire::min_initial_datagram) return Dropped{};
    if (inv->version != wire::version_1) {
        // Version Negotiation is never answered with Version Negotiation, or two endpoints could
        // go on replying to each other.
        if (inv->version == wire::version_negotiation) return Dropped{};
        std::uint8_t random_bits = 0;
        config_.random->fill({&random_bits, 1});
        const std::size_t n = wire::write_version_negotiation(response.space(), inv->dcid, inv->scid,
                                                              supported_versions, random_bits);
        if (n == 0) return Dropped{};
        conn::Transmit t;
        t.destination = meta.remote;
        t.source_ip = meta.local_ip;
        t.size = n;
        return Respond{t};
    }
    auto hdr = wire::parse_header(datagram, config_.cid_len);
    if (!hdr || hdr->type != wire::PacketType::initial || hdr->dcid.size() < min_client_dcid_len)
        return Dropped{};
    Incoming in;
    in.meta = meta;
    // Copied because the caller owns the datagram buffer and the verdict may come after it is
    // reused.
    in.datagram.assign(datagram.begin(), datagram.end());
    in.dcid = hdr->dcid;
    in.scid = hdr->scid;
    in.received = now;
    // A bad token does not end the attempt: check_token just leaves it unvalidated.
    if (!hdr->token.empty()) check_token(now, hdr->token, in);
    // Registered before the attempt is handed out, so that repeats are held above instead of
    // becoming attempts. The entry stays until the caller settles the attempt.
    waiting_.try_emplace(in.dcid);
    return NewIncoming{std::move(in)};
}

support::Expected<NewConnection, ConnectError> Endpoint::connect(Instant now, const ClientConfig& config,
                                                                 const wire::SocketAddrV6& remote,
                                                                 std::string_view server_name) {
    if (remote.port == 0 || remote.is_unspecified())
        return unexpected(ConnectError{ConnectError::Kind::invalid_remote_address, remote.to_string()});
    // An embedded NUL is refused because a C string interface would take the name as ending there.
    if (server_name.empty() || server_name.size() > max_server_name_len ||
        server_name.find('\0') != std::string_view::npos)
        return unexpected(ConnectError{ConnectError::Kind::invalid_server_name, std::string(server_name)});
    if (!config.crypto || config.crypto->side() != Side::client)
        return unexpected(
            ConnectError{ConnectError::Kind::wrong_side, "a client crypto configuration is required"});
    conn::ConnectionConfig cc;
    cc.crypto = config.crypto;
    cc.settings = config.settings;
    cc.remote = remote;
    cc.server_name = std::string(server_name);
    cc.stable_id = next_stable_id_++;
    // This and `cids` are bare pointers that own nothing, so the endpoint must outlive the
    // connection's use of them.
    cc.random = config_.random.get();
    cc.cids = this;
    cc.token_store = config.token_store;
    if (config.token_store) {
        if (auto t = config.token_store->take(server_name)) cc.initial_token = std::move(*t);
    }
    auto c = conn::Connection::connect(now, std::move(cc));
    if (!c) return unexpected(ConnectError{ConnectError::Kind::tls, c.error().reason});
    // A handle is spent only on success, while the stable id above is used up even when connecting
    // fails.
    const ConnHandle h = next_handle_++;
    // Applies the events queued during setup before the caller can send anything, so that replies
    // find their route.
    drain_events(h, **c);
    return NewConnection{h, std::move(*c)};
}

support::Expected<NewConnection, AcceptError> Endpoint::accept(Instant now, Incoming incoming) {
    Waiting waiting;
    // The entry is removed before anything can fail, so a failed accept also ends the attempt, and
    // a later datagram with this DCID starts a new one.
    if (auto w = waiting_.find(incoming.dcid); w != waiting_.end()) {
        waiting = std::move(w->second);
        waiting_.erase(w);
    }
    if (!server_)
        return unexpected(AcceptError{AcceptError::Kind::no_server_config, "endpoint does not accept"});
    conn::ConnectionConfig cc;
    cc.crypto = server_->crypto;
    cc.settings = server_->settings;
    cc.remote = incoming.meta.remote;
    cc.local_ip = incoming.meta.local_ip;
    cc.stable_id = next_stable_id_++;
    cc.random = config_.random.get();
    cc.cids = this;
    cc.address_validated = incoming.validated;
    // Set by check_token only for a valid Retry token, which holds the DCID the client used before
    // the Retry.
    cc.original_dcid_before_retry = incoming.original_dcid;
    // A token for a later connection from the same address. If sealing fails it is empty and the
    // accept goes on.
    if (server_->token_key)
        cc.new_token = make_token(now, token_new, incoming.meta.remote, wire::ConnectionId{}, nullptr);
    const wire::ConnectionId local = new_cid();
    auto c = conn::Connection::accept(now, std::move(cc), incoming.dcid, incoming.scid, local);
    if (!c) return unexpected(AcceptError{AcceptError::Kind::tls, c.error().reason});
    const ConnHandle h = next_handle_++;
    // The client keeps using its own DCID until our first Initial reaches it.
    routes_[incoming.dcid] = h;
    // Listed under the handle as well, so that the drained event removes this route with the
    // others.
    cids_of_[h].push_back(incoming.dcid);
    drain_events(h, **c);
    (*c)->on_datagram(now, incoming.meta, incoming.datagram);
    // Held datagrams are replayed in arrival order after the first one. Processing them can queue
    // more events, hence the second drain.
    for (auto& [meta, datagram] : waiting.datagrams) (*c)->on_datagram(now, meta, datagram);
    drain_events(h, **c);
    return NewConnection{h, std::move(*c)};
}

}  // namespace quic::endpoint

namespace quic::endpoint {

std::optional<conn::Transmit> Endpoint::stateless_reset(const conn::RecvMeta& meta,
                                                        std::span<const std::uint8_t> dcid, std::size_t received,
                                                        conn::TxBuffer& out) {
    // Without the reset key our tokens were random: no reset can be recognised by the peer.
    if (!config_.reset_key || dcid.size() != config_.cid_len) return std::nullopt;
    // Keeps the reset at least one byte shorter than what was received: 100 bytes get 42, 30 get
    // 29 and 22 get 21. For zero the subtraction wraps, but the next line rejects that.
    const std::size_t size = std::min(stateless_reset_size, received - 1);
    if (received <= min_stateless_reset || size < min_stateless_reset) return std::nullopt;
    // The response buffer must have room for `size` bytes, at most 42.
    auto buf = out.space().first(size);
    // All but the last 16 bytes are random, so the packet resembles an encrypted one; the token
    // fills the rest.
    config_.random->fill(buf.first(size - 16));
    buf[0] = static_cast<std::uint8_t>((buf[0] & 0x3f) | wire::fixed_bit);  // looks like a short header
    // The ID the peer sent to is the one its token was derived from, so the same key gives the
    // token it already knows.
    const wire::ResetToken token = reset_token(wire::ConnectionId(dcid));
    std::copy(token.begin(), token.end(), buf.end() - 16);
    conn::Transmit t;
    t.destination = meta.remote;
    t.source_ip = meta.local_ip;
    t.size = size;
    return t;
}

// Builds the nonce followed by the sealed fields: kind, issue time, address, the port for a Retry,
// the original DCID, then the Retry SCID if given. check_token reads them in this order, so the
// two must change together. With 8-byte IDs a Retry token has 1 + 8 + 16 + 2 + 9 + 9 = 45
// plaintext bytes. Callers must have checked that the token key exists.
std::vector<std::uint8_t> Endpoint::make_token(Instant now, std::uint8_t kind, const wire::SocketAddrV6& client,
                                               const wire::ConnectionId& original_dcid,
                                               const wire::ConnectionId* retry_scid) {
    std::vector<std::uint8_t> plain;
    plain.reserve(1 + 8 + 16 + 2 + 2 * (1 + wire::max_cid_len));
    plain.push_back(kind);
    put_u64(plain, millis(now));
    plain.insert(plain.end(), client.ip.begin(), client.ip.end());
    // A Retry is answered at once, so the port should still match. A token kept for a later
    // connection may come back from another port.
    if (kind == token_retry) {
        plain.push_back(static_cast<std::uint8_t>(client.port >> 8));
        plain.push_back(static_cast<std::uint8_t>(client.port));
    }
    put_cid(plain, original_dcid);
    if (retry_scid) put_cid(plain, *retry_scid);
    // Drawn afresh for each token and sent in the clear, since `open` needs it again.
    std::array<std::uint8_t, crypto::token_nonce_len> nonce;
    config_.random->fill(nonce);
    // An empty result means failure; retry tests for it before sending.
    if (!server_->token_key->seal(nonce, plain)) return {};
    std::vector<std::uint8_t> token(nonce.begin(), nonce.end());
    token.insert(token.end(), plain.begin(), plain.end());
    return token;
}

// Each early return leaves the attempt unvalidated instead of reporting an error, so the caller
// can still accept it or send a Retry.
void Endpoint::check_token(Instant now, std::span<const std::uint8_t> token, Incoming& in) const {
    if (!server_ || !server_->token_key || token.size() <= crypto::token_nonce_len) return;
    std::array<std::uint8_t, crypto::token_nonce_len> nonce;
    std::copy_n(token.begin(), nonce.size(), nonce.begin());
    std::vector<std::uint8_t> sealed(token.begin() + crypto::token_nonce_len, token.end());
    auto plain = server_->token_key->open(nonce, sealed);
    if (!plain) return;  // not ours, or tampered with: the client is simply not validated
    wire::Reader r(*plain);
    std::uint8_t kind = 0;
    std::span<const std::uint8_t> ms_bytes, ip;
    if (!r.u8(kind) || !r.bytes(8, ms_bytes) || !r.bytes(16, ip)) return;
    std::uint64_t issued = 0;
    // Undoes put_u64: final bytes 01 2c after six zeros give 300.
    for (auto b : ms_bytes) issued = (issued << 8) | b;
    const std::uint64_t at = millis(now);
    const Duration lifetime = kind == token_retry ? retry_token_lifetime : new_token_lifetime;
    const auto lifetime_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count());
    // The first test rejects issue times in the future and keeps the unsigned subtraction from
    // wrapping: issued 5000 at time 4000 stops there. An age equal to the lifetime still passes.
    if (issued > at || at - issued > lifetime_ms) return;
    // The address inside the token must be the one this datagram came from, which is what makes
    // the token show that the client receives there.
    if (!std::equal(ip.begin(), ip.end(), in.meta.remote.ip.begin())) return;
    wire::ConnectionId odcid, retry_scid;
    if (kind == token_retry) {
        std::uint16_t port = 0;
        // Leftover bytes are refused too, so only the exact layout from make_token passes.
        if (!r.u16(port) || port != in.meta.remote.port || !get_cid(r, odcid) || !get_cid(r, retry_scid) ||
            !r.empty())
            return;
        // The client must come back to the SCID of our Retry.
        if (!(retry_scid == in.dcid) || odcid.size() < min_client_dcid_len) return;
        in.original_dcid = odcid;
    } else if (kind == token_new) {
        // The DCID is read only to step over the field and reach the test for leftover bytes.
        if (!get_cid(r, odcid) || !r.empty()) return;
    } else {
        return;
    }
    in.validated = true;
}

// Sends nothing and discards the datagrams held for the attempt. If the client repeats its
// Initial, a new attempt begins.
void Endpoint::ignore(Incoming incoming) { waiting_.erase(incoming.dcid); }

std::optional<conn::Transmit> Endpoint::refuse(Instant, Incoming incoming, conn::TxBuffer& out) {
    waiting_.erase(incoming.dcid);
    // One Initial under the keys of the client's DCID, carrying CONNECTION_CLOSE(CONNECTION_REFUSED).
    crypto::InitialSecrets secrets;
    // Both ends can derive these keys from the DCID, so the refusal needs no connection state. The
    // server secret is used because the client opens our packets with it.
    if (!crypto::derive_initial_secrets(incoming.dcid, secrets)) return std::nullopt;
    auto keys = crypto::make_directional_keys(crypto::initial_suite, secrets.server.span(), crypto::Direction::seal);
    if (!keys) return std::nullopt;
    // Needed only to fill the header. It is not routed, so later packets to it find no connection.
    const wire::ConnectionId scid = new_cid();
    constexpr std::size_t pn_len = 1;
    wire::Writer w(out.space());
    // The Length field cannot be known yet; its offset is kept and the value patched in once the
    // frame is encoded.
    const auto layout = wire::write_long_header(w, wire::PacketType::initial, wire::version_1, incoming.scid, scid,
                                                {}, 0, pn_len);
    const std::size_t header_len = w.written();
    // The frame leaves enough bytes after the packet number for the header-protection sample.
    wire::encode_frame(w, wire::ConnectionClose{false, wire::error::connection_refused, 0, {}});
    if (!w.ok()) return std::nullopt;
    const std::size_t payload_len = w.written() - header_len;
    const std::size_t total = header_len + payload_len + crypto::aead_tag_len;
    if (total > out.space().size()) return std::nullopt;
    // Length counts the packet number, payload and tag: a 20-byte payload gives 1 + 20 + 16 = 37.
    // It must be final before sealing, because the header is authenticated.
    wire::patch_varint2(out.space().data() + layout.length_offset, pn_len + payload_len + crypto::aead_tag_len);
    auto bytes = out.space();
    // The tag goes right behind the payload, which also lets seal use its one-call path. Header
    // protection follows because it samples the ciphertext, and with a 1-byte packet number it
    // needs a payload of at least 3 bytes.
    if (!keys.packet->seal(0, 0, bytes.first(header_len), bytes.subspan(header_len, payload_len),
                           bytes.data() + header_len + payload_len) ||
        !crypto::protect_header(*keys.header, bytes.first(total), layout.pn_offset, pn_len))
        return std::nullopt;
    conn::Transmit t;
    t.destination = incoming.meta.remote;
    t.source_ip = incoming.meta.local_ip;
    t.size = total;
    return t;
}

// Answers with a Retry and forgets the attempt; what matters later is inside the token. Each error
// hands `incoming` back with its waiting entry intact, so the caller can still settle it another
// way.
support::Expected<conn::Transmit, RetryError> Endpoint::retry(Instant now, Incoming incoming,
                                                              conn::TxBuffer& out) {
    if (incoming.validated)
        return unexpected(RetryError{RetryError::Kind::already_validated, std::move(incoming)});
    if (!server_ || !server_->token_key)
        return unexpected(RetryError{RetryError::Kind::no_token_key, std::move(incoming)});
    // The client's next Initial must use this as its DCID. It is sealed into the token, where
    // check_token compares the two, and is not routed, so that Initial arrives as a new attempt.
    const wire::ConnectionId scid = new_cid();
    auto token = make_token(now, token_retry, incoming.meta.remote, incoming.dcid, &scid);
    std::uint8_t random_bits = 0;
    config_.random->fill({&random_bits, 1});
    wire::Writer w(out.space());
    wire::write_retry_without_tag(w, wire::version_1, incoming.scid, scid, token, random_bits);
    // Room for the tag is checked here because retry_integrity_tag writes straight after the
    // packet without knowing the buffer's size.
    if (token.empty() || !w.ok() || w.remaining() < wire::retry_tag_len)
        return unexpected(RetryError{RetryError::Kind::no_token_key, std::move(incoming)});
    const std::size_t n = w.written();
    // The tag covers the DCID the client chose, which is not in the Retry itself, so the client
    // can tell that the Retry answers its own Initial.
    if (!crypto::retry_integrity_tag(incoming.dcid, out.space().first(n), out.space().data() + n))
        return unexpected(RetryError{RetryError::Kind::no_token_key, std::move(incoming)});
    // Erased only now that nothing can fail any more.
    waiting_.erase(incoming.dcid);
    conn::Transmit t;
    t.destination = incoming.meta.remote;
    t.source_ip = incoming.meta.local_ip;
    t.size = n + wire::retry_tag_len;
    return t;
}

}  // namespace quic::endpoint
