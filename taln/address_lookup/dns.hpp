// The DNS address lookup: resolves an endpoint id from the TXT records of "_taln.<z-base-32 id>.<origin>"
// through the endpoint's DNS front, as a staggered lookup (attempts at 0, 200, 300, 600, 1000, 2000 and
// 3000 ms, each limited to 3 s; the first success wins). It does not publish.
//
//     DnsAddressLookupBuilder b = DnsAddressLookup::ovrel_dns();     // the maker's origin
//     auto service = std::move(b).into_address_lookup(endpoint);     // the endpoint's resolver
//     auto stream = (*service)->resolve(remote_id);                  // one Item or one Error, then the end
#pragma once

#include "taln/address_lookup/address_lookup.hpp"
#include "taln_dns/resolver.hpp"
#include "taln_dns/staggered.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace taln::address_lookup {

inline constexpr std::string_view DNS_PROVENANCE = "dns";

struct DnsAddressLookupBuilder final : AddressLookupBuilder {
    std::string origin_domain;
    // Without one the service uses the endpoint's resolver.
    std::optional<taln_dns::DnsResolver> dns_resolver{};

    DnsAddressLookupBuilder(std::string origin, std::optional<taln_dns::DnsResolver> resolver = std::nullopt)
        : origin_domain(std::move(origin)), dns_resolver(std::move(resolver)) {}

    // Errors: `AddressLookupBuilderError::EndpointClosed` when the builder has no resolver and the endpoint
    // is closed.
    support::Expected<BoxedAddressLookup, support::Error> into_address_lookup(
        const BoundEndpoint& endpoint) && override;
};

class DnsAddressLookup final : public AddressLookup {
public:
    DnsAddressLookup(std::string origin_domain, taln_dns::DnsResolver dns_resolver);

    // A builder without resolver for the maker's origin (`taln::defaults::dns_origin_domain`).
    static DnsAddressLookupBuilder ovrel_dns();

    const std::string& origin_domain() const { return origin_domain_; }

    // DnsAddressLookup { origin_domain: "…", dns_resolver: DnsResolver { … } }
    std::string debug_string() const override;
    // A stream that runs one lookup when first read and yields its Item or Error. It owns copies of the
    // origin and the resolver, so it may outlive the service.
    BoxedItemStream resolve(const EndpointId& endpoint_id) override;

private:
    std::string origin_domain_;
    taln_dns::DnsResolver dns_resolver_;
};

// "_taln.<52 z-base-32 characters>.<origin>", the origin as given.
std::string endpoint_record_name(const EndpointId& endpoint_id, std::string_view origin_domain);

// One attempt: the TXT records of `name` (limited to 3 s) read as the record of the id in the name.
// Errors: `LookupError` (LookupFailed with the DnsError, ParseError with the reader's error).
boost::asio::awaitable<support::Expected<EndpointInfo, support::Error>> lookup_endpoint_info(
    taln_dns::DnsResolver resolver, std::string name);

// The staggered lookup of an endpoint's record, on the resolver's clock.
boost::asio::awaitable<support::Expected<EndpointInfo, taln_dns::StaggeredError>> lookup_endpoint_info_staggered(
    taln_dns::DnsResolver resolver, EndpointId endpoint_id, std::string origin_domain);

}  // namespace taln::address_lookup
