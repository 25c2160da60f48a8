// The DNS front of the endpoint library: `DnsResolver`, a shared handle over a replaceable `Resolver`
// backend, with time-limited lookups that restart when the backend is replaced, dual-stack host lookups
// and the relay client's all-addresses stream.
//
//     DnsResolver dns = Builder{}.build(io.get_executor());       // c-ares over /etc/resolv.conf
//     auto v4 = co_await dns.lookup_ipv4_with_timeout("relay.example", 3s);
//     auto txt = co_await dns.lookup_txt_with_timeout("_taln.<z32>.origin", LOOKUP_ATTEMPT_TIMEOUT);
//     auto all = co_await dns.lookup_host_dual_stack_staggered("relay.example", LOOKUP_ATTEMPT_TIMEOUT,
//                                                              LOOKUP_STAGGER_DELAYS_MS);
//     auto lookup = co_await dns.resolve_host_all(url, 3s);     // items: an address or a DnsError
//     dns.reset();                                              // after a network change
//
// Copies share one front. Lookups take the current backend without locking and keep it alive until they
// end; `reset` swaps in the backend's fresh copy atomically and wakes every time-limited lookup, which
// abandons its query and starts again on the new backend with its full time-out. A lookup checks, in this
// order, its result, the reset signal and its time-out. All waits run on the front's clock.
//
// Errors of lookups are `DnsError` values (support::Error of that catalogue): "Request timed out", "No
// response", "Resolve failed, IPv4: {}, IPv6: {}", "Missing host", "Failed to resolve" (with the stub
// resolver's error as source), "Invalid DNS response: not a query for _taln.z32encodedpubkey",
// "Domain name does not exist (NXDOMAIN)".
#pragma once

#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_dns/staggered.hpp"
#include "taln_relay/resolver.hpp"
#include "taln_relay/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace support::url {
class Url;
}

namespace taln_dns {

// The relay client defines the DNS error catalogue and the host-resolver interface it dials through;
// the front implements that interface and uses the same errors.
using DnsError = taln_relay::DnsError;
using taln_relay::HostLookup;
using taln_relay::ResolveItem;
// `DnsError::ResolveBoth` with the two families' messages.
using taln_relay::resolve_both_error;

// Looking up an endpoint's TXT records. ParseError: source the TXT attribute `ParseError`;
// LookupFailed: source the `DnsError`.
enum class LookupError { ParseError, LookupFailed };

// `error` as a LookupError: a TXT attribute `ParseError` becomes ParseError, anything else (a DnsError)
// LookupFailed; the error is kept as source.
support::Error to_lookup_error(support::Error error,
                               std::source_location where = std::source_location::current());

// The character-strings of one TXT record, as bytes.
class TxtRecordData {
public:
    TxtRecordData() = default;
    explicit TxtRecordData(std::vector<std::string> strings) : strings_(std::move(strings)) {}

    const std::vector<std::string>& strings() const { return strings_; }
    // Each string decoded as UTF-8 (invalid sequences become U+FFFD), joined without separator.
    std::string to_string() const;

    friend bool operator==(const TxtRecordData&, const TxtRecordData&) = default;

private:
    std::vector<std::string> strings_;
};

using Ipv4Addrs = std::vector<boost::asio::ip::address_v4>;
using Ipv6Addrs = std::vector<boost::asio::ip::address_v6>;
using IpAddrs = std::vector<boost::asio::ip::address>;
using TxtRecords = std::vector<TxtRecordData>;

// A DNS backend. Lookups may run concurrently from any thread; a pending lookup holds what it needs, so
// it may outlive the call that started it (the front keeps the backend alive meanwhile). Errors are
// DnsError values.
class Resolver {
public:
    virtual ~Resolver() = default;

    virtual std::string debug_string() const = 0;
    virtual boost::asio::awaitable<support::Expected<Ipv4Addrs, support::Error>> lookup_ipv4(std::string host) = 0;
    virtual boost::asio::awaitable<support::Expected<Ipv6Addrs, support::Error>> lookup_ipv6(std::string host) = 0;
    virtual boost::asio::awaitable<support::Expected<TxtRecords, support::Error>> lookup_txt(std::string name) = 0;
    // Forgets what the backend has cached.
    virtual void clear_cache() = 0;
    // A new backend of the same kind and configuration.
    virtual std::shared_ptr<Resolver> reset() = 0;
};

enum class FallbackStrategy {
    Eager,          // ask the fallback servers together with the primary ones; the first answer wins
    IfSystemEmpty,  // use the fallback servers only when no primary server is configured
    Deferred,       // ask the fallback servers when the primary ones fail to answer
};

// One name server: UDP, and TCP for truncated answers, at the same port.
struct NameServerConfig {
    boost::asio::ip::address address;
    std::uint16_t port = 53;

    friend bool operator==(const NameServerConfig&, const NameServerConfig&) = default;
};

class DnsResolver;

// The settings of a front's default backend. Defaults: what every default resolver uses.
struct Builder {
    // For encrypted name-server protocols. The stub resolver speaks plain DNS over UDP and TCP only, so
    // it is kept for the caller's sake and not consulted.
    std::optional<taln_relay::TlsClientConfig> tls_client_config{};
    // Added after the system's servers.
    std::vector<NameServerConfig> nameservers{};
    // Empty: the built-in list of public resolvers (when `fallback` is set).
    std::vector<NameServerConfig> fallback_nameservers{};
    // Whether /etc/resolv.conf supplies the primary servers and the search settings.
    bool use_system_config = true;
    // None: no fallback servers at all (`fallback_nameservers` is ignored).
    std::optional<FallbackStrategy> fallback = FallbackStrategy::Deferred;
    // The clock of the front's time-outs.
    support::async::Clock clock{};

    // A front over a `DefaultResolver` made from these settings, running its sockets on `executor`.
    DnsResolver build(const boost::asio::any_io_executor& executor) const;
};

class DnsResolver {
public:
    // A front over `backend`.
    explicit DnsResolver(std::shared_ptr<Resolver> backend, support::async::Clock clock = {});

    // The current backend.
    std::shared_ptr<Resolver> backend() const;
    const support::async::Clock& clock() const;
    // "DnsResolver { backend: ... }".
    std::string debug_string() const;

    // Time-limited lookups: the result, or DnsError::Timeout once `timeout` passed first; a reset
    // restarts the query on the new backend with the full time-out again.
    boost::asio::awaitable<support::Expected<Ipv4Addrs, support::Error>> lookup_ipv4_with_timeout(
        std::string host, support::async::Duration timeout) const;
    boost::asio::awaitable<support::Expected<Ipv6Addrs, support::Error>> lookup_ipv6_with_timeout(
        std::string host, support::async::Duration timeout) const;
    boost::asio::awaitable<support::Expected<TxtRecords, support::Error>> lookup_txt_with_timeout(
        std::string name, support::async::Duration timeout) const;

    // Both families at once, each with `timeout`: the IPv4 addresses then the IPv6 addresses; one family's
    // failure is dropped when the other succeeds (even with no address); both failing gives ResolveBoth.
    boost::asio::awaitable<support::Expected<IpAddrs, support::Error>> lookup_host_dual_stack(
        std::string host, support::async::Duration timeout) const;
    // `race_staggered` over `lookup_host_dual_stack`.
    boost::asio::awaitable<support::Expected<IpAddrs, StaggeredError>> lookup_host_dual_stack_staggered(
        std::string host, support::async::Duration timeout, std::span<const std::uint64_t> delays_ms) const;

    // All addresses of the URL's host, as a stream (see taln_relay/resolver.hpp): a URL without a host
    // yields MissingHost; an IP literal yields itself without a lookup; a name starts both families at once
    // (each with `timeout`) and yields each family's addresses as they come, IPv4 first when both are
    // ready; when no address came, one last error: ResolveBoth when both failed, else NoResponse. The
    // lookups run as a task on the caller's executor until the stream ends or is dropped.
    boost::asio::awaitable<HostLookup> resolve_host_all(const support::url::Url& url,
                                                        support::async::Duration timeout) const;
    // This front as the relay client's host resolver.
    std::shared_ptr<taln_relay::HostResolver> host_resolver() const;

    // Replaces the backend with its `reset()` unless another reset replaced it meanwhile (then the new one
    // is dropped), and wakes every time-limited lookup. Never fails, never waits.
    void reset() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace taln_dns

template <>
struct support::ErrorCatalog<taln_dns::LookupError> {
    static constexpr std::string_view type_name = "LookupError";
    static constexpr ErrorVariant variants[] = {
        {"ParseError", "Malformed txt from lookup"},
        {"LookupFailed", "Failed to resolve TXT record"},
    };
};

// "{}" is the text form.
template <>
struct fmt::formatter<taln_dns::TxtRecordData> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const taln_dns::TxtRecordData& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
    }
};
