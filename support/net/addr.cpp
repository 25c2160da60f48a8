/*
 * Converts IPv4 and IPv6 addresses, alone or with a port, to text and back, and supplies their
 * JSON form and hashes. Parsing works from the outside in: the socket form splits off brackets,
 * scope and port, then hands the bare address to the octet parsers, and one malformed piece makes
 * the whole result nullopt. Both families share a 16-byte array plus a family flag. An IPv4
 * address fills the first four bytes and leaves zeros after them, and equality, ordering and
 * hashing rely on those zeros.
 */
#include "support/net/addr.hpp"

#include "support/text/ascii.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace support::net {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Unsigned decimal without sign; leading zeros allowed.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after every digit keeps v within T before the next multiplication, so the
        // 64-bit v cannot wrap for the 8, 16 and 32-bit types used here. The port "65536" passes
        // at 6553 and fails at 65536.
        if (v > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(v);
}

// The shifted copies of the old hash make the result depend on the order in which values are fed
// in, not just on their set.
std::size_t mix(std::size_t h, std::size_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t hash_bytes(std::span<const std::uint8_t> bytes) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// The helpers above have internal linkage; these forwarders make them callable through the header.
std::size_t detail_mix(std::size_t h, std::size_t v) { return mix(h, v); }
std::size_t detail_hash_bytes(std::span<const std::uint8_t> bytes) { return hash_bytes(bytes); }

// ---- IP addresses ----------------------------------------------------------------------------------

std::string ipv4_to_string(const Ipv4Octets& ip) {
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string ipv6_to_string(const Ipv6Octets& ip) {
    std::array<unsigned, 8> groups{};
    // Octets are in network order, high byte first: 0x20, 0x01 gives the group 0x2001.
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];

    bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  ip[10] == 0xff && ip[11] == 0xff;
    if (mapped) return "::ffff:" + ipv4_to_string({ip[12], ip[13], ip[14], ip[15]});

    // Starting at length 1 means that a lone zero group never wins and is written as "0". If no
    // longer run exists, best_start stays -1 and matches no index below.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
        // A strict comparison keeps the first of two equally long runs.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // A group before the run has already written its own colon, so one more completes
            // "::". At index 0 nothing precedes it and both are needed: fe80,0,0,0,0,0,0,1 gives
            // "fe80:" then ":" then "1".
            out += i == 0 ? "::" : ":";
            // Stops on the last group of the run, because the loop's own increment moves past it.
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", groups[static_cast<std::size_t>(i)]);
        if (i != 7) out += ':';
    }
    return out;
}

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
    Ipv4Octets out{};
    for (std::size_t part = 0; part < 4; ++part) {
        // The last part takes all remaining text, so in "1.2.3.4.5" it is "4.5", which fails as a
        // number.
        std::size_t end = part < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view digits = text.substr(0, end);
        // The length limit and the leading zero check belong here because parse_decimal accepts
        // forms such as "007".
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
            return std::nullopt;
        }
        auto v = parse_decimal<std::uint8_t>(digits);
        if (!v) return std::nullopt;
        out[part] = *v;
        text.remove_prefix(part < 3 ? end + 1 : end);
    }
    return out;
}

// Splits the text at "::" into head and tail groups, places the head at the front and the tail at
// the back of eight zeroed groups, and writes them out high byte first.
std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
    // Groups before and after "::" (when there is one); the last group may be a dotted IPv4 address.
    auto parse_groups = [](std::string_view s, std::vector<std::uint16_t>& out, bool last_part) -> bool {
        // Nothing on one side of "::" is valid, as in "::1" or "1::". Without a "::", empty text
        // still fails on the group count.
        if (s.empty()) return true;
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = s.find(':', start);
            std::string_view g = s.substr(start, colon == std::string_view::npos ? colon : colon - start);
            // A dotted part counts as two groups and is accepted only at the very end of the
            // address, so the head before a "::" is parsed with last_part false.
            if (colon == std::string_view::npos && last_part && g.find('.') != std::string_view::npos) {
                auto v4 = parse_ipv4(g);
                if (!v4) return false;
                out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
                out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
                return true;
            }
            // An empty group comes from a stray single colon, as in "1:" or ":::". Four hex digits
            // at most keep v within 16 bits.
            if (g.empty() || g.size() > 4) return false;
            unsigned v = 0;
            for (char c : g) {
                int d = support::text::hex_digit_value(c);
                if (d < 0) return false;
                v = v * 16 + static_cast<unsigned>(d);
            }
            out.push_back(static_cast<std::uint16_t>(v));
            if (colon == std::string_view::npos) return true;
            start = colon + 1;
        }
    };

    std::vector<std::uint16_t> head, tail;
    std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_groups(text, head, true) || head.size() != 8) return std::nullopt;
    } else {
        std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) return std::nullopt;
        if (!parse_groups(text.substr(0, gap), head, false) || !parse_groups(after, tail, true)) {
            return std::nullopt;
        }
        // The "::" must stand for at least one group, so eight explicit groups beside it are
        // rejected. This also keeps the copies below inside the array.
        if (head.size() + tail.size() > 7) return std::nullopt;
    }
    std::array<std::uint16_t, 8> groups{};
    std::copy(head.begin(), head.end(), groups.begin());
    // Right-aligns the tail: for "fe80::1" the head fills group 0, the tail group 7, and groups 1
    // to 6 stay zero.
    std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
    Ipv6Octets out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return out;
}

// ---- SocketAddr ------------------------------------------------------------------------------------

SocketAddr SocketAddr::v4(const Ipv4Octets& ip, std::uint16_t port) {
    SocketAddr a;
    std::copy(ip.begin(), ip.end(), a.ip_.begin());
    a.port_ = port;
    return a;
}

SocketAddr SocketAddr::v6(const Ipv6Octets& ip, std::uint16_t port, std::uint32_t flowinfo,
                          std::uint32_t scope_id) {
    SocketAddr a;
    a.is_v6_ = true;
    a.ip_ = ip;
    a.port_ = port;
    a.flowinfo_ = flowinfo;
    a.scope_id_ = scope_id;
    return a;
}

// Flow information has no text form, so a parsed address has it as 0 and a non-zero value does not
// survive to_string and parse.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    if (text.starts_with('[')) {
        std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inside = text.substr(1, close - 1);
        auto port = parse_decimal<std::uint16_t>(text.substr(close + 2));
        if (!port) return std::nullopt;
        std::uint32_t scope = 0;
        // The scope is removed first because parse_ipv6 knows no zone. It must be a decimal
        // number, so an interface name after "%" fails.
        if (std::size_t pct = inside.find('%'); pct != std::string_view::npos) {
            auto s = parse_decimal<std::uint32_t>(inside.substr(pct + 1));
            if (!s) return std::nullopt;
            scope = *s;
            inside = inside.substr(0, pct);
        }
        auto ip = parse_ipv6(inside);
        if (!ip) return std::nullopt;
        return v6(*ip, *port, 0, scope);
    }
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Unbracketed text must be IPv4: "::1:80" splits into "::1" and "80", and the first part fails
    // here.
    auto ip = parse_ipv4(text.substr(0, colon));
    auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
    if (!ip || !port) return std::nullopt;
    return v4(*ip, *port);
}

std::string SocketAddr::to_string() const {
    if (!is_v6_) return fmt::format("{}:{}", ipv4_to_string(ipv4()), port_);
    if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", ipv6_to_string(ip_), scope_id_, port_);
    return fmt::format("[{}]:{}", ipv6_to_string(ip_), port_);
}

// ---- IpAddr ----------------------------------------------------------------------------------------

IpAddr IpAddr::v4(const Ipv4Octets& octets) {
    IpAddr a;
    std::copy(octets.begin(), octets.end(), a.b_.begin());
    return a;
}

IpAddr IpAddr::v6(const Ipv6Octets& octets) {
    IpAddr a;
    a.v6_ = true;
    a.b_ = octets;
    return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // The order does not affect the result: dotted IPv4 text alone yields only two groups in
    // parse_ipv6, which wants eight.
    if (auto v4 = parse_ipv4(text)) return IpAddr::v4(*v4);
    if (auto v6 = parse_ipv6(text)) return IpAddr::v6(*v6);
    return std::nullopt;
}

std::string IpAddr::to_string() const {
    return v6_ ? ipv6_to_string(b_) : ipv4_to_string(v4_octets());
}

bool IpAddr::is_unspecified() const {
    // One test serves both families because an IPv4 address keeps its unused twelve bytes zero.
    return std::all_of(b_.begin(), b_.end(), [](std::uint8_t b) { return b == 0; });
}

bool IpAddr::is_v4_mapped() const {
    if (!v6_) return false;
    for (int i = 0; i < 10; ++i) {
        if (b_[i] != 0) return false;
    }
    return b_[10] == 0xff && b_[11] == 0xff;
}

IpAddr IpAddr::to_canonical() const {
    if (is_v4_mapped()) return v4({b_[12], b_[13], b_[14], b_[15]});
    return *this;
}

SocketAddr SocketAddr::from(const IpAddr& ip, std::uint16_t port, std::uint32_t flowinfo, std::uint32_t scope_id) {
    // Flow information and scope id are dropped for IPv4, so they cannot make two equal IPv4
    // endpoints differ.
    if (ip.is_v4()) return v4(ip.v4_octets(), port);
    return v6(ip.v6_octets(), port, flowinfo, scope_id);
}

void to_json(nlohmann::json& j, const SocketAddr& addr) { j = addr.to_string(); }

IpAddr SocketAddr::ip() const { return is_v6_ ? IpAddr::v6(ip_) : IpAddr::v4(ipv4()); }

}  // namespace support::net

std::size_t std::hash<support::net::SocketAddr>::operator()(const support::net::SocketAddr& a) const noexcept {
    std::size_t h = support::net::detail_hash_bytes(a.ipv6());
    h = support::net::detail_mix(h, a.is_v6());
    h = support::net::detail_mix(h, a.port());
    h = support::net::detail_mix(h, a.flowinfo());
    return support::net::detail_mix(h, a.scope_id());
}

std::size_t std::hash<support::net::IpAddr>::operator()(const support::net::IpAddr& a) const noexcept {
    return support::net::detail_mix(support::net::detail_hash_bytes(a.v6_octets()), a.is_v6());
}
