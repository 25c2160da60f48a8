/*
 * Builds, writes, reads and answers the records in which two endpoints tell each other their
 * relays and socket addresses, and turns a peer's record into a dial decision. Direct addresses go
 * through canonical_addr and is_local_ip into the local record. When answering, answer_exchange
 * collects the body, has deserialize check it, hands the peer's record to the callback and only
 * then sends the local one. decide_policy works on two finished records and compares their
 * external texts to choose between a LAN dial and hole punching. No state is kept between calls.
 */
#include "core/shared/exchange.hpp"
#include "core/shared/local_ip.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace tolvane::shared {

namespace json = support::json;

namespace {

// A JSON array of socket address texts.
json::Status read_addrs(json::Reader& r, std::vector<SocketAddr>& out) {
    return r.read_array([&](json::Reader& element, std::size_t) -> json::Status {
        std::string text;
        if (auto s = element.read_string(text, "socket address"); !s) return s;
        auto addr = SocketAddr::parse(text);
        // One malformed entry fails the whole array instead of being skipped.
        if (!addr) return element.fail("invalid socket address syntax");
        out.push_back(*addr);
        return {};
    });
}

}  // namespace

// An IPv4-mapped IPv6 address goes to the IPv6 overload here, so local_exchange_info makes
// addresses canonical before it asks.
bool is_local_ip(const taln_base::IpAddr& address) {
    if (address.is_v4()) return is_local_ip(address.v4_octets());
    return is_local_ip(address.v6_octets());
}

// Gives one spelling per address, so that equality finds duplicates: an IPv4-mapped address
// becomes plain IPv4, and any other IPv6 one is rebuilt from address and port alone, which drops
// its scope id.
SocketAddr canonical_addr(const SocketAddr& addr) {
    if (addr.is_v4()) return addr;
    const auto ip = addr.ip();
    if (ip.is_v4_mapped()) return SocketAddr::from(ip.to_canonical(), addr.port());
    return SocketAddr::v6(addr.ipv6(), addr.port());
}

support::Expected<std::string, support::Error> ExchangeInfo::serialize() const {
    std::string out;
    json::Writer w(out);
    auto addrs = [&](std::string_view name, const std::vector<SocketAddr>& list) {
        // The array is written for an empty list too, so a reader finds "[]" and not a missing
        // member.
        w.key(name).begin_array();
        for (const auto& a : list) w.string(a.to_string());
        w.end_array();
    };
    w.begin_object().member("version", version).member("endpoint_id", endpoint_id).member("relay", relay);
    addrs("lan", lan);
    addrs("public", public_addrs);
    w.member("external", external).member("nat_traversal", nat_traversal).end_object();
    return out;
}

// `version` and `endpoint_id` are the fields without a default. The version number is read but not
// compared with anything here.
support::Expected<ExchangeInfo, support::Error> ExchangeInfo::deserialize(std::string_view bytes) {
    ExchangeInfo info;
    // A record that does not mention NAT traversal counts as not offering it.
    info.nat_traversal = false;
    auto read = json::read_struct(bytes, "ExchangeInfo",
                                  {
                                      json::field("version", info.version),
                                      json::field("endpoint_id", info.endpoint_id),
                                      json::field("relay", info.relay).with_default(),
                                      json::field("lan", info.lan, read_addrs).with_default(),
                                      json::field("public", info.public_addrs, read_addrs).with_default(),
                                      json::field("external", info.external).with_default(),
                                      json::field("nat_traversal", info.nat_traversal).with_default(),
                                  });
    // Only the reader's message text is carried over into the new error.
    if (!read) return support::unexpected(support::Error(read.error().message()));
    return info;
}

ExchangeInfo local_exchange_info(std::string_view endpoint_id, std::span<const std::string> relays,
                                 std::span<const SocketAddr> direct) {
    ExchangeInfo info;
    info.version = 1;
    info.endpoint_id = std::string(endpoint_id);
    info.relay.assign(relays.begin(), relays.end());
    // Shared by both lists and holding canonical forms, so an address given once as IPv4 and once
    // as IPv4-mapped IPv6 is listed once, at its first position.
    std::vector<SocketAddr> taken;
    for (const auto& a : direct) {
        SocketAddr c = canonical_addr(a);
        if (std::find(taken.begin(), taken.end(), c) != taken.end()) continue;
        taken.push_back(c);
        (is_local_ip(c.ip()) ? info.lan : info.public_addrs).push_back(c);
    }
    for (const auto& a : info.public_addrs) {
        // Canonical addresses carry no scope id, so the text has no "%".
        info.external.push_back(a.ip().to_string());
    }
    // std::unique drops only neighbouring duplicates, hence the sort. Two public addresses with
    // one IP and different ports leave a single external text.
    std::sort(info.external.begin(), info.external.end());
    info.external.erase(std::unique(info.external.begin(), info.external.end()), info.external.end());
    info.nat_traversal = true;
    return info;
}

// An exact text comparison. One common entry is enough to treat both endpoints as sitting behind
// the same external address.
bool same_external(const ExchangeInfo& local, const ExchangeInfo& peer) {
    for (const auto& mine : local.external) {
        if (std::find(peer.external.begin(), peer.external.end(), mine) != peer.external.end()) return true;
    }
    return false;
}

DialPolicy decide_policy(const ExchangeInfo& local, const taln_base::PublicKey& peer, const ExchangeInfo& peer_info,
                         bool nat_traversal) {
    DialPolicy policy{taln_base::EndpointAddr(peer)};
    policy.same_external = same_external(local, peer_info);
    // The `nat_traversal` argument decides here, not the member of the same name in the peer's
    // record.
    policy.punch = !policy.same_external && nat_traversal;
    for (const auto& text : peer_info.relay) {
        auto url = taln_base::RelayUrl::from_str(text);
        // A relay text that does not parse is skipped, so the remaining ones can still be dialled.
        if (url) policy.dial_addr.insert(taln_base::TransportAddr(std::move(*url)));
    }
    // The peer's addresses are taken as it sent them, so they are made canonical before they enter
    // the set.
    for (const auto& a : peer_info.lan) policy.dial_addr.insert(taln_base::TransportAddr(canonical_addr(a)));
    if (policy.punch) {
        for (const auto& a : peer_info.public_addrs) policy.dial_addr.insert(taln_base::TransportAddr(canonical_addr(a)));
    }
    return policy;
}

support::json::Value advertised_addrs(std::span<const std::string> relays, std::span<const SocketAddr> direct) {
    auto out = support::json::Value::object();
    // Both arrays are created before the loops, so an empty input still gives an empty array.
    out["direct"] = support::json::Value::array();
    out["relay"] = support::json::Value::array();
    for (const auto& a : direct) out["direct"].push_back(a.to_string());
    for (const auto& r : relays) out["relay"].push_back(r);
    return out;
}

std::uint64_t declared_length(const HeaderList& headers) {
    const HeaderPair* pair = find_content_length(headers);
    if (!pair) return 0;
    std::string_view v = trim_unicode(pair->second);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    // A lone "+" ends here and reads as 0; "+12" goes on as 12.
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        // Keeps n * 10 + 9 within 64 bits: 1844674407370955160 may still take a digit, while a
        // larger value gives up and reads as 0.
        if (n > (UINT64_MAX - 9) / 10) return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

boost::asio::awaitable<void> answer_exchange(ExchangeStream& stream, const HeaderList& headers, std::string leftover,
                                             std::string_view remote_id, const ExchangeAnswerer& answerer) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Sends one complete response and closes the sending side; the result of the write is not
    // looked at.
    auto answer = [&](std::uint16_t status, std::string_view type, std::string_view body) -> boost::asio::awaitable<void> {
        // Kept in a local: g++ 12 may destroy a class temporary inside a co_await expression twice.
        const std::string bytes = http_response(status, type, body, {});
        co_await stream.write_all(bytes);
        stream.finish();
    };
    const std::uint64_t declared = declared_length(headers);
    // Refused before any read. A declared length of exactly 16384 is still accepted.
    if (declared > kExchangeBodyLimit) {
        co_await answer(413, "text/plain", "address exchange body too large");
        co_return;
    }
    // Bytes that came with the head are taken whole, without a further read, whatever their length (the
    // head's own limit bounds them): the JSON check decides.
    std::string body = std::move(leftover);
    std::array<char, kExchangeReadChunk> chunk{};
    // With no declared length nothing is read, and the leftover bytes are the whole body.
    while (body.size() < declared) {
        // Whichever finishes first wins and the other is cancelled; index 1 is the timer. The
        // limit applies to each read, not to the whole body.
        auto read = co_await (stream.read(chunk) || answerer.clock.sleep(kExchangeReadTimeout));
        if (read.index() == 1 || !std::get<0>(read)) {
            stream.finish();  // a silent or failed peer gets no answer
            co_return;
        }
        std::size_t n = *std::get<0>(read);
        // The peer finished early; the JSON check judges what has arrived.
        if (n == 0) break;
        body.append(chunk.data(), n);
        // The last read may run past the declared length: 16383 bytes held plus a full chunk make
        // 20479.
        if (body.size() > kExchangeBodyLimit) {
            co_await answer(413, "text/plain", "address exchange body too large");
            co_return;
        }
    }
    auto peer = ExchangeInfo::deserialize(body);
    if (!peer) {
        co_await answer(400, "text/plain", "invalid address exchange");
        co_return;
    }
    // Awaited before the answer is written, so recording is over when the peer gets its reply. An
    // empty callback is skipped, whereas `local_info` must be set.
    if (answerer.record) co_await answerer.record(*peer, remote_id);
    auto mine = answerer.local_info().serialize();
    const std::string json = mine ? std::move(*mine) : std::string("{}");
    co_await answer(200, "application/json", json);
}

}  // namespace tolvane::shared
