// Whether an IP address counts as on the local network: private, loopback, link-local, shared address
// space, the unspecified and broadcast addresses, and the IPv4-mapped forms of those. Peers' addresses
// are kept, exchanged and dialled by this one rule.
#pragma once

#include "taln_base/endpoint_addr.hpp"

namespace tolvane::shared {

bool is_local_ip(const taln_base::Ipv4Octets& ip);
bool is_local_ip(const taln_base::Ipv6Octets& ip);

}  // namespace tolvane::shared
