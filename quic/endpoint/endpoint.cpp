#include "quic/endpoint/endpoint.hpp"

#include <algorithm>

#include "quic/wire/codepoints.hpp"
#include "quic/wire/packet.hpp"

namespace quic::endpoint {

using support::unexpected;

namespace {
constexpr std::size_t min_client_dcid_len = 8;  // RFC 9000 §7.2
constexpr std::uint32_t supported_versions[] = {wire::version_1};
constexpr std::size_t max_server_name_len = 253;
}  // namespace

Endpoint::Endpoint(EndpointConfig config, std::shared_ptr<const ServerConfig> server)
    : config_(std::move(config)), server_(std::move(server)) {
    if (!config_.random) config_.random = std::make_shared<crypto::SystemRandom>();
    config_.cid_len = std::clamp<std::size_t>(config_.cid_len, 4, wire::max_cid_len);
}

Endpoint::~Endpoint() = default;

wire::ConnectionId Endpoint::new_cid() {
    std::uint8_t b[wire::max_cid_len];
    for (;;) {
        config_.random->fill({b, config_.cid_len});
        wire::ConnectionId cid({b, config_.cid_len});
        if (!routes_.contains(cid)) return cid;
    }
}

wire::ResetToken Endpoint::reset_token(const wire::ConnectionId& cid) {
    wire::ResetToken t{};
    if (config_.reset_key) {
        std::vector<std::uint8_t> sig(config_.reset_key->signature_len());
        config_.reset_key->sign(cid.span(), sig);
        std::copy_n(sig.begin(), std::min(sig.size(), t.size()), t.begin());
    } else {
        config_.random->fill(t);
    }
    return t;
}

void Endpoint::handle_event(ConnHandle handle, const conn::EndpointEvent& event) {
    switch (event.kind) {
        case conn::EndpointEvent::Kind::new_cid:
            routes_[event.cid] = handle;
            cids_of_[handle].push_back(event.cid);
            break;
        case conn::EndpointEvent::Kind::retire_cid: {
            routes_.erase(event.cid);
            auto& v = cids_of_[handle];
            v.erase(std::remove(v.begin(), v.end(), event.cid), v.end());
            break;
        }
        case conn::EndpointEvent::Kind::drained: {
            auto it = cids_of_.find(handle);
            if (it == cids_of_.end()) break;
            for (const auto& cid : it->second) {
                auto r = routes_.find(cid);
                if (r != routes_.end() && r->second == handle) routes_.erase(r);
            }
            cids_of_.erase(it);
            break;
        }
    }
}

void Endpoint::drain_events(ConnHandle h, conn::Connection& c) {
    while (auto e = c.poll_endpoint_event()) handle_event(h, *e);
}

DatagramEvent Endpoint::on_datagram(Instant now, const conn::RecvMeta& meta, std::span<std::uint8_t> datagram,
                                    conn::TxBuffer& response) {
    auto inv = wire::parse_invariant_header(datagram, config_.cid_len);
    if (!inv) return Dropped{};
    if (inv->dcid.size() <= wire::max_cid_len) {
        auto it = routes_.find(wire::ConnectionId(inv->dcid));
        if (it != routes_.end()) return Routed{it->second};
    }
    if (!inv->is_long || !server_) return Dropped{};
    // Only a datagram big enough to be a client Initial may start anything, VN included.
    if (datagram.size() < wire::min_initial_datagram) return Dropped{};
    if (inv->version != wire::version_1) {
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
    in.datagram.assign(datagram.begin(), datagram.end());
    in.dcid = hdr->dcid;
    in.scid = hdr->scid;
    in.received = now;
    return NewIncoming{std::move(in)};
}

support::Expected<NewConnection, ConnectError> Endpoint::connect(Instant now, const ClientConfig& config,
                                                                 const wire::SocketAddrV6& remote,
                                                                 std::string_view server_name) {
    if (remote.port == 0 || remote.is_unspecified())
        return unexpected(ConnectError{ConnectError::Kind::invalid_remote_address, remote.to_string()});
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
    cc.random = config_.random.get();
    cc.cids = this;
    auto c = conn::Connection::connect(now, std::move(cc));
    if (!c) return unexpected(ConnectError{ConnectError::Kind::tls, c.error().reason});
    const ConnHandle h = next_handle_++;
    drain_events(h, **c);
    return NewConnection{h, std::move(*c)};
}

support::Expected<NewConnection, AcceptError> Endpoint::accept(Instant now, Incoming incoming) {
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
    const wire::ConnectionId local = new_cid();
    auto c = conn::Connection::accept(now, std::move(cc), incoming.dcid, incoming.scid, local);
    if (!c) return unexpected(AcceptError{AcceptError::Kind::tls, c.error().reason});
    const ConnHandle h = next_handle_++;
    // The client keeps using its own DCID until our first Initial reaches it.
    routes_[incoming.dcid] = h;
    cids_of_[h].push_back(incoming.dcid);
    drain_events(h, **c);
    (*c)->on_datagram(now, incoming.meta, incoming.datagram);
    drain_events(h, **c);
    return NewConnection{h, std::move(*c)};
}

}  // namespace quic::endpoint
