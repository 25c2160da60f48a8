/*
 * Classifies an address by comparing its octets against fixed ranges, with no lookup or state. The
 * IPv6 overload passes IPv4-mapped addresses to the IPv4 one, so both spellings of a host get the
 * same verdict.
 */
#include "core/shared/local_ip.hpp"

#include <algorithm>

namespace tolvane::shared {

bool is_local_ip(const taln_base::Ipv4Octets& ip) {
    const auto a = ip[0];
    const auto b = ip[1];
    if (a == 10 || a == 127) return true;
    if (a == 172 && b >= 16 && b <= 31) return true;
    if (a == 192 && b == 168) return true;
    if (a == 169 && b == 254) return true;
    if (a == 100 && b >= 64 && b <= 127) return true;
    return ip == taln_base::Ipv4Octets{0, 0, 0, 0} || ip == taln_base::Ipv4Octets{255, 255, 255, 255};
}

bool is_local_ip(const taln_base::Ipv6Octets& ip) {
    const bool first_ten_zero = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; });
    if (first_ten_zero && ip[10] == 0xff && ip[11] == 0xff) {
        return is_local_ip(taln_base::Ipv4Octets{ip[12], ip[13], ip[14], ip[15]});
    }
    const bool first_fifteen_zero = first_ten_zero && std::all_of(ip.begin() + 10, ip.begin() + 15,
                                                                  [](std::uint8_t b) { return b == 0; });
    if (first_fifteen_zero && (ip[15] == 0 || ip[15] == 1)) return true;  // :: and ::1
    // The mask keeps the top two bits of the second byte, so fe80 through febf match.
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;              // fe80::/10
    return (ip[0] & 0xfe) == 0xfc;                                          // fc00::/7
}

}  // namespace tolvane::shared
