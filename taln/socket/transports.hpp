// The socket's transports and the datagram routing above them.
//
// The QUIC transport sees one IPv6 UDP socket (`Transport`, a quic::asio::DatagramSocket). Behind it sit
// the IP transports (one UDP socket each), the relay transports and any custom transports. Receiving
// polls them fairly (the order flips on every call) and gives relay and custom datagrams a mapped source
// address; sending routes each datagram by the kind of its destination:
//
//     endpoint-id mapped  -> the remote-state actor of that endpoint (it picks the path)
//     relay mapped        -> FourTuple::Relay  -> a relay sender
//     custom mapped       -> FourTuple::Custom -> a custom sender
//     anything else       -> FourTuple::Ip     -> the IP sender whose network fits
//
// Datagrams that cannot be delivered are dropped with a log line and reported as sent: QUIC recovers
// lost datagrams itself. Only a closed socket fails a send.
//
//     auto transports = co_await Transports::bind(ex, configs, relay_transports, metrics);
//     auto quic_socket = std::make_unique<Transport>(std::move(*transports), socket_state);
//     auto tx = quic_socket->create_sender();
#pragma once

#include "support/async/watch.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/udp/udp.hpp"
#include "taln/relay_transport/relay_transport.hpp"
#include "taln/socket/metrics.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace taln::socket {

using taln_base::CustomAddr;
using taln_base::RelayUrl;
using taln_base::SocketAddr;
using EndpointId = taln_base::PublicKey;
using IpAddr = support::udp::IpAddr;
using Ecn = support::udp::Ecn;

// Receive slots handed to one transport: buffer, length, stride, source, destination IP, ECN.
using RecvSlot = support::udp::RecvSlot;
// One transmit as a transport sends it.
using Transmit = support::udp::Transmit;
using SendStatus = support::udp::SendStatus;

inline constexpr std::size_t kRecvBatch = 32;

// The I/O error kinds the socket reports itself; the message is the case's own.
enum class IoErrorKind : std::uint8_t { Other, NetworkDown, NotConnected, ConnectionReset };

// An IPv4-mapped IPv6 address as the IPv4 address; any other IPv6 address without flow label and scope.
SocketAddr canonical_addr(const SocketAddr& a);

// Where a datagram comes from or goes to.
class Addr {
public:
    enum class Kind : std::uint8_t { Ip, Relay, Custom };

    static Addr ip(const SocketAddr& a) { return Addr(a); }
    static Addr relay(RelayUrl url, EndpointId id) { return Addr(RelayPart{std::move(url), id}); }
    static Addr custom(CustomAddr c) { return Addr(std::move(c)); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const SocketAddr* ip() const { return std::get_if<SocketAddr>(&v_); }
    const RelayUrl* relay_url() const;
    const EndpointId* relay_endpoint() const;
    const CustomAddr* custom() const { return std::get_if<CustomAddr>(&v_); }

    // "Ip(1.2.3.4:5)", "Relay(https://r.example/, 0123456789)", "Custom(…)".
    std::string debug_string() const;

    friend bool operator==(const Addr&, const Addr&) = default;

private:
    struct RelayPart {
        RelayUrl url;
        EndpointId id;
        friend bool operator==(const RelayPart&, const RelayPart&) = default;
    };
    template <class T>
    explicit Addr(T v) : v_(std::move(v)) {}
    std::variant<SocketAddr, RelayPart, CustomAddr> v_;
};

// The network path of a datagram.
class FourTuple {
public:
    enum class Kind : std::uint8_t { Ip, Relay, Custom };

    static FourTuple ip(const SocketAddr& remote, std::optional<IpAddr> local = std::nullopt);
    static FourTuple relay(RelayUrl url, EndpointId endpoint_id);
    static FourTuple custom(CustomAddr remote, std::optional<CustomAddr> local = std::nullopt);

    Kind kind() const { return kind_; }
    // Ip: the remote socket address.
    const SocketAddr& ip_remote() const { return ip_remote_; }
    // Ip: the local IP, when the path is bound to one.
    const std::optional<IpAddr>& ip_local() const { return ip_local_; }
    // Relay: the relay and the endpoint reached through it.
    const RelayUrl& relay_url() const { return *url_; }
    const EndpointId& endpoint_id() const { return *endpoint_id_; }
    // Custom: the remote custom address and the optional local one.
    const CustomAddr& custom_remote() const { return *custom_remote_; }
    const std::optional<CustomAddr>& custom_local() const { return custom_local_; }

    Addr remote() const;
    // "Ip(1.2.3.4:5)", "Ip(10.0.0.1->1.2.3.4:5)", "Relay(https://r/, 0123456789)", "Custom(a->b)".
    std::string to_string() const;
    std::string debug_string() const;

    friend bool operator==(const FourTuple&, const FourTuple&) = default;

private:
    Kind kind_ = Kind::Ip;
    SocketAddr ip_remote_{};
    std::optional<IpAddr> ip_local_{};
    std::optional<RelayUrl> url_{};
    std::optional<EndpointId> endpoint_id_{};
    std::optional<CustomAddr> custom_remote_{};
    std::optional<CustomAddr> custom_local_{};
};

// Where one received buffer came from; filled by the transport that received it.
struct RecvInfo {
    std::optional<Addr> remote{};
    // The custom address it arrived on (custom transports only).
    std::optional<CustomAddr> local{};
};

// The outcome of one non-waiting receive on one transport.
struct RecvPoll {
    enum class Kind : std::uint8_t { pending, ready, error };
    Kind kind = Kind::pending;
    std::size_t n = 0;  // ready: buffers filled (may be 0)
    std::optional<support::Error> error{};

    static RecvPoll pending() { return {}; }
    static RecvPoll ready(std::size_t n) { return {Kind::ready, n, std::nullopt}; }
    static RecvPoll failed(support::Error e) { return {Kind::error, 0, std::move(e)}; }
};

// The receive side of one transport, as the socket's receive multiplexer polls it.
class RecvSource {
public:
    virtual ~RecvSource() = default;
    // "IpTransport(v4)", "RelayTransport", "CustomTransport": the `transport` field of receive errors.
    virtual std::string debug_name() const = 0;
    // Receives without waiting into `slots`, one `RecvInfo` per filled slot (same index).
    virtual RecvPoll poll_recv(std::span<RecvSlot> slots, std::span<RecvInfo> infos) = 0;
    // Completes when poll_recv may have something; may complete early.
    virtual boost::asio::awaitable<void> wait_readable() = 0;
};

// ---- Custom transports (plugged in by users of the library) ----

class CustomSender {
public:
    virtual ~CustomSender() = default;
    virtual bool is_valid_send_addr(const CustomAddr& remote) const = 0;
    virtual support::Expected<SendStatus, support::Error> try_send(const CustomAddr& remote,
                                                                   const std::optional<CustomAddr>& local,
                                                                   const Transmit& t) = 0;
    virtual boost::asio::awaitable<void> async_wait_writable() = 0;
    virtual std::unique_ptr<CustomSender> clone() const = 0;
};

class CustomEndpoint : public RecvSource {
public:
    std::string debug_name() const override { return "CustomTransport"; }
    virtual support::async::WatchReceiver<std::vector<CustomAddr>> watch_local_addrs() = 0;
    virtual std::unique_ptr<CustomSender> create_sender() = 0;
    virtual std::size_t max_transmit_segments() const = 0;
};

class CustomTransport {
public:
    virtual ~CustomTransport() = default;
    virtual support::Expected<std::unique_ptr<CustomEndpoint>, support::Error> bind() = 0;
};

// ---- IP transports ----

namespace ip {

// The bind configuration of one IP transport. The bind address is the network's address with `port`.
struct Config {
    bool v6 = false;
    IpAddr net_addr{};          // 0.0.0.0 / :: binds any address
    std::uint8_t prefix_len = 0;  // 0..32 or 0..128
    std::uint32_t scope_id = 0;   // IPv6 only
    std::uint16_t port = 0;       // 0: the system chooses
    bool is_required = false;
    bool is_default = false;

    static Config v4_any(std::uint16_t port, bool required, bool is_default);
    static Config v6_any(std::uint16_t port, bool required, bool is_default);

    SocketAddr bind_addr() const;
    // Whether `addr` lies within the network (prefix 0 holds every address of the family).
    bool contains(const IpAddr& addr) const;
    // "V4 { ip_net: 0.0.0.0/0, port: 0, is_required: true, is_default: false }".
    std::string debug_string() const;
    friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace ip

// One bound UDP socket.
class IpTransport : public RecvSource {
public:
    IpTransport(ip::Config config, support::udp::Socket socket, std::shared_ptr<metrics::Metrics> metrics);

    std::string debug_name() const override { return config_.v6 ? "IpTransport(v6)" : "IpTransport(v4)"; }
    RecvPoll poll_recv(std::span<RecvSlot> slots, std::span<RecvInfo> infos) override;
    boost::asio::awaitable<void> wait_readable() override;

    const ip::Config& config() const { return config_; }
    const std::shared_ptr<support::udp::Socket>& socket() const { return socket_; }
    support::async::WatchReceiver<SocketAddr> watch_local_addr() const { return local_addr_tx_->subscribe(); }
    const std::shared_ptr<metrics::Metrics>& metrics() const { return metrics_; }
    SocketAddr local_addr() const { return local_addr_tx_->get(); }
    // Rebinds the socket in place and publishes the new local address; logs the outcome.
    support::Expected<void, support::Error> rebind();

private:
    ip::Config config_;
    std::shared_ptr<support::udp::Socket> socket_;
    std::shared_ptr<support::async::WatchSender<SocketAddr>> local_addr_tx_;
    std::shared_ptr<metrics::Metrics> metrics_;
};

// The sending half of one IP transport.
class IpSender {
public:
    IpSender(ip::Config config, support::udp::Sender sender, std::shared_ptr<metrics::Metrics> metrics)
        : config_(std::move(config)), sender_(std::move(sender)), metrics_(std::move(metrics)) {}

    const ip::Config& config() const { return config_; }
    // Whether this sender carries a path to `remote` from the optional local IP.
    bool matches_path(const SocketAddr& remote, const std::optional<IpAddr>& local) const;
    support::Expected<SendStatus, support::Error> try_send(const SocketAddr& remote,
                                                           const std::optional<IpAddr>& local,
                                                           const Transmit& t);
    boost::asio::awaitable<void> async_wait_writable();
    std::size_t max_transmit_segments() const { return sender_.max_transmit_segments(); }

private:
    ip::Config config_;
    support::udp::Sender sender_;
    std::shared_ptr<metrics::Metrics> metrics_;
};

struct IpTransports {
    std::vector<std::shared_ptr<IpTransport>> v4;
    std::vector<std::shared_ptr<IpTransport>> v6;
    std::optional<std::size_t> default_v4_index;
    std::optional<std::size_t> default_v6_index;

    // Binds each configuration in order (non-required failures are logged and skipped), sorts each family
    // by prefix length, longest first, and picks the defaults.
    static support::Expected<IpTransports, support::Error> bind(const boost::asio::any_io_executor& ex,
                                                                const std::vector<ip::Config>& configs,
                                                                std::shared_ptr<metrics::Metrics> metrics,
                                                                support::udp::BindFn bind_fn = nullptr);
};

// Chooses the IP sender for a path, or none: the first in the family's list that matches, else the
// family's default.
template <class S>
S* choose_ip_sender(std::vector<S>& v4, std::vector<S>& v6, std::optional<std::size_t> default_v4,
                    std::optional<std::size_t> default_v6, const SocketAddr& remote,
                    const std::optional<IpAddr>& local);

// ---- The whole set ----

// One bind configuration of the socket.
struct TransportConfig {
    enum class Kind : std::uint8_t { Ip, Relay, Custom };
    Kind kind = Kind::Ip;
    ip::Config ip{};
    bool user_set = false;                     // Ip
    std::shared_ptr<CustomTransport> custom{};  // Custom
    // Relay: the relay map lives in the bind options; this entry only says that a relay transport is
    // wanted.
};

class TransportsSender;

// The transports of one socket with the receive bookkeeping.
class Transports {
public:
    Transports() = default;
    Transports(IpTransports ip, std::vector<std::shared_ptr<relay_transport::RelayTransport>> relay,
               std::vector<std::shared_ptr<CustomEndpoint>> custom);

    // Binds the IP configurations (a user-set default of a family drops the built-in ones of that
    // family), then the custom transports; `relay` are the relay transports made for the Relay entries.
    static support::Expected<Transports, support::Error> bind(const boost::asio::any_io_executor& ex,
                                                              const std::vector<TransportConfig>& configs,
                                                              std::vector<std::shared_ptr<relay_transport::RelayTransport>> relay,
                                                              std::shared_ptr<metrics::Metrics> metrics);

    const IpTransports& ip() const { return ip_; }
    const std::vector<std::shared_ptr<relay_transport::RelayTransport>>& relay() const { return relay_; }
    const std::vector<std::shared_ptr<CustomEndpoint>>& custom() const { return custom_; }

    // The configured bind address of every IP transport, IPv4 first (a configured port 0 stays 0).
    std::vector<SocketAddr> ip_bind_addrs() const;
    // Every transport's local address: IP (canonical form), then custom, then relay.
    class LocalAddrsWatch local_addrs_watch() const;
    // Handles for rebinding the IP sockets and notifying relay actors on a network change.
    class NetworkChangeSender create_network_change_sender() const;

    // The transport list in receive polling order for call number `counter`: odd calls IP, relay,
    // custom; even calls custom and relay in reverse, then IP.
    std::vector<RecvSource*> poll_order(std::uint64_t counter) const;

    TransportsSender create_sender() const;
    bool may_fragment() const;
    std::size_t max_receive_segments() const;

private:
    IpTransports ip_;
    std::vector<std::shared_ptr<relay_transport::RelayTransport>> relay_;
    // The receive side of each relay transport, as the receive multiplexer polls it.
    std::vector<std::shared_ptr<RecvSource>> relay_recv_;
    std::vector<std::shared_ptr<CustomEndpoint>> custom_;
};

// A relay transport's home relay as a local address: the relay with this endpoint's id, while connected.
struct RelayHomeAddr {
    support::async::WatchReceiver<relay_transport::HomeRelayWatch::Value> status;
    EndpointId me;
    std::optional<Addr> get() const;
};

// A watcher of the list of the transports' local addresses.
class LocalAddrsWatch {
public:
    LocalAddrsWatch(std::vector<support::async::WatchReceiver<SocketAddr>> ip,
                    std::vector<support::async::WatchReceiver<std::vector<CustomAddr>>> custom,
                    std::vector<RelayHomeAddr> relay);
    LocalAddrsWatch() = default;

    std::vector<Addr> get() const;
    // The home relay URL: the first relay entry of the list.
    std::optional<RelayUrl> home_relay_url() const;
    boost::asio::awaitable<support::Expected<void, support::async::PublisherGone>> changed();
    support::async::detail::JoinedChangedBranch on_changed();
    bool has_changed() const;

private:
    std::vector<support::async::WatchReceiver<SocketAddr>> ip_;
    std::vector<support::async::WatchReceiver<std::vector<CustomAddr>>> custom_;
    std::vector<RelayHomeAddr> relay_;
};

class NetworkChangeSender {
public:
    NetworkChangeSender() = default;
    NetworkChangeSender(std::vector<std::shared_ptr<IpTransport>> ip,
                        std::vector<std::shared_ptr<relay_transport::RelayTransport>> relay)
        : ip_(std::move(ip)), relay_(std::move(relay)) {}
    // Rebinds every IP transport (IPv4 first); the error of the last one that failed.
    std::optional<support::Error> rebind();
    // Offers the message to every relay actor (SocketsRebound, LinkChanged, NetworkReport).
    void to_relays(const relay_transport::RelayActorMessage& msg);

private:
    std::vector<std::shared_ptr<IpTransport>> ip_;
    std::vector<std::shared_ptr<relay_transport::RelayTransport>> relay_;
};

// A datagram as handed to a remote-state actor: owned contents.
struct OwnedTransmit {
    std::shared_ptr<const std::vector<std::uint8_t>> contents;
    std::optional<std::size_t> segment_size{};
    Ecn ecn = Ecn::not_ect;

    Transmit view(const SocketAddr& dst = {}) const;
};

// Carries datagrams to the transports by network path. Copies share the sockets and queues.
class TransportsSender {
public:
    TransportsSender() = default;
    TransportsSender(const TransportsSender& o);
    TransportsSender& operator=(const TransportsSender& o);
    TransportsSender(TransportsSender&&) noexcept = default;
    TransportsSender& operator=(TransportsSender&&) noexcept = default;

    // sent (handed on or dropped without a transport), would_block (every candidate is busy; await
    // async_wait_writable for the same path), or an error of the chosen transport.
    support::Expected<SendStatus, support::Error> try_send(const FourTuple& path, const Transmit& t);
    boost::asio::awaitable<void> async_wait_writable(const FourTuple& path);

    // Smallest over the IP senders and the custom transports; 1 with neither.
    std::size_t max_transmit_segments() const;

private:
    friend class Transports;
    std::vector<IpSender> v4_;
    std::vector<IpSender> v6_;
    std::optional<std::size_t> default_v4_;
    std::optional<std::size_t> default_v6_;
    std::vector<relay_transport::RelaySender> relay_;
    std::vector<std::unique_ptr<CustomSender>> custom_;
    std::size_t custom_max_transmit_segments_ = 0;
};

// The sans-I/O half of the receive multiplexer: polls the transports in the order given and keeps the
// count of calls in a row in which every transport failed.
class RecvMux {
public:
    static constexpr std::uint64_t kMaxConsecutiveTotalFailures = 7;

    enum class Outcome : std::uint8_t { datagrams, ready_empty, pending, network_down };
    struct Result {
        Outcome outcome = Outcome::pending;
        std::size_t n = 0;
        std::optional<support::Error> error{};  // network_down
        std::size_t source = 0;                 // datagrams: the index in `order` of the transport that gave them
    };

    // Polls each source in order and stops at the first that delivers datagrams.
    Result poll(std::span<RecvSource* const> order, std::span<RecvSlot> slots, std::span<RecvInfo> infos);
    std::uint64_t consecutive_total_failures() const { return consecutive_total_failures_; }

private:
    std::uint64_t consecutive_total_failures_ = 0;
};

}  // namespace taln::socket

template <>
struct support::ErrorCatalog<taln::socket::IoErrorKind> {
    static constexpr std::string_view type_name = "io::Error";
    static constexpr ErrorVariant variants[] = {
        {"Other", "other error"},
        {"NetworkDown", "network down"},
        {"NotConnected", "not connected"},
        {"ConnectionReset", "connection reset"},
    };
};
