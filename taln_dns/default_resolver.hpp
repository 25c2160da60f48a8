// The default DNS backend: the c-ares stub resolver, driven through Asio on a strand of the executor it
// is given (its sockets are watched with descriptor waits, its retransmissions with a timer; no thread
// blocks).
//
// Lookups: "localhost" is answered with 127.0.0.1 or ::1 without asking anyone; A and AAAA lookups then
// consult the hosts file; otherwise the name is asked of the name servers (with the search domains of
// the system configuration, when it is used), UDP first and TCP for truncated answers. The answer keeps
// the records of the asked type from its answer section, in order; an answer without them is an empty
// success. Failures become DnsError: time-out → Timeout, NXDOMAIN → NxDomain, a malformed answer →
// InvalidResponse, anything else (no name servers, a server error code, refused connections, a bad
// name) → Resolve with the stub resolver's error as source.
//
// Servers: the system's (from resolv.conf, when `use_system_config`) followed by `nameservers`. Fallback
// servers, when a strategy is set: Deferred asks them after the primary servers failed to answer (time-out,
// refused, a server error code, a malformed answer); Eager asks both at once and takes the first real
// answer (addresses, no data or NXDOMAIN); IfSystemEmpty uses them as the servers when no primary server
// is configured. c-ares 1.18 keeps no cache, so `clear_cache` has nothing to clear.
#pragma once

#include "taln_dns/resolver.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace taln_dns {

// What a DefaultResolver is made from.
struct StubConfig {
    // Whether the system's configuration (servers, search domains, options) is read from `resolv_conf`.
    bool use_system_config = true;
    std::string resolv_conf = "/etc/resolv.conf";
    // Added after the system's servers.
    std::vector<NameServerConfig> nameservers{};
    // None: no fallback servers.
    std::optional<FallbackStrategy> fallback{};
    std::vector<NameServerConfig> fallback_nameservers{};
};

// The public resolvers asked when a fallback strategy is set without fallback servers of its own.
std::vector<NameServerConfig> public_fallback_nameservers();

class DefaultResolver final : public Resolver {
public:
    DefaultResolver(boost::asio::any_io_executor executor, StubConfig config);
    ~DefaultResolver() override;

    // "DefaultResolver(CAres { servers: [...], fallback: ..., system_config: ... })".
    std::string debug_string() const override;
    boost::asio::awaitable<support::Expected<Ipv4Addrs, support::Error>> lookup_ipv4(std::string host) override;
    boost::asio::awaitable<support::Expected<Ipv6Addrs, support::Error>> lookup_ipv6(std::string host) override;
    boost::asio::awaitable<support::Expected<TxtRecords, support::Error>> lookup_txt(std::string name) override;
    void clear_cache() override;
    // A new resolver over the same settings; the system configuration is read again.
    std::shared_ptr<Resolver> reset() override;

    // The servers asked first and the fallback servers, as "address:port" texts.
    std::vector<std::string> primary_servers() const;
    std::vector<std::string> fallback_servers() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace taln_dns
