// The multicast DNS discovery engine without I/O: datagrams and time go in, datagrams, timer deadlines and
// peer reports come out. The Asio shell (engine.hpp) feeds it from a socket and a clock.
//
// Records of one endpoint announced under the service name S and the peer name P:
//   _S._udp.local            PTR  P._S._udp.local                   (shared)
//   P._S._udp.local          SRV  0 0 <port> <port>.P.local          one per announced port (cache flush)
//   P._S._udp.local          TXT  "key=value" / "key" per attribute  (cache flush)
//   <port>.P.local           A / AAAA  the addresses given with that port (cache flush)
// so a reader gets back exactly the (address, port) pairs that were handed in, port by port.
//
// Timing, all from the cadence C and the scheduling factor F:
//   - a query for the service is multicast at once and then every C;
//   - records carry a TTL of C * F (whole seconds, at least 1): a peer not heard for F cadences expires;
//   - a change of the local data is announced after kAnnounceCoalesce (so a burst of commands gives one
//     packet) and once more kAnnounceRepeat later; records that are no longer announced get a goodbye
//     (TTL 0) in the same packet;
//   - queries for our names are answered kResponseDelay later, several queries in that window at once.
// The endpoint is announced (and answers queries) only while it holds at least one address.
//
// Reading: responses from a source port other than 5353 are ignored. A peer's report is its (address,
// port) pairs and TXT attributes; it is emitted when it differs from the last one emitted for that peer,
// and an announced peer whose addresses are all gone (expired or said goodbye) is reported once with no
// addresses. The peer table is bounded (kMaxPeers, the least recently heard evicted and reported gone), as
// are the ports per peer and the addresses per host name: the input is anyone's multicast.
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
inline constexpr Duration kResponseDelay = std::chrono::milliseconds(20);
// A cadence below this would flood the link; it is raised to it.
inline constexpr Duration kMinCadence = std::chrono::milliseconds(100);
inline constexpr std::uint32_t kMaxTtlSecs = 4500;

inline constexpr std::size_t kMaxPeers = 1024;
inline constexpr std::size_t kMaxPortsPerPeer = 16;
inline constexpr std::size_t kMaxAddrsPerHost = 32;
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

struct CoreConfig {
    std::string service_name;
    std::string peer_name;
    Duration cadence = std::chrono::seconds(1);
    double scheduling_factor = 2.5;
};

class MdnsCore {
public:
    // Errors: the service or peer name cannot form multicast DNS names.
    static support::Expected<MdnsCore, support::Error> create(const CoreConfig& config, Instant now);

    // ---- what to announce ----
    void remove_all_addrs(Instant now);
    void add_addrs(std::uint16_t port, std::span<const IpAddr> ips, Instant now);
    support::Expected<void, TxtAttrError> set_txt_attr(std::string_view key, std::optional<std::string> value,
                                                       Instant now);
    void remove_txt_attr(std::string_view key, Instant now);
    // Says goodbye for everything announced and stops announcing.
    void shutdown();

    // ---- I/O ----
    void handle_datagram(std::span<const std::uint8_t> bytes, std::uint16_t source_port, Instant now);
    void handle_timeout(Instant now);
    std::optional<Instant> poll_timeout() const;
    // The next datagram for the multicast group.
    std::optional<std::vector<std::uint8_t>> poll_transmit();
    // The next peer report: (peer name, report).
    std::optional<std::pair<std::string, PeerReport>> poll_event();

    std::uint32_t ttl_secs() const { return ttl_secs_; }
    std::size_t peer_count() const { return peers_.size(); }

private:
    struct AddrEntry {
        IpAddr ip;
        Instant expiry;
    };
    struct SrvEntry {
        std::uint16_t port;
        support::dns::Name target;
        Instant expiry;
    };
    struct Peer {
        std::string name;  // the instance label as heard
        std::vector<SrvEntry> srvs;
        std::optional<std::pair<TxtAttrs, Instant>> txt;
        std::map<std::string, std::vector<AddrEntry>> hosts;  // by target text, lower case
        Instant last_seen{};
        std::optional<PeerReport> last_report;
    };

    MdnsCore() = default;

    void schedule_announce(Instant now);
    std::vector<support::dns::Record> current_records() const;
    void push_message(const support::dns::Message& m);
    void send_query();
    bool question_is_ours(const support::dns::Question& q) const;
    void handle_response(const support::dns::Message& m, Instant now);
    Peer* peer_for_instance(const support::dns::Name& name, Instant now, bool create);
    void refresh_report(Peer& p);
    void expire(Instant now);
    void recompute_next_expiry();

    Duration cadence_{};
    std::uint32_t ttl_secs_ = 1;
    std::string peer_name_;
    support::dns::Name service_type_;
    support::dns::Name instance_;

    std::map<std::uint16_t, std::vector<IpAddr>> addrs_;
    TxtAttrs txt_;
    std::vector<support::dns::Record> announced_;
    std::optional<Instant> announce_at_;
    int announces_left_ = 0;
    std::optional<Instant> respond_at_;
    Instant next_query_{};
    bool stopped_ = false;

    std::unordered_map<std::string, Peer> peers_;  // by instance label, lower case
    std::optional<Instant> next_expiry_;

    std::deque<std::vector<std::uint8_t>> transmits_;
    std::deque<std::pair<std::string, PeerReport>> events_;
};

}  // namespace taln_mdns
