// The multicast DNS discovery engine without I/O: datagrams (with the interface they came in on), the
// interfaces and time go in; datagrams for an interface (to the group or to one querier), timer deadlines
// and peer reports come out. The Asio shell (engine.hpp) feeds it from a socket and a clock.
//
// Records of one endpoint announced under the service name S and the peer name P:
//   _S._udp.local            PTR  P._S._udp.local                   (shared)
//   P._S._udp.local          SRV  0 0 <port> <port>.P.local          one per announced port (cache flush)
//   P._S._udp.local          TXT  "key=value" / "key" per attribute  (cache flush)
//   <port>.P.local           A / AAAA  the addresses given with that port (cache flush)
// so a reader gets back exactly the (address, port) pairs that were handed in, port by port. Service type
// enumeration (_services._dns-sd._udp.local PTR _S._udp.local) is answered, never announced.
//
// Each interface gets only the addresses a host on its link can reach: those inside one of the interface's
// own prefixes (an IPv6 link-local address only on the interface that holds it), loopback addresses only
// on a loopback interface. A port without such an address has no SRV there, and an interface without any
// announces nothing.
//
// Timing, from the cadence C and the scheduling factor F:
//   - records carry a TTL of C * F (whole seconds, at least 1): a peer not heard for F cadences expires;
//   - a query for the service goes out at once and then every C on each interface, listing the PTRs it
//     already holds with at least half their TTL left (known answers), its own among them; records that are
//     missing for a peer it knows (SRV, TXT, or the addresses of an SRV target) are asked for with it, and
//     soon after they turn out missing, each question at most once per C;
//   - a change of the local data is announced kAnnounceCoalesce later (one packet for a burst of
//     commands) and once more kAnnounceRepeat later; records no longer announced get a goodbye (TTL 0);
//   - a query is answered by multicast unless the querier listed the answer at half its TTL or more; an
//     answer with a shared record (the PTR) waits a random 20-120 ms, one of unique records only goes at
//     once, one to a truncated query (more known answers follow) waits 400-500 ms; a record is multicast on
//     an interface at most once a second, and an answer another responder multicast meanwhile is dropped;
//   - a question with the unicast-response bit, or a query sent to us rather than to the group, is
//     answered by unicast to the querier; a query from a port other than 5353 (legacy) gets a conventional
//     unicast answer (its id and question, TTLs of at most 10 s, no cache-flush bits). Unicast goes only
//     to a querier on the interface's link;
//   - our own queries, looped back by the system, are recognised by their bytes and not answered.
//
// Reading keeps each record heard for the TTL it carries, per interface, whatever order records arrive
// in: an address that comes before the SRV naming its host is used once the SRV comes. A cache-flush set
// replaces the records of that set heard more than a second before; a goodbye removes its record at once.
// Responses from a port other than 5353, unicast responses from off the link, and datagrams from an
// interface the engine does not use are ignored. A peer's report is its (address, port) pairs and its TXT
// attributes (keys in lower case, the first of a repeated key counting); it is emitted when it differs
// from the last one emitted for that peer, and an announced peer whose addresses are all gone (expired or
// said goodbye) is reported once with no addresses. The peer table, the host table, the ports per peer and
// the addresses per host are bounded (the least recently heard evicted): the input is anyone's multicast.
#pragma once

#include "support/async/clock.hpp"
#include "support/dns/message.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/udp/udp.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace taln_mdns {

using support::async::Duration;
using support::async::Instant;
using support::udp::IpAddr;

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::array<std::uint8_t, 4> kMdnsGroupV4{224, 0, 0, 251};

inline constexpr Duration kAnnounceCoalesce = std::chrono::milliseconds(20);
inline constexpr Duration kAnnounceRepeat = std::chrono::seconds(1);
inline constexpr int kAnnounceCount = 2;
// The random wait before an answer holding a shared record, and before a query for missing records.
inline constexpr Duration kSharedDelayMin = std::chrono::milliseconds(20);
inline constexpr Duration kSharedDelayMax = std::chrono::milliseconds(120);
// The wait for the rest of the known answers of a truncated query.
inline constexpr Duration kTruncatedDelayMin = std::chrono::milliseconds(400);
inline constexpr Duration kTruncatedDelayMax = std::chrono::milliseconds(500);
// A record is multicast on one interface at most this often.
inline constexpr Duration kMulticastInterval = std::chrono::seconds(1);
// A cache-flush set replaces only records heard longer ago than this.
inline constexpr Duration kFlushGrace = std::chrono::seconds(1);
// How long a sent datagram is remembered for recognising it when it loops back.
inline constexpr Duration kOwnEchoWindow = std::chrono::seconds(2);
// A cadence below this would flood the link; it is raised to it.
inline constexpr Duration kMinCadence = std::chrono::milliseconds(100);
inline constexpr std::uint32_t kMaxTtlSecs = 4500;
// Legacy unicast answers carry TTLs of at most this.
inline constexpr std::uint32_t kLegacyMaxTtl = 10;

inline constexpr std::size_t kMaxPeers = 1024;
inline constexpr std::size_t kMaxHosts = 2048;
inline constexpr std::size_t kMaxPortsPerPeer = 16;
inline constexpr std::size_t kMaxAddrsPerHost = 32;
// Queriers with an answer waiting; further ones share one entry per interface.
inline constexpr std::size_t kMaxPendingQueriers = 64;
inline constexpr std::size_t kMaxQuestionsPerQuery = 32;
// A query (question and known answers) is split at about this size, in full Ethernet frames.
inline constexpr std::size_t kQueryBudget = 1400;
// One attribute, "key=value", fits one TXT character-string.
inline constexpr std::size_t kMaxTxtAttrLength = 255;

// Why the engine refused a TXT attribute; the message is the variant's name.
enum class TxtAttrError { EmptyKey, TooLong };

std::string_view to_string(TxtAttrError e);

// Checks one attribute: a non-empty key and at most 255 bytes for key, "=" and value.
support::Expected<void, TxtAttrError> check_txt_attr(std::string_view key,
                                                     const std::optional<std::string>& value);

using TxtAttrs = std::map<std::string, std::optional<std::string>>;

// What the engine heard of one peer.
struct PeerReport {
    std::vector<std::pair<IpAddr, std::uint16_t>> addrs;
    Instant last_seen{};
    TxtAttrs txt;

    // PeerReport { addrs: [1.2.3.4:5], last_seen: .., txt: {"relay": Some("…")} }
    std::string debug_string() const;
    // The same announcement (addresses and attributes; the time is not compared).
    bool same_announcement(const PeerReport& other) const { return addrs == other.addrs && txt == other.txt; }
};

// A network interface the engine announces and listens on.
struct Interface {
    std::uint32_t index = 0;
    bool loopback = false;
    // Its addresses, each with its prefix length.
    std::vector<std::pair<IpAddr, std::uint8_t>> addrs;

    friend bool operator==(const Interface&, const Interface&) = default;
};

// How a datagram reached the engine.
struct Arrival {
    std::uint32_t ifindex = 0;
    IpAddr source{};
    std::uint16_t source_port = kMdnsPort;
    // Sent to the multicast group, not to one of this host's addresses.
    bool to_group = true;
};

// A datagram to send out of one interface, to the group or to one querier.
struct Transmit {
    std::uint32_t ifindex = 0;
    std::optional<std::pair<IpAddr, std::uint16_t>> unicast;
    std::vector<std::uint8_t> bytes;
};

struct CoreConfig {
    std::string service_name;
    std::string peer_name;
    Duration cadence = std::chrono::seconds(1);
    double scheduling_factor = 2.5;
    // Seeds the random answer delays.
    std::uint64_t seed = 0;
};

// Whether `ip` is inside `net`/`prefix` (same family).
bool in_prefix(const IpAddr& ip, const IpAddr& net, std::uint8_t prefix);
// Whether a host on the link of `iface` can reach `ip`.
bool reachable_on(const IpAddr& ip, const Interface& iface);

class MdnsCore {
public:
    // Errors: the service or peer name cannot form multicast DNS names.
    static support::Expected<MdnsCore, support::Error> create(const CoreConfig& config, Instant now);

    // ---- where ----
    // The interfaces to use from now on; records that are no longer valid on one get a goodbye there.
    void set_interfaces(std::vector<Interface> interfaces, Instant now);

    // ---- what to announce ----
    void remove_all_addrs(Instant now);
    void add_addrs(std::uint16_t port, std::span<const IpAddr> ips, Instant now);
    support::Expected<void, TxtAttrError> set_txt_attr(std::string_view key, std::optional<std::string> value,
                                                       Instant now);
    void remove_txt_attr(std::string_view key, Instant now);
    // Says goodbye for everything announced, on every interface, and stops.
    void shutdown();
    bool stopped() const { return stopped_; }

    // ---- I/O ----
    void handle_datagram(std::span<const std::uint8_t> bytes, const Arrival& from, Instant now);
    void handle_timeout(Instant now);
    std::optional<Instant> poll_timeout() const;
    std::optional<Transmit> poll_transmit();
    // The next peer report: (peer name, report).
    std::optional<std::pair<std::string, PeerReport>> poll_event();

    std::uint32_t ttl_secs() const { return ttl_secs_; }
    std::size_t peer_count() const { return peers_.size(); }
    std::size_t host_count() const { return hosts_.size(); }

private:
    struct Heard {
        std::uint32_t ifindex = 0;
        Instant received{};
        Instant expiry{};
        std::uint32_t ttl = 0;
    };
    struct PtrEntry {
        Heard heard;
    };
    struct SrvEntry {
        Heard heard;
        std::uint16_t port = 0;
        support::dns::Name target;
    };
    struct TxtEntry {
        Heard heard;
        TxtAttrs attrs;
    };
    struct Peer {
        std::string name;  // the instance label as heard
        support::dns::Name instance;
        std::vector<PtrEntry> ptrs;
        std::vector<SrvEntry> srvs;
        std::vector<TxtEntry> txts;
        Instant last_heard{};
        std::optional<PeerReport> last_report;
    };
    struct AddrEntry {
        Heard heard;
        IpAddr ip;
    };
    struct Host {
        std::vector<AddrEntry> addrs;
        Instant last_heard{};
    };
    struct IfaceState {
        Interface info;
        // What peers on this link may hold of ours: goodbyes go for these.
        std::vector<support::dns::Record> announced;
        std::vector<std::pair<support::dns::Record, Instant>> last_multicast;
    };
    struct Pending {
        std::uint32_t ifindex = 0;
        std::optional<std::pair<IpAddr, std::uint16_t>> querier;  // none: the interface's shared entry
        std::vector<support::dns::Record> answers;
        Instant due{};
    };
    struct Sent {
        std::size_t hash = 0;
        std::size_t size = 0;
        Instant at{};
    };

    MdnsCore() = default;

    // ---- our records ----
    void schedule_announce(Instant now);
    std::vector<support::dns::Record> records_for(const IfaceState& iface) const;
    support::dns::Record enumeration_record() const;
    std::vector<support::dns::Record> answers_to(const support::dns::Question& q, const IfaceState& iface,
                                                 const std::vector<support::dns::Record>& own) const;
    std::vector<support::dns::Record> additionals_for(const std::vector<support::dns::Record>& answers,
                                                      const std::vector<support::dns::Record>& own) const;
    bool multicast_recently(const IfaceState& iface, const support::dns::Record& r, Instant now) const;
    void note_multicast(IfaceState& iface, const std::vector<support::dns::Record>& records, Instant now);
    void announce(Instant now);
    void send_due_answers(Instant now);
    void queue_answers(std::uint32_t ifindex, std::optional<std::pair<IpAddr, std::uint16_t>> querier,
                       std::vector<support::dns::Record> answers, Instant due);
    // Queues the message; one for the group sent at `now` is remembered to recognise its echo.
    void push(std::uint32_t ifindex, std::optional<std::pair<IpAddr, std::uint16_t>> to,
              const support::dns::Message& m, std::optional<Instant> now);
    bool is_own_echo(std::span<const std::uint8_t> bytes, Instant now);

    // ---- queries ----
    void handle_query(const support::dns::Message& m, std::span<const std::uint8_t> bytes, const Arrival& from,
                      Instant now);
    void send_queries(Instant now, bool periodic);
    std::vector<support::dns::Question> missing_questions(std::uint32_t ifindex, Instant now) const;
    void schedule_missing_query(Instant now);

    // ---- reading ----
    void handle_response(const support::dns::Message& m, const Arrival& from, bool own, Instant now);
    Peer* peer_for_instance(const support::dns::Name& name, Instant now, bool create);
    // Adds the keys of hosts evicted to make room to `evicted`.
    Host* host_for(const support::dns::Name& name, Instant now, std::vector<std::string>& evicted);
    void refresh_report(Peer& p);
    void refresh_all_touching(const std::vector<std::string>& host_keys);
    void drop_empty();
    void expire(Instant now);
    void recompute_next_expiry();
    Duration random_between(Duration lo, Duration hi);

    Duration cadence_{};
    std::uint32_t ttl_secs_ = 1;
    std::string peer_name_;
    std::string own_key_;  // peer name in lower case
    support::dns::Name service_type_;
    support::dns::Name enumeration_;
    support::dns::Name instance_;
    std::mt19937_64 rng_;

    std::map<std::uint16_t, std::vector<IpAddr>> addrs_;
    TxtAttrs txt_;
    std::map<std::uint32_t, IfaceState> ifaces_;
    std::optional<Instant> announce_at_;
    int announces_left_ = 0;
    std::vector<Pending> pending_;
    Instant next_query_{};
    std::optional<Instant> missing_at_;
    // When each (interface, name, type) was last asked for as missing.
    std::map<std::tuple<std::uint32_t, std::string, std::uint16_t>, Instant> asked_;
    std::deque<Sent> sent_;
    bool stopped_ = false;

    std::unordered_map<std::string, Peer> peers_;  // by instance label, lower case
    std::unordered_map<std::string, Host> hosts_;  // by host name, lower case
    std::optional<Instant> next_expiry_;

    std::deque<Transmit> transmits_;
    std::deque<std::pair<std::string, PeerReport>> events_;
};

}  // namespace taln_mdns
