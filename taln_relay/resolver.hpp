// How the relay dialer resolves host names: a `HostResolver` yields the IP addresses of a URL's host one
// at a time, as its lookups deliver them, and then ends.
//
//     auto lookup = co_await resolver->resolve_host_all(url, kDnsLookupTimeout);
//     while (auto item = co_await lookup.items.recv()) {    // also usable as a select branch (on_recv)
//         if (*item) use(**item); else note(item->error());  // an address, or a DNS error
//     }
//     // dropping `lookup` cancels what is still running
//
// The endpoint's DNS front implements this interface over its stub resolver. `StaticResolver` answers
// from a table of names, for tests and fixed set-ups.
//
// Items of a lookup, as the DNS front yields them: a host that is an IP address gives that one address; a
// URL without a host gives the one error `DnsError::MissingHost`; a domain starts its IPv4 and IPv6
// lookups at once, each bounded by the time-out, and yields their addresses as they come. When no address
// was yielded, one last error comes before the end: `ResolveBoth` when both families failed, else
// `NoResponse`.
#pragma once

#include "support/async/channel.hpp"
#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/url/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace taln_relay {

// DNS failures. Only `Resolve` carries a cause (the stub resolver's error).
enum class DnsError { Timeout, NoResponse, ResolveBoth, MissingHost, Resolve, InvalidResponse, NxDomain };

// An address, or a DNS error (any error type of the resolver; `DnsError` for this module's own).
using ResolveItem = support::Expected<boost::asio::ip::address, support::Error>;

// One running lookup. `items` ends after the last item; dropping the lookup stops its work.
struct HostLookup {
    support::async::UnboundedReceiver<ResolveItem> items;
    std::shared_ptr<void> work;
};

// The address of a URL whose host is an IP address literal; nothing for a domain or no host.
std::optional<boost::asio::ip::address> literal_address(const support::url::Url& url);

// `DnsError::ResolveBoth` with the two families' errors in its message.
support::Error resolve_both_error(const support::Error& ipv4, const support::Error& ipv6);

class HostResolver {
public:
    virtual ~HostResolver() = default;

    // Starts resolving the host of `url`; each family's lookup is bounded by `timeout`. Runs its work on
    // the calling coroutine's executor.
    virtual boost::asio::awaitable<HostLookup> resolve_host_all(const support::url::Url& url,
                                                                support::async::Duration timeout) = 0;
};

// Answers from a table: each name has a script of items, each delivered `delay` after the lookup
// started (on the given clock), in the order of their delays. A name without an entry fails both
// families with NXDOMAIN. Hosts that are IP addresses and URLs without a host are answered as the DNS
// front does. Thread-safe.
class StaticResolver final : public HostResolver {
public:
    struct Entry {
        std::variant<boost::asio::ip::address, support::Error> item;
        support::async::Duration delay{};
    };

    explicit StaticResolver(support::async::Clock clock = support::async::Clock::system());

    // Replaces the script of `host` (a domain as the URL parser writes it: lower case).
    void set(const std::string& host, std::vector<Entry> entries);
    // Shorthand: these addresses at once.
    void set_addresses(const std::string& host, const std::vector<boost::asio::ip::address>& addresses);

    struct Lookup {
        std::string host;
        support::async::Duration timeout;
    };
    // Every lookup made so far (host text of the URL, "" without a host).
    std::vector<Lookup> lookups() const;

    boost::asio::awaitable<HostLookup> resolve_host_all(const support::url::Url& url,
                                                        support::async::Duration timeout) override;

private:
    support::async::Clock clock_;
    mutable std::mutex m_;
    std::map<std::string, std::vector<Entry>, std::less<>> table_;
    std::vector<Lookup> lookups_;
};

}  // namespace taln_relay

template <>
struct support::ErrorCatalog<taln_relay::DnsError> {
    static constexpr std::string_view type_name = "DnsError";
    static constexpr ErrorVariant variants[] = {
        {"Timeout", "Request timed out"},
        {"NoResponse", "No response"},
        {"ResolveBoth", "Resolve failed"},
        {"MissingHost", "Missing host"},
        {"Resolve", "Failed to resolve"},
        {"InvalidResponse", "Invalid DNS response: not a query for _taln.z32encodedpubkey"},
        {"NxDomain", "Domain name does not exist (NXDOMAIN)"},
    };
};
