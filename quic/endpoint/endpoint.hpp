// The endpoint's sans-I/O core: routes datagrams to connections by connection ID, answers what no
// connection owns (Version Negotiation, stateless reset), hands out new server connections after the
// application's verdict on each attempt (accept, refuse, retry, ignore) and creates client ones.
// Connections are owned by the caller; the endpoint must outlive them (it issues their CIDs).
//
// Address-validation tokens are sealed with the server's TokenKey under a random 12-byte nonce:
//   token = nonce ‖ seal(kind, issued (ms), client IP [, port], original DCID [, Retry SCID])
// Retry tokens (kind 0) bind the client's port too and are valid for 15 s; NEW_TOKEN tokens (kind 1)
// bind the IP only and are valid for 14 days. The key is new at every bind, so no token outlives it.
#pragma once

#include <chrono>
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

inline constexpr Duration retry_token_lifetime = std::chrono::seconds(15);
inline constexpr Duration new_token_lifetime = std::chrono::hours(14 * 24);
// Later datagrams to an attempt's DCID while it waits for its verdict (the client repeating its
// Initial, or 0-RTT) wait with it, up to this many bytes; the rest are dropped.
inline constexpr std::size_t max_waiting_bytes_per_attempt = 16 * 1024;

struct ServerConfig {
    std::shared_ptr<const tls::CryptoConfig> crypto;
    conn::TransportSettings settings;
    // Seals Retry and NEW_TOKEN tokens; without it the server sends neither and validates no token.
    std::shared_ptr<const crypto::TokenKey> token_key;
};

struct ClientConfig {
    std::shared_ptr<const tls::CryptoConfig> crypto;
    conn::TransportSettings settings;
    // Tokens from NEW_TOKEN, by server name, spent one per later connection to that server.
    std::shared_ptr<conn::TokenStore> token_store;
};

// A client's first Initial that no connection owns yet, waiting for the application's verdict.
struct Incoming {
    conn::RecvMeta meta;
    std::vector<std::uint8_t> datagram;
    wire::ConnectionId dcid;
    wire::ConnectionId scid;
    Instant received{};
    // The Initial carried a valid token of ours, so the client owns its address.
    bool validated = false;
    // From a Retry token: the DCID of the client's first Initial (`dcid` is then our Retry SCID).
    std::optional<wire::ConnectionId> original_dcid;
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

// retry() hands the attempt back when a Retry cannot help: the address is already validated, or no
// token key is configured.
struct RetryError {
    enum class Kind : std::uint8_t { already_validated, no_token_key };
    Kind kind;
    Incoming incoming;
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
    // Verdicts on an Incoming; each takes it, and every attempt gets one. Until then, datagrams to its
    // DCID wait with it instead of starting attempts of their own.
    // accept: creates the server connection and gives it the Initial that started it, then whatever
    // waited.
    support::Expected<NewConnection, AcceptError> accept(Instant now, Incoming incoming);
    // refuse: an Initial with CONNECTION_CLOSE(CONNECTION_REFUSED), written to `out`.
    std::optional<conn::Transmit> refuse(Instant now, Incoming incoming, conn::TxBuffer& out);
    // retry: a Retry with a fresh token, written to `out`; the client comes back with a new Initial.
    support::Expected<conn::Transmit, RetryError> retry(Instant now, Incoming incoming, conn::TxBuffer& out);
    // ignore: drops the attempt without an answer.
    void ignore(Incoming incoming);
    // Keeps the routing table in step with a connection's CIDs; call for every poll_endpoint_event.
    void handle_event(ConnHandle handle, const conn::EndpointEvent& event);

    // New handshakes take the new configuration; connections and handshakes under way keep theirs.
    void set_server_config(std::shared_ptr<const ServerConfig> server) { server_ = std::move(server); }
    const std::shared_ptr<const ServerConfig>& server_config() const { return server_; }
    std::size_t route_count() const { return routes_.size(); }
    std::size_t waiting_attempt_count() const { return waiting_.size(); }

private:
    wire::ConnectionId new_cid() override;
    wire::ResetToken reset_token(const wire::ConnectionId& cid) override;
    void drain_events(ConnHandle h, conn::Connection& c);
    std::optional<conn::Transmit> stateless_reset(const conn::RecvMeta& meta, std::span<const std::uint8_t> dcid,
                                                  std::size_t received, conn::TxBuffer& out);
    std::vector<std::uint8_t> make_token(Instant now, std::uint8_t kind, const wire::SocketAddrV6& client,
                                         const wire::ConnectionId& original_dcid,
                                         const wire::ConnectionId* retry_scid);
    // Checks an Initial's token and fills in `validated` and `original_dcid`.
    void check_token(Instant now, std::span<const std::uint8_t> token, Incoming& in) const;

    EndpointConfig config_;
    std::shared_ptr<const ServerConfig> server_;
    std::unordered_map<wire::ConnectionId, ConnHandle, wire::ConnectionIdHash> routes_;
    std::unordered_map<ConnHandle, std::vector<wire::ConnectionId>> cids_of_;
    // Datagrams that arrived for attempts awaiting their verdict, by the attempt's DCID.
    struct Waiting {
        std::vector<std::pair<conn::RecvMeta, std::vector<std::uint8_t>>> datagrams;
        std::size_t bytes = 0;
    };
    std::unordered_map<wire::ConnectionId, Waiting, wire::ConnectionIdHash> waiting_;
    // Stateless-reset tokens of our connections' peers, to recognise a reset whatever its DCID.
    struct TokenHash {
        std::size_t operator()(const wire::ResetToken& t) const noexcept;
    };
    std::unordered_map<wire::ResetToken, ConnHandle, TokenHash> peer_resets_;
    std::unordered_map<ConnHandle, std::vector<wire::ResetToken>> resets_of_;
    ConnHandle next_handle_ = 1;
    std::uint64_t next_stable_id_ = 0;
};

}  // namespace quic::endpoint
