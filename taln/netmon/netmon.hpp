// The network monitor: the machine's interfaces with their addresses (IPv6 address flags included), the
// interface of the default route, and a watch that changes when any of it changes. On Linux it reads
// and follows rtnetlink (links, addresses, routes).
//
//     auto mon = co_await RtnetlinkMonitor::create(ex);       // first reading done
//     auto rx = (*mon)->interface_state();                     // WatchReceiver<State>
//     while (co_await rx.changed()) { auto st = rx.get(); bool major = old.is_major_change(st); ... }
//     co_await (*mon)->network_change();                       // "look again now"
#pragma once

#include "support/async/watch.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/udp/udp.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace taln::netmon {

using IpAddr = support::udp::IpAddr;

struct Ipv6Flags {
    bool deprecated = false;
    bool temporary = false;
    bool tentative = false;
    bool duplicated = false;
    bool permanent = false;
    friend bool operator==(const Ipv6Flags&, const Ipv6Flags&) = default;
};

struct InterfaceAddr {
    IpAddr ip{};
    std::uint8_t prefix_len = 0;
    Ipv6Flags flags{};  // IPv6 only
    friend bool operator==(const InterfaceAddr&, const InterfaceAddr&) = default;
};

struct Interface {
    std::string name;
    std::uint32_t index = 0;
    bool up = false;
    bool loopback = false;
    std::vector<InterfaceAddr> addrs;
    friend bool operator==(const Interface&, const Interface&) = default;
};

// One reading of the interfaces.
struct State {
    std::vector<Interface> interfaces;  // by index
    std::optional<std::string> default_route_interface;
    bool have_v4 = false;  // a usable (non-loopback, non-link-local) IPv4 address exists
    bool have_v6 = false;  // a usable global IPv6 address exists

    // Addresses of interfaces that are up: loopback ones in `loopback_addrs`, the others in
    // `regular_addrs`; IPv6 link-local addresses are left out of both.
    std::vector<IpAddr> regular_addrs() const;
    std::vector<IpAddr> loopback_addrs() const;
    // The flags of an IPv6 address, from the first interface that lists it.
    std::optional<Ipv6Flags> flags_of(const IpAddr& ip) const;
    // Whether going from this state to `next` is a major change: the default-route interface changed,
    // connectivity of a family came or went, or a usable address was added or removed.
    bool is_major_change(const State& next) const;
    std::string debug_string() const;
    friend bool operator==(const State&, const State&) = default;
};

// What the socket uses of a monitor.
class Monitor {
public:
    virtual ~Monitor() = default;
    virtual support::async::WatchReceiver<State> interface_state() = 0;
    // Asks the monitor to read the interfaces again; completes when the request was taken.
    virtual boost::asio::awaitable<void> network_change() = 0;
};

// The monitor over rtnetlink. It runs its own task on `ex` until it is destroyed.
class RtnetlinkMonitor final : public Monitor {
public:
    static boost::asio::awaitable<support::Expected<std::shared_ptr<RtnetlinkMonitor>, support::Error>> create(
        boost::asio::any_io_executor ex);
    ~RtnetlinkMonitor() override;

    support::async::WatchReceiver<State> interface_state() override;
    boost::asio::awaitable<void> network_change() override;

    struct Impl;

private:
    explicit RtnetlinkMonitor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// One synchronous reading of the interfaces through rtnetlink.
support::Expected<State, support::Error> read_state();

}  // namespace taln::netmon
