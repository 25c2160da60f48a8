// Address lookup on the local network: the endpoint announces itself over multicast DNS and finds the
// other endpoints that announce themselves under the same service name.
//
//     MdnsAddressLookupBuilder builder;                   // service name "talnv1", advertising
//     auto lookup = builder.build(bound_endpoint);        // on its executor, clock and endpoint id
//     (*lookup)->publish(data);                       // announced (when `advertise` is on)
//     auto stream = (*lookup)->resolve(peer_id);      // what is known now, then changes, for a while
//     auto events = co_await (*lookup)->subscribe();  // Discovered / Expired of later reports
//
// One service task owns all state (the address book, open resolutions, subscribers); the lookup object
// only puts messages into its inbox and sets the watched value of the data to announce. Dropping the
// lookup (or stop()) says goodbye on the local network at once, then cancels the task, which ends every
// stream.
//
// An endpoint announces: its IP socket addresses grouped by port, the TXT attribute "relay" (its first
// relay URL) and "user-data". Attributes the published data no longer holds are withdrawn, so peers never
// read a stale relay or user data. The address book holds at most kMaxBookEntries endpoints; the least
// recently reported one makes room.
//
// As a service of the endpoint's set it is made by `into_address_lookup`, like every other service:
//
//     auto service = std::move(builder).into_address_lookup(bound_endpoint);
//     services.add_boxed(std::move(*service));
#pragma once

#include "support/async/channel.hpp"
#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "support/async/watch.hpp"
#include "taln/address_lookup/address_lookup.hpp"
#include "taln_mdns/engine.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace taln_mdns {

using taln::address_lookup::AddressLookup;
using taln::address_lookup::AddressLookupBuilder;
using taln::address_lookup::AddressLookupBuilderError;
using taln::address_lookup::BoundEndpoint;
using taln::address_lookup::BoxedAddressLookup;
using taln::address_lookup::BoxedItemStream;
using taln::address_lookup::Item;
using taln::address_lookup::ItemStream;
using taln::address_lookup::LookupResult;
using taln_dns::AddrFilter;
using taln_dns::EndpointData;
using taln_dns::EndpointId;
using taln_dns::EndpointInfo;
using taln_dns::UserData;

inline constexpr std::string_view kProvenance = "mdns";
inline constexpr std::string_view kDefaultServiceName = "talnv1";
inline constexpr Duration kDefaultInterval = std::chrono::milliseconds(700);
inline constexpr double kSchedulingFactor = 2.5;
inline constexpr std::size_t kInboxCapacity = 64;
inline constexpr std::size_t kResultCapacity = 20;
inline constexpr std::size_t kEventCapacity = 20;
inline constexpr std::size_t kMaxBookEntries = 1024;
inline constexpr Duration kMinResolutionTimeout = std::chrono::seconds(10);
inline constexpr Duration kResolutionSlack = std::chrono::seconds(5);
// Attribute keys.
inline constexpr std::string_view kRelayAttr = "relay";
inline constexpr std::string_view kUserDataAttr = "user-data";

// A peer appeared or changed.
struct Discovered {
    EndpointInfo endpoint_info;
    std::optional<std::uint64_t> last_updated;
    friend bool operator==(const Discovered&, const Discovered&) = default;
};
// A peer's announcement expired.
struct Expired {
    EndpointId endpoint_id;
    friend bool operator==(const Expired&, const Expired&) = default;
};
using DiscoveryEvent = std::variant<Discovered, Expired>;

std::string debug_string(const DiscoveryEvent& event);

// The endpoint id's 32 bytes in lower-case RFC 4648 base32 without padding (52 characters).
std::string peer_name(const EndpointId& id);

// How long one resolution is answered: max(10 s, interval + interval / 5 + 5 s), saturating.
Duration resolution_timeout(Duration interval);

// What a peer report says.
struct Unreadable {};
struct OwnAnnouncement {};
using ReportReading = std::variant<Unreadable, OwnAnnouncement, Expired, Item>;

ReportReading read_peer_report(const std::string& peer_name, const PeerReport& report, const EndpointId& self);

// Tells the engine to announce `data` (after `filter`), replacing what it announced before.
void announce(DiscoveryEngine& engine, const EndpointData& data, const AddrFilter& filter);

// Inbox messages of the service task.
namespace message {
struct Discovered {
    std::string peer_name;
    PeerReport report;
};
struct SendAddrs {
    EndpointId endpoint_id;
    support::async::Sender<LookupResult> results;
};
struct Timeout {
    EndpointId endpoint_id;
    std::size_t request_id;
};
struct Subscribe {
    support::async::Sender<DiscoveryEvent> events;
};
}  // namespace message
using Message = std::variant<message::Discovered, message::SendAddrs, message::Timeout, message::Subscribe>;

class MdnsAddressLookup;

class MdnsAddressLookupBuilder final : public AddressLookupBuilder {
public:
    std::string service_name = std::string(kDefaultServiceName);
    bool advertise = true;
    Duration interval = kDefaultInterval;
    AddrFilter filter{};
    // Starts the discovery engine; tests put a stand-in here.
    EngineStarter starter = start_mdns_engine;

    // Starts the engine and the service task on the endpoint's executor, with its clock and its id (the
    // public key of its secret key). Errors: `AddressLookupBuilderError::User` ("Service 'mdns' error")
    // with the engine's error as source.
    support::Expected<std::unique_ptr<MdnsAddressLookup>, support::Error> build(
        const BoundEndpoint& endpoint) const;
    // The same, as one of the endpoint's services.
    support::Expected<BoxedAddressLookup, support::Error> into_address_lookup(const BoundEndpoint& endpoint) &&
        override;
};

class MdnsAddressLookup final : public AddressLookup {
public:
    ~MdnsAddressLookup() override;

    // MdnsAddressLookup { handle: .., sender: .., advertise: true, local_addrs: None }
    std::string debug_string() const override;
    // Never waits; nothing happens with `advertise` off.
    void publish(const EndpointData& data) override;
    // Always a stream: the known item at once, then new or changed ones, until the resolution time-out.
    BoxedItemStream resolve(const EndpointId& id) override;
    // Events of reports handled after this call; ends when the service ends.
    boost::asio::awaitable<support::async::Receiver<DiscoveryEvent>> subscribe();
    // Says goodbye on every interface before it returns (peers drop this endpoint at once instead of
    // when its records expire), stops the engine and cancels the service task, which ends every open
    // resolution and subscription. For an owner that stops the endpoint while others still hold the
    // lookup; dropping the last holder does the same.
    void stop();

private:
    friend class MdnsAddressLookupBuilder;
    MdnsAddressLookup(support::async::TaskHandle<void> handle, std::shared_ptr<DiscoveryEngine> engine,
                      support::async::Sender<Message> sender, bool advertise,
                      support::async::WatchSender<std::optional<EndpointData>> local_addrs);

    support::async::TaskHandle<void> handle_;
    std::shared_ptr<DiscoveryEngine> engine_;
    support::async::Sender<Message> sender_;
    bool advertise_;
    support::async::WatchSender<std::optional<EndpointData>> local_addrs_;
};

}  // namespace taln_mdns
