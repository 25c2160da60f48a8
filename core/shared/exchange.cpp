#include "core/shared/exchange.hpp"
#include "core/shared/local_ip.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tolvane::shared {

using nlohmann::json;

namespace {

// Reads a JSON array of strings.
support::Expected<std::vector<std::string>, support::Error> strings(const json& v, std::string_view field) {
    if (!v.is_array()) return support::unexpected(support::Error(fmt::format("{}: invalid type, expected a sequence", field)));
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return support::unexpected(support::Error(fmt::format("{}: invalid type, expected a string", field)));
        out.push_back(e.get<std::string>());
    }
    return out;
}

support::Expected<std::vector<SocketAddr>, support::Error> addrs(const json& v, std::string_view field) {
    auto texts = strings(v, field);
    if (!texts) return support::unexpected(texts.error());
    std::vector<SocketAddr> out;
    for (const auto& t : *texts) {
        auto a = SocketAddr::parse(t);
        if (!a) return support::unexpected(support::Error(fmt::format("{}: invalid socket address syntax", field)));
        out.push_back(*a);
    }
    return out;
}

constexpr std::string_view kFields[] = {"version", "endpoint_id", "relay", "lan", "public", "external", "nat_traversal"};

}  // namespace

bool is_local_ip(const taln_base::IpAddr& address) {
    if (address.is_v4()) return is_local_ip(address.v4_octets());
    return is_local_ip(address.v6_octets());
}

SocketAddr canonical_addr(const SocketAddr& addr) {
    if (addr.is_v4()) return addr;
    const auto ip = addr.ip();
    if (ip.is_v4_mapped()) return SocketAddr::from(ip.to_canonical(), addr.port());
    return SocketAddr::v6(addr.ipv6(), addr.port());
}

support::Expected<std::string, support::Error> ExchangeInfo::serialize() const {
    auto list = [](const auto& items, auto text) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            out += json(text(items[i])).dump();
        }
        return out + "]";
    };
    auto same = [](const std::string& s) { return s; };
    auto addr = [](const SocketAddr& a) { return a.to_string(); };
    try {
        return fmt::format(R"({{"version":{},"endpoint_id":{},"relay":{},"lan":{},"public":{},"external":{},"nat_traversal":{}}})",
                           version, json(endpoint_id).dump(), list(relay, same), list(lan, addr), list(public_addrs, addr),
                           list(external, same), nat_traversal ? "true" : "false");
    } catch (const std::exception& e) {
        return support::unexpected(support::Error(e.what()));
    }
}

support::Expected<ExchangeInfo, support::Error> ExchangeInfo::deserialize(std::string_view bytes) {
    std::optional<std::string> duplicate;
    std::set<std::string> seen;
    json value;
    try {
        value = json::parse(bytes.begin(), bytes.end(), [&](int depth, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::key && depth == 1) {
                auto key = parsed.get<std::string>();
                if (std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields) &&
                    !seen.insert(key).second && !duplicate) {
                    duplicate = key;
                }
            }
            return true;
        });
    } catch (const json::parse_error& e) {
        return support::unexpected(support::Error(e.what()));
    }
    if (duplicate) return support::unexpected(support::Error(fmt::format("duplicate field `{}`", *duplicate)));

    // Members by field, from the object form or the array form.
    std::vector<const json*> members(std::size(kFields), nullptr);
    if (value.is_object()) {
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            auto it = value.find(std::string(kFields[i]));
            if (it != value.end()) members[i] = &*it;
        }
    } else if (value.is_array()) {
        if (value.size() > std::size(kFields)) {
            return support::unexpected(support::Error("invalid length, expected struct ExchangeInfo with 7 elements"));
        }
        for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
        if (value.size() < 2) {
            return support::unexpected(support::Error(
                fmt::format("invalid length {}, expected struct ExchangeInfo with 7 elements", value.size())));
        }
    } else {
        return support::unexpected(support::Error("invalid type, expected struct ExchangeInfo"));
    }
    for (const json* m : members) {
        if (m && m->is_null()) return support::unexpected(support::Error("invalid type: null"));
    }

    ExchangeInfo info;
    if (!members[0]) return support::unexpected(support::Error("missing field `version`"));
    if (!members[1]) return support::unexpected(support::Error("missing field `endpoint_id`"));
    const json& v = *members[0];
    if (!(v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) ||
        v.get<std::uint64_t>() > 0xffffffffu) {
        return support::unexpected(support::Error("version: invalid value, expected u32"));
    }
    info.version = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (!members[1]->is_string()) return support::unexpected(support::Error("endpoint_id: invalid type, expected a string"));
    info.endpoint_id = members[1]->get<std::string>();
    if (members[2]) {
        auto r = strings(*members[2], "relay");
        if (!r) return support::unexpected(r.error());
        info.relay = std::move(*r);
    }
    if (members[3]) {
        auto r = addrs(*members[3], "lan");
        if (!r) return support::unexpected(r.error());
        info.lan = std::move(*r);
    }
    if (members[4]) {
        auto r = addrs(*members[4], "public");
        if (!r) return support::unexpected(r.error());
        info.public_addrs = std::move(*r);
    }
    if (members[5]) {
        auto r = strings(*members[5], "external");
        if (!r) return support::unexpected(r.error());
        info.external = std::move(*r);
    }
    if (members[6]) {
        if (!members[6]->is_boolean()) return support::unexpected(support::Error("nat_traversal: invalid type, expected a boolean"));
        info.nat_traversal = members[6]->get<bool>();
    }
    return info;
}

ExchangeInfo local_exchange_info(std::string_view endpoint_id, std::span<const std::string> relays,
                                 std::span<const SocketAddr> direct) {
    ExchangeInfo info;
    info.version = 1;
    info.endpoint_id = std::string(endpoint_id);
    info.relay.assign(relays.begin(), relays.end());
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
    std::sort(info.external.begin(), info.external.end());
    info.external.erase(std::unique(info.external.begin(), info.external.end()), info.external.end());
    info.nat_traversal = true;
    return info;
}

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
    policy.punch = !policy.same_external && nat_traversal;
    for (const auto& text : peer_info.relay) {
        auto url = taln_base::RelayUrl::from_str(text);
        if (url) policy.dial_addr.insert(taln_base::TransportAddr(std::move(*url)));
    }
    for (const auto& a : peer_info.lan) policy.dial_addr.insert(taln_base::TransportAddr(canonical_addr(a)));
    if (policy.punch) {
        for (const auto& a : peer_info.public_addrs) policy.dial_addr.insert(taln_base::TransportAddr(canonical_addr(a)));
    }
    return policy;
}

support::json::Value advertised_addrs(std::span<const std::string> relays, std::span<const SocketAddr> direct) {
    auto out = support::json::Value::object();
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
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        if (n > (UINT64_MAX - 9) / 10) return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

boost::asio::awaitable<void> answer_exchange(ExchangeStream& stream, const HeaderList& headers, std::string leftover,
                                             std::string_view remote_id, const ExchangeAnswerer& answerer) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto answer = [&](std::uint16_t status, std::string_view type, std::string_view body) -> boost::asio::awaitable<void> {
        // Kept in a local: g++ 12 may destroy a class temporary inside a co_await expression twice.
        const std::string bytes = http_response(status, type, body, {});
        co_await stream.write_all(bytes);
        stream.finish();
    };
    const std::uint64_t declared = declared_length(headers);
    if (declared > kExchangeBodyLimit) {
        co_await answer(413, "text/plain", "address exchange body too large");
        co_return;
    }
    std::string body = std::move(leftover);
    std::array<char, kExchangeReadChunk> chunk{};
    while (body.size() < declared) {
        auto read = co_await (stream.read(chunk) || answerer.clock.sleep(kExchangeReadTimeout));
        if (read.index() == 1 || !std::get<0>(read)) {
            stream.finish();  // a silent or failed peer gets no answer
            co_return;
        }
        std::size_t n = *std::get<0>(read);
        if (n == 0) break;
        body.append(chunk.data(), n);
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
    if (answerer.record) co_await answerer.record(*peer, remote_id);
    auto mine = answerer.local_info().serialize();
    const std::string json = mine ? std::move(*mine) : std::string("{}");
    co_await answer(200, "application/json", json);
}

}  // namespace tolvane::shared
