// The library maker's services the default endpoint preset uses, in one place: the DNS origin under which
// endpoint records are looked up and the record relay that stores signed endpoint packets, each in a
// production and a staging form, and the environment settings that choose or replace them.
//
//     TALN_FORCE_STAGING_RELAYS  present and non-empty (and valid UTF-8): the staging services
//     TALN_DNS_ORIGIN            replaces the DNS origin (self-hosting, tests)
//     TALN_PKARR_RELAY_URL       replaces the record relay URL (self-hosting, tests)
#pragma once

#include "support/url/url.hpp"

#include <string>
#include <string_view>

namespace taln::defaults {

inline constexpr std::string_view PROD_DNS_ORIGIN_DOMAIN = "dns.tolvane.dev.";
inline constexpr std::string_view STAGING_DNS_ORIGIN_DOMAIN = "staging-dns.tolvane.dev.";
// The record relays live on the hosts of the DNS origins (without the trailing dot).
inline constexpr std::string_view PROD_PKARR_RELAY_URL = "https://dns.tolvane.dev/pkarr";
inline constexpr std::string_view STAGING_PKARR_RELAY_URL = "https://staging-dns.tolvane.dev/pkarr";

inline constexpr const char* ENV_FORCE_STAGING_RELAYS = "TALN_FORCE_STAGING_RELAYS";
inline constexpr const char* ENV_DNS_ORIGIN = "TALN_DNS_ORIGIN";
inline constexpr const char* ENV_PKARR_RELAY_URL = "TALN_PKARR_RELAY_URL";

// Whether TALN_FORCE_STAGING_RELAYS holds a non-empty, valid UTF-8 text.
bool force_staging_infra();

// TALN_DNS_ORIGIN when it is set and non-empty; otherwise the staging or production origin.
std::string dns_origin_domain();

// TALN_PKARR_RELAY_URL when it is set, non-empty and an absolute http(s) URL (a value that is not is
// logged and ignored); otherwise the staging or production record relay. Read on every call.
support::url::Url pkarr_relay_url();

}  // namespace taln::defaults

namespace taln::defaults {

// The default relay servers, production and staging (fully qualified host names).
inline constexpr std::string_view PROD_NA_EAST_RELAY_HOSTNAME = "use1-1.relay.tolvane.dev.";
inline constexpr std::string_view PROD_NA_WEST_RELAY_HOSTNAME = "usw1-1.relay.tolvane.dev.";
inline constexpr std::string_view PROD_EU_RELAY_HOSTNAME = "euc1-1.relay.tolvane.dev.";
inline constexpr std::string_view PROD_AP_RELAY_HOSTNAME = "aps1-1.relay.tolvane.dev.";
inline constexpr std::string_view STAGING_NA_EAST_RELAY_HOSTNAME = "staging-use1-1.relay.tolvane.dev.";
inline constexpr std::string_view STAGING_EU_RELAY_HOSTNAME = "staging-euc1-1.relay.tolvane.dev.";

}  // namespace taln::defaults
