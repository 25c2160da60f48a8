// The endpoint's sans-I/O core: routes datagrams to connections by connection ID, answers what no
// connection owns (Version Negotiation), hands out new server connections and creates client ones.
// Connections are owned by the caller; the endpoint must outlive them (it issues their CIDs).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quic/conn/connection.hpp"
#include "quic/crypto/keys.hpp"
#include "quic/tls/session.hpp"
#include "quic/wire/connection_id.hpp"

namespace quic::endpoint {

using ConnHandle = std::uint64_t;

struct EndpointConfig {
    std::size_t cid_len = 8;
    // Stateless-reset tokens are derived from this key; without one they are random.
    std::shared_ptr<const crypto::HmacKey> reset_key;
    // Randomness for CIDs; the system generator when null. Simulations pass a seeded one.
    std::shared_ptr<crypto::RandomSource> random;
};

struct ServerConfig {
    std::shared_ptr<const tls::CryptoConfig> crypto;
    conn::TransportSettings settings;
};

struct ClientConfig {
    std::shared_ptr<const tls::CryptoConfig> crypto;
    conn::TransportSettings settings;
};

// A client's first Initial that no connection owns yet.
struct Incoming {
    conn::RecvMeta meta;
    std::vector<std::uint8_t> datagram;
    wire::ConnectionId dcid;
    wire::ConnectionId scid;
    Instant received{};
};

struct Routed {
    ConnHandle handle = 0;
};
struct NewIncoming {
    Incoming incoming;
};
struct Respond {
    conn::Transmit transmit;  // contents at the start of the caller's TxBuffer
};
struct Dropped {};
using DatagramEvent = std::variant<Routed, NewIncoming, Respond, Dropped>;

struct ConnectError {
    enum class Kind : std::uint8_t { invalid_remote_address, invalid_server_name, wrong_side, tls };
    Kind kind;
    std::string message;
};

struct AcceptError {
    enum class Kind : std::uint8_t { no_server_config, tls };
    Kind kind;
    std::string message;
};

struct NewConnection {
    ConnHandle handle = 0;
    std::unique_ptr<conn::Connection> connection;
};

class Endpoint final : private conn::CidSource {
public:
    explicit Endpoint(EndpointConfig config, std::shared_ptr<const ServerConfig> server = nullptr);
    ~Endpoint() override;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // `response` receives the bytes of a Respond.
    DatagramEvent on_datagram(Instant now, const conn::RecvMeta& meta, std::span<std::uint8_t> datagram,
                              conn::TxBuffer& response);
    support::Expected<NewConnection, ConnectError> connect(Instant now, const ClientConfig& config,
                                                           const wire::SocketAddrV6& remote,
                                                           std::string_view server_name);
    // Creates the server connection and gives it the Initial that started it.
    support::Expected<NewConnection, AcceptError> accept(Instant now, Incoming incoming);
    // Keeps the routing table in step with a connection's CIDs; call for every poll_endpoint_event.
    void handle_event(ConnHandle handle, const conn::EndpointEvent& event);

    void set_server_config(std::shared_ptr<const ServerConfig> server) { server_ = std::move(server); }
    std::size_t route_count() const { return routes_.size(); }

private:
    wire::ConnectionId new_cid() override;
    wire::ResetToken reset_token(const wire::ConnectionId& cid) override;
    void drain_events(ConnHandle h, conn::Connection& c);

    EndpointConfig config_;
    std::shared_ptr<const ServerConfig> server_;
    std::unordered_map<wire::ConnectionId, ConnHandle, wire::ConnectionIdHash> routes_;
    std::unordered_map<ConnHandle, std::vector<wire::ConnectionId>> cids_of_;
    ConnHandle next_handle_ = 1;
    std::uint64_t next_stable_id_ = 0;
};

}  // namespace quic::endpoint
