// Deterministic network simulator: virtual time driven by an event queue, nodes whose endpoints are
// driven directly through the sans-I/O calls, and links with delay, jitter, bandwidth, queueing, MTU,
// loss, reordering, duplication and CE marking. One seed decides every random choice; the trace
// (JSON lines) is kept in memory and written out only when a test fails.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "quic/conn/connection.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "quic/wire/address.hpp"

namespace quic::sim {

using wire::SocketAddrV6;

// True while the simulator is inside a call into the transport (endpoint or connection), so that a
// test can count what the transport itself allocates.
extern thread_local bool inside_transport;

struct Datagram {
    SocketAddrV6 src, dst;
    std::uint8_t ecn = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t id = 0;  // for the trace
};

// Two-state burst loss: the link flips between good and bad before each datagram.
struct GilbertElliott {
    double p_good_to_bad = 0.0;
    double p_bad_to_good = 1.0;
    double loss_good = 0.0;
    double loss_bad = 1.0;
};

struct LinkConfig {
    Duration delay = std::chrono::milliseconds(10);
    Duration jitter{};                // uniform extra delay in [0, jitter]
    std::uint64_t bandwidth_bps = 0;  // 0: unlimited
    std::size_t queue_bytes = 0;      // drop-tail limit of the bandwidth queue; 0: unlimited
    std::size_t mtu = 1500;           // larger datagrams are dropped
    double loss = 0.0;                // Bernoulli loss
    std::optional<GilbertElliott> burst_loss;
    // Scripted loss: drop the n-th datagram (0-based) entering this link when it returns true.
    std::function<bool(std::uint64_t n, const Datagram&)> drop_if;
    double reorder = 0.0;  // probability of holding a datagram back by reorder_delay
    Duration reorder_delay = std::chrono::milliseconds(15);
    double duplicate = 0.0;
    double ce_mark = 0.0;  // probability of marking an ECT datagram CE
    bool clear_ecn = false;  // a router that wipes the ECN bits
};

class Simulation;

// NAT behaviour (RFC 4787), for mapping and for filtering: the same external port for every
// destination, one per destination IP, or one per destination address and port; inbound datagrams
// allowed from anyone, from IPs, or from addresses and ports the host has sent to.
enum class NatKind : std::uint8_t { endpoint_independent, address_dependent, address_and_port_dependent };

struct NatConfig {
    std::array<std::uint8_t, 16> external_ip{};  // IPv4-mapped, like every address here
    NatKind mapping = NatKind::endpoint_independent;
    NatKind filtering = NatKind::endpoint_independent;
    Duration binding_timeout{};  // a binding unused (outbound) this long is forgotten; 0: never
    std::uint16_t first_port = 40000;
};

// A NAT in front of hosts (by internal IP). Its bindings are created by outbound datagrams.
class Nat {
public:
    Nat(Simulation& sim, NatConfig cfg) : sim_(sim), cfg_(cfg) {}
    void add_host(const std::array<std::uint8_t, 16>& internal_ip) { hosts_.push_back(internal_ip); }
    bool serves(const SocketAddrV6& internal) const;
    bool owns(const SocketAddrV6& external) const { return external.ip == cfg_.external_ip; }
    // The datagram's new source; creates or refreshes the binding.
    SocketAddrV6 outbound(const SocketAddrV6& src, const SocketAddrV6& dst);
    // The internal destination, or nullopt when no live binding lets the datagram in.
    std::optional<SocketAddrV6> inbound(const SocketAddrV6& src, const SocketAddrV6& dst);
    // Forgets every binding of `internal` (a NAT reboot or a new lease): its next datagram gets a new port.
    void rebind(const SocketAddrV6& internal);
    std::size_t bindings() const { return bindings_.size(); }

private:
    struct Binding {
        SocketAddrV6 internal, external;
        SocketAddrV6 key_dst;  // the destination part of the mapping key (cleared as the kind asks)
        std::vector<SocketAddrV6> permitted;  // filtering: who may answer (cleared as the kind asks)
        Instant last_used{};
    };
    bool expired(const Binding& b) const;
    static SocketAddrV6 key_of(NatKind kind, const SocketAddrV6& peer);
    Simulation& sim_;
    NatConfig cfg_;
    std::vector<std::array<std::uint8_t, 16>> hosts_;
    std::vector<Binding> bindings_;
    std::uint16_t next_port_ = 0;
};

// One direction of a link.
class Link {
public:
    Link(Simulation& sim, LinkConfig cfg, std::string name)
        : sim_(sim), cfg_(std::move(cfg)), name_(std::move(name)) {}
    void send(Datagram d);
    LinkConfig& config() { return cfg_; }

private:
    bool lose(const Datagram& d);
    Simulation& sim_;
    LinkConfig cfg_;
    std::string name_;
    std::uint64_t count_ = 0;
    bool bad_state_ = false;
    Instant busy_until_{};
    std::vector<std::pair<Instant, std::size_t>> queued_;  // departure time, bytes
};

// The server application's answer to an incoming attempt.
// `hold` keeps the attempt unanswered until decide_held().
enum class Verdict : std::uint8_t { accept, refuse, retry, ignore, hold };

class Node {
public:
    Node(Simulation& sim, std::string name, SocketAddrV6 addr, endpoint::EndpointConfig cfg,
         std::shared_ptr<const endpoint::ServerConfig> server);

    const std::string& name() const { return name_; }
    // The first interface's address; more interfaces share its port.
    const SocketAddrV6& address() const { return addrs_.front(); }
    const std::vector<SocketAddrV6>& addresses() const { return addrs_; }
    // Another interface, with its own IP: datagrams whose Transmit names this source IP leave from it,
    // and datagrams arriving on it carry it as their local IP.
    void add_interface(const std::array<std::uint8_t, 16>& ip);
    endpoint::Endpoint& endpoint() { return *endpoint_; }
    // A process restart: every connection vanishes without a word, and a new endpoint with the same
    // endpoint configuration (reset key included) takes over the address.
    // `config` replaces the endpoint configuration when given.
    void restart(std::shared_ptr<const endpoint::ServerConfig> server,
                 std::optional<endpoint::EndpointConfig> config = std::nullopt);

    // Starts a client connection; its first datagram leaves at once.
    support::Expected<endpoint::ConnHandle, endpoint::ConnectError> connect(const endpoint::ClientConfig& cfg,
                                                                            const SocketAddrV6& remote,
                                                                            std::string_view server_name);
    conn::Connection* connection(endpoint::ConnHandle h);
    std::vector<endpoint::ConnHandle> handles() const;
    // Connection-level events (handshake, loss); stream and datagram events go to `on_event` only.
    const std::vector<conn::Event>& events(endpoint::ConnHandle h) { return events_[h]; }
    bool accept_incoming = true;
    // Decides each incoming attempt; accept when unset. A retry() handed back is then accepted.
    std::function<Verdict(const endpoint::Incoming&)> verdict;
    struct IncomingSeen {
        bool validated = false;
        Verdict verdict = Verdict::accept;
        bool handed_back = false;  // retry() gave the attempt back
    };
    std::vector<IncomingSeen> incoming_seen;
    // Gives the held attempts their verdict (accept, refuse or ignore), oldest first.
    void decide_held(Verdict v);
    // Datagrams per poll_transmit call (GSO batch); each batch is split into datagrams on the link.
    std::size_t max_segments = 10;
    // Datagrams this node sent, by the ECN codepoint they carried; and GSO batches of more than one.
    std::array<std::uint64_t, 4> sent_ecn{};
    std::uint64_t multi_segment_batches = 0;
    // The application: sees every event of every connection of this node, may act on the connection.
    std::function<void(endpoint::ConnHandle, conn::Connection&, const conn::Event&)> on_event;

    void deliver(Datagram d);
    // Runs timers, sends what connections have to send, schedules the next wake-up.
    void pump();

private:
    struct Tracer;
    struct ConnEntry {
        std::unique_ptr<conn::Connection> conn;
        std::unique_ptr<Tracer> tracer;
        std::optional<Instant> wake_at;
        // Independent bookkeeping for the amplification invariant (server side).
        std::uint64_t rx_bytes = 0, tx_bytes = 0;
        bool peer_validated = false;
    };
    void send_batch(ConnEntry& e, const conn::Transmit& tx);
    void adopt(endpoint::ConnHandle h, std::unique_ptr<conn::Connection> c);
    void service(endpoint::ConnHandle h, ConnEntry& e);

    void accept(endpoint::Incoming in, std::size_t size);
    void answer(const std::optional<conn::Transmit>& t);
    std::vector<endpoint::Incoming> held_;

    Simulation& sim_;
    std::string name_;
    std::vector<SocketAddrV6> addrs_;
    endpoint::EndpointConfig config_;
    std::unique_ptr<endpoint::Endpoint> endpoint_;
    std::map<endpoint::ConnHandle, ConnEntry> conns_;
    std::map<endpoint::ConnHandle, std::vector<conn::Event>> events_;
    conn::TxBuffer tx_;
};

class Simulation {
public:
    explicit Simulation(std::uint64_t seed);
    ~Simulation();

    std::uint64_t seed() const { return seed_; }
    Instant now() const { return now_; }
    std::mt19937_64& rng() { return rng_; }
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
    // A random source for endpoints, derived from the seed.
    std::shared_ptr<crypto::RandomSource> make_random();

    // `cfg.random` is filled in from the seed when unset.
    Node& add_node(std::string name, SocketAddrV6 addr,
                   std::shared_ptr<const endpoint::ServerConfig> server = nullptr,
                   endpoint::EndpointConfig cfg = {});
    // Datagrams addressed to `from` reach the node at `to` (a forwarder in front of a server).
    void forward(const SocketAddrV6& from, const SocketAddrV6& to) { forwards_[from] = to; }
    // A relay between one client and `target`: datagrams reaching `front` leave again from `back`
    // towards `target`, and what comes back to `back` leaves from `front` towards the address the
    // client last sent from. Neither side sees the other's address. Links attach to its addresses.
    void relay(const SocketAddrV6& front, const SocketAddrV6& back, const SocketAddrV6& target) {
        relays_.push_back({front, back, target, {}});
    }
    // A NAT (endpoint-independent mapping and filtering) in front of the node at `internal`: its
    // datagrams leave from `external`, and datagrams to `external` reach it. Links attach to the
    // external address.
    void nat(const SocketAddrV6& internal, const SocketAddrV6& external);
    // The NAT forgets the binding and maps `internal` to `external` instead; datagrams to the old
    // external address are dropped from now on.
    void rebind(const SocketAddrV6& internal, const SocketAddrV6& external) { nat(internal, external); }
    // A NAT with dynamic bindings in front of the hosts added to it; links attach to its external IP.
    Nat& add_nat(NatConfig cfg);
    // A bidirectional link between two addresses. An address with port 0 stands for every port of its IP.
    void connect(const SocketAddrV6& a, const SocketAddrV6& b, LinkConfig a_to_b, LinkConfig b_to_a);
    Link* link(const SocketAddrV6& from, const SocketAddrV6& to);

    void send(Datagram d);    // from a node onto the link towards d.dst
    void arrive(Datagram d);  // a link hands a datagram to the node owning d.dst
    void schedule(Instant at, std::function<void()> fn);
    // Runs events until `done` holds (true) or `limit` of virtual time passes or nothing is left.
    bool run_until(const std::function<bool()>& done, Duration limit);
    void run_for(Duration d);

    // The trace keeps the newest `trace_limit` lines; tracing off skips building them at all.
    bool tracing() const { return tracing_; }
    void set_tracing(bool on) { tracing_ = on; }
    std::size_t trace_limit = 200'000;
    void trace(std::string line);
    const std::deque<std::string>& trace_lines() const { return trace_; }
    void violation(std::string what);
    const std::vector<std::string>& violations() const { return violations_; }
    // Writes the trace to a file and returns its path.
    std::string write_trace(const std::string& label) const;
    std::uint64_t next_datagram_id() { return next_id_++; }

private:
    struct Event {
        Instant at;
        std::uint64_t seq;
        std::function<void()> fn;
        bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    std::uint64_t seed_;
    std::mt19937_64 rng_;
    Instant now_{};
    std::uint64_t seq_ = 0;
    std::uint64_t next_id_ = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::map<std::pair<SocketAddrV6, SocketAddrV6>, std::unique_ptr<Link>> links_;
    std::map<SocketAddrV6, SocketAddrV6> forwards_;
    struct Relay {
        SocketAddrV6 front, back, target, client;
    };
    std::vector<Relay> relays_;
    std::map<SocketAddrV6, SocketAddrV6> nat_out_, nat_in_;  // internal -> external, and back
    std::vector<std::unique_ptr<Nat>> nats_;
    std::deque<std::string> trace_;
    bool tracing_ = true;
    std::vector<std::string> violations_;
};

std::string hex(std::span<const std::uint8_t> b);

}  // namespace quic::sim
