/*
 * Finds an endpoint's published data by reading its TXT records and turning them into an
 * EndpointInfo. The builder yields a service holding an origin and a resolver; resolve wraps
 * dns_lookup in a stream, dns_lookup logs and tags the outcome, lookup_endpoint_info_staggered
 * races the attempts, and lookup_endpoint_info makes a single one. The coroutines take their
 * inputs by value, so they hold no reference to the service that started them. Failures leave
 * dns_lookup as one Error marked with DNS_PROVENANCE.
 */
#include "taln/address_lookup/dns.hpp"

#include "support/log/log.hpp"
#include "taln/defaults/defaults.hpp"

#include <fmt/format.h>

namespace taln::address_lookup {

namespace asio = boost::asio;

support::Expected<BoxedAddressLookup, support::Error> DnsAddressLookupBuilder::into_address_lookup(
    const BoundEndpoint& endpoint) && {
    // The closed check guards only the borrowed resolver: a builder that brought its own succeeds
    // even on a closed endpoint. Both fields are moved out below, so the builder is spent
    // afterwards.
    if (!dns_resolver) {
        if (endpoint.is_closed()) return support::unexpected(endpoint_closed_error());
        dns_resolver = endpoint.dns_resolver();
    }
    return BoxedAddressLookup(std::make_unique<DnsAddressLookup>(std::move(origin_domain), std::move(*dns_resolver)));
}

DnsAddressLookup::DnsAddressLookup(std::string origin_domain, taln_dns::DnsResolver dns_resolver)
    : origin_domain_(std::move(origin_domain)), dns_resolver_(std::move(dns_resolver)) {}

DnsAddressLookupBuilder DnsAddressLookup::ovrel_dns() {
    return DnsAddressLookupBuilder(taln::defaults::dns_origin_domain());
}

std::string DnsAddressLookup::debug_string() const {
    return fmt::format("DnsAddressLookup {{ origin_domain: \"{}\", dns_resolver: {} }}", origin_domain_,
                       dns_resolver_.debug_string());
}

std::string endpoint_record_name(const EndpointId& endpoint_id, std::string_view origin_domain) {
    return fmt::format("_taln.{}.{}", endpoint_id.encode_z32(), origin_domain);
}

asio::awaitable<support::Expected<EndpointInfo, support::Error>> lookup_endpoint_info(taln_dns::DnsResolver resolver,
                                                                                   std::string name) {
    auto records = co_await resolver.lookup_txt_with_timeout(name, taln_dns::LOOKUP_ATTEMPT_TIMEOUT);
    if (!records) co_return support::unexpected(taln_dns::to_lookup_error(std::move(records).error()));
    // The id is read back from the name rather than passed in, so callers must supply a name of
    // the form endpoint_record_name builds. This runs after the query, so a malformed name is
    // reported only once the query has succeeded.
    auto id = taln_dns::endpoint_id_from_txt_name(name);
    if (!id) co_return support::unexpected(taln_dns::to_lookup_error(std::move(id).error()));
    std::vector<std::string> texts;
    texts.reserve(records->size());
    for (const auto& record : *records) texts.push_back(record.to_string());
    auto attrs = taln_dns::parse_txt_attrs(texts);
    if (!attrs) co_return support::unexpected(taln_dns::to_lookup_error(std::move(attrs).error()));
    co_return taln_dns::endpoint_info_from_attrs(*id, *attrs);
}

asio::awaitable<support::Expected<EndpointInfo, taln_dns::StaggeredError>> lookup_endpoint_info_staggered(
    taln_dns::DnsResolver resolver, EndpointId endpoint_id, std::string origin_domain) {
    const support::async::Clock clock = resolver.clock();
    std::string name = endpoint_record_name(endpoint_id, origin_domain);
    // The attempt may run several times, so it captures copies and hands fresh ones to each
    // coroutine instead of moving them out on the first call.
    taln_dns::StaggeredAttempt<EndpointInfo> attempt = [resolver, name] {
        return lookup_endpoint_info(resolver, name);
    };
    auto race = taln_dns::race_staggered<EndpointInfo>(clock, taln_dns::LOOKUP_STAGGER_DELAYS_MS, std::move(attempt));
    co_return co_await std::move(race);
}

namespace {

asio::awaitable<LookupResult> dns_lookup(taln_dns::DnsResolver resolver, EndpointId endpoint_id,
                                         std::string origin_domain) {
    const std::string lookup_id = fmt::format("{}", endpoint_id.short_form());
    // The span copies in origin_domain before the lookup below moves it away; creating it later
    // would log a moved-from string.
    support::log::Span span = TSPAN_DEBUG("taln::address_lookup::dns", "DnsAddressLookup",
                                          {{"lookup_id", lookup_id}, {"origin_domain", origin_domain}});
    TLOG_TRACE("taln::address_lookup::dns", span, "starting DNS lookup");
    auto found = co_await lookup_endpoint_info_staggered(std::move(resolver), endpoint_id, std::move(origin_domain));
    if (!found) {
        support::Error error = found.error().to_error();
        TLOG_DEBUG("taln::address_lookup::dns", span, "DNS lookup failed: {}", error.chain_string());
        co_return support::unexpected(Error(DNS_PROVENANCE, std::move(error)));
    }
    TLOG_DEBUG("taln::address_lookup::dns", span, {{"info", *found}}, "DNS lookup success");
    co_return Item{std::move(*found), DNS_PROVENANCE, std::nullopt};
}

}  // namespace

BoxedItemStream DnsAddressLookup::resolve(const EndpointId& endpoint_id) {
    return std::make_unique<OnceItemStream>([resolver = dns_resolver_, endpoint_id, origin = origin_domain_] {
        return dns_lookup(resolver, endpoint_id, origin);
    });
}

}  // namespace taln::address_lookup
