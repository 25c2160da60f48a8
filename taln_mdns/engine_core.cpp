/*
 * Advertises one service instance over multicast DNS and tracks the instances heard from others,
 * without owning a socket, clock or lock: callers serialise the calls and pass the time in.
 * Datagrams enter at handle_datagram(); queries lead to answers built from records_for(),
 * responses update peers_ and hosts_, from which refresh_report() derives events. Timed work is
 * stored as due times, so after a call the owner sends what poll_transmit() yields, takes
 * poll_event(), and calls handle_timeout() once the poll_timeout() time has come. After shutdown()
 * only the two output queues still give anything.
 */
#include "taln_mdns/engine_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

namespace taln_mdns {

namespace dns = support::dns;
using support::Error;
using support::Expected;
using support::unexpected;

namespace {

// Has one value because create() is its only source; the specialisation of ErrorCatalog below
// gives it a type name and a message.
enum class NameError { Invalid };

// Folds only the ASCII letters and ignores the locale, so the bytes of UTF-8 labels pass through
// unchanged. This is also how DNS compares names.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The key under which hosts_ and asked_ file a name, so that spellings differing only in letter
// case share one entry. Look both up with this, never with the plain text of a name.
std::string name_key(const dns::Name& name) { return lower(name.to_string()); }

// A TTL of 0 gives an expiry equal to now, which expire() already counts as past.
Instant expiry_of(Instant now, std::uint32_t ttl) { return now + std::chrono::seconds(ttl); }

// cache_flush is true for records that only this instance owns and false for the PTRs, whose names
// are shared with other hosts: a flush there would tell listeners to drop those hosts' records.
dns::Record make_record(dns::Name name, dns::Rdata data, std::uint32_t ttl, bool cache_flush) {
    dns::Record r;
    r.name = std::move(name);
    r.cache_flush = cache_flush;
    r.ttl = ttl;
    r.data = std::move(data);
    return r;
}

// The same record: owner name (any letter case) and data; TTL and flags aside.
bool same_data(const dns::Record& a, const dns::Record& b) { return a.name == b.name && a.data == b.data; }

// Because same_data() ignores the TTL, a record matches its own goodbye and a copy with a capped
// TTL.
bool holds(const std::vector<dns::Record>& list, const dns::Record& r) {
    return std::any_of(list.begin(), list.end(), [&](const dns::Record& x) { return same_data(x, r); });
}

bool is_address(const dns::Record& r) { return r.as<dns::rdata::A>() || r.as<dns::rdata::Aaaa>(); }

// "key=value", "key" without a value, skipping empty strings. Keys are case-insensitive: they are kept in
// lower case, and of a key given twice the first counts.
TxtAttrs parse_txt(const dns::rdata::Txt& txt) {
    TxtAttrs out;
    for (const auto& s : txt.strings) {
        if (s.empty()) continue;
        auto eq = s.find('=');
        // A string that starts with '=' has no key and is skipped.
        if (eq == 0) continue;
        // A key alone and a key with an empty value stay distinct: "a" is stored without a value,
        // "a=" with an empty string.
        if (eq == std::string::npos) {
            out.emplace(lower(s), std::nullopt);
        } else {
            // Only the first '=' separates, so "k=a=b" gives key "k" and value "a=b". emplace()
            // leaves an existing entry alone, which is what makes the first of two equal keys
            // count.
            out.emplace(lower(std::string_view(s).substr(0, eq)), s.substr(eq + 1));
        }
    }
    return out;
}

bool is_loopback(const IpAddr& ip) {
    if (ip.is_v4()) return ip.v4_octets()[0] == 127;
    const auto& b = ip.v6_octets();
    return std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

// Tests fe80::/10. The mask keeps the top two bits of the second byte, so 0x80 to 0xbf match (0xbf
// & 0xc0 is 0x80) while 0xc0 does not.
bool is_v6_link_local(const IpAddr& ip) {
    return ip.is_v6() && ip.v6_octets()[0] == 0xfe && (ip.v6_octets()[1] & 0xc0) == 0x80;
}

// The hash is compared only with others made in the same run, for recognising our own datagrams;
// it must not be stored or sent, since std::hash promises no fixed values between runs.
std::size_t hash_bytes(std::span<const std::uint8_t> bytes) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace
}  // namespace taln_mdns

// Stands at global scope because a specialisation has to be declared in a namespace enclosing the
// template, and before create() so that it is known where the error is first built.
template <>
struct support::ErrorCatalog<taln_mdns::NameError> {
    static constexpr std::string_view type_name = "MdnsNameError";
    static constexpr ErrorVariant variants[] = {{"Invalid", "cannot form multicast DNS names"}};
};

namespace taln_mdns {

// Whatever is not EmptyKey prints as "TooLong", so a new enumerator needs its own case here.
std::string_view to_string(TxtAttrError e) { return e == TxtAttrError::EmptyKey ? "EmptyKey" : "TooLong"; }

Expected<void, TxtAttrError> check_txt_attr(std::string_view key, const std::optional<std::string>& value) {
    if (key.empty()) return unexpected(TxtAttrError::EmptyKey);
    // Counts the string as records_for() will write it, with the '=' only if there is a value:
    // "abc" with "de" is 3 + 1 + 2 = 6, "abc" with an empty value 4, "abc" alone 3.
    std::size_t len = key.size() + (value ? 1 + value->size() : 0);
    if (len > kMaxTxtAttrLength) return unexpected(TxtAttrError::TooLong);
    return {};
}

std::string PeerReport::debug_string() const {
    std::string out = "PeerReport { addrs: [";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (i) out += ", ";
        const auto& [ip, port] = addrs[i];
        // IPv6 addresses are put in brackets so that the port stays apart from the colons of the
        // address.
        out += ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
    }
    out += "], txt: {";
    bool first = true;
    for (const auto& [k, v] : txt) {
        if (!first) out += ", ";
        first = false;
        out += v ? fmt::format("\"{}\": Some(\"{}\")", k, *v) : fmt::format("\"{}\": None", k);
    }
    out += "} }";
    return out;
}

// Compares whole bytes first and then the remaining bits under a mask. Addresses of different
// families never match, and a prefix of 0 matches every address of the same family.
bool in_prefix(const IpAddr& ip, const IpAddr& net, std::uint8_t prefix) {
    if (ip.is_v4() != net.is_v4()) return false;
    std::span<const std::uint8_t> a, b;
    std::array<std::uint8_t, 4> a4{}, b4{};
    if (ip.is_v4()) {
        // Copied into locals so that the spans point at storage that lasts until the function
        // returns.
        a4 = ip.v4_octets();
        b4 = net.v4_octets();
        a = a4;
        b = b4;
    } else {
        a = ip.v6_octets();
        b = net.v6_octets();
    }
    // A prefix longer than the address is cut to its length, which keeps the comparison below
    // inside the arrays.
    const std::size_t bits = std::min<std::size_t>(prefix, a.size() * 8);
    const std::size_t whole = bits / 8;
    if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) return false;
    // Needed for more than speed: for a full-length prefix, such as 32 bits of IPv4, whole is 4
    // and a[whole] would lie past the end.
    if (bits % 8 == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
    return (a[whole] & mask) == (b[whole] & mask);
}

// Serves in both directions: records_for() uses it to choose which of our addresses to offer on a
// link, and the receiving side to tell whether a sender is on that link.
bool reachable_on(const IpAddr& raw, const Interface& iface) {
    const IpAddr ip = raw.to_canonical();
    if (is_loopback(ip)) return iface.loopback;
    if (is_v6_link_local(ip)) {
        // The link-local prefix is the same on every link, so a prefix match would prove nothing;
        // the address has to be one of this interface's own.
        return std::any_of(iface.addrs.begin(), iface.addrs.end(), [&](const auto& a) { return a.first == ip; });
    }
    return std::any_of(iface.addrs.begin(), iface.addrs.end(),
                       [&](const auto& a) { return in_prefix(ip, a.first, a.second); });
}

// Checks the names once, at their longest, so that later code can build records without a way to
// report failure. Config values out of range are clamped, not refused.
Expected<MdnsCore, Error> MdnsCore::create(const CoreConfig& config, Instant now) {
    std::string service_label = "_" + config.service_name;
    auto service = dns::Name::from_labels({service_label, "_udp", "local"});
    if (!service) return unexpected(Error(NameError::Invalid, service.error()));
    auto instance = dns::Name::from_labels({config.peer_name, service_label, "_udp", "local"});
    // The longest host name, "65535.<peer>.local", must form too.
    auto host = dns::Name::from_labels({"65535", config.peer_name, "local"});
    if (!instance) return unexpected(Error(NameError::Invalid, instance.error()));
    if (!host) return unexpected(Error(NameError::Invalid, host.error()));

    MdnsCore c;
    c.cadence_ = std::max(config.cadence, kMinCadence);
    // The TTL spans several cadences so that a lost packet does not make us vanish: a cadence of 1
    // s times a factor of 2.5 is 2.5, rounded up to 3 s.
    double secs = std::chrono::duration<double>(c.cadence_).count() * config.scheduling_factor;
    double ttl = std::ceil(std::isfinite(secs) ? secs : double(kMaxTtlSecs));
    // The lower bound of 1 matters because a TTL of 0 would be read as a goodbye. A product that
    // is infinite or NaN was replaced by the maximum above, as converting it to an integer would
    // be undefined.
    c.ttl_secs_ = static_cast<std::uint32_t>(std::clamp(ttl, 1.0, double(kMaxTtlSecs)));
    c.peer_name_ = config.peer_name;
    c.own_key_ = lower(config.peer_name);
    c.service_type_ = std::move(*service);
    // Dereferenced unchecked because the labels are constants that form a valid name.
    c.enumeration_ = *dns::Name::from_labels({"_services", "_dns-sd", "_udp", "local"});
    c.instance_ = std::move(*instance);
    c.rng_.seed(config.seed);
    // Makes the first query due at once, so the first handle_timeout() sends it.
    c.next_query_ = now;
    return c;
}

// Both ends are possible results and lo must not exceed hi. Parts below a millisecond are cut off
// before drawing.
Duration MdnsCore::random_between(Duration lo, Duration hi) {
    const auto lo_ms = std::chrono::duration_cast<std::chrono::milliseconds>(lo).count();
    const auto hi_ms = std::chrono::duration_cast<std::chrono::milliseconds>(hi).count();
    std::uniform_int_distribution<long long> pick(lo_ms, hi_ms);
    return std::chrono::milliseconds(pick(rng_));
}

// ---- where -------------------------------------------------------------------------------------------

void MdnsCore::set_interfaces(std::vector<Interface> interfaces, Instant now) {
    // Replaces the interface list but carries over the state of each index that stays, so what was
    // announced or recently multicast there is still known. What was heard on an interface that is
    // gone is forgotten, and the peers concerned are reported anew.
    if (stopped_) return;
    bool changed = false;
    std::map<std::uint32_t, IfaceState> next;
    for (auto& iface : interfaces) {
        auto it = ifaces_.find(iface.index);
        IfaceState st;
        if (it != ifaces_.end()) {
            st = std::move(it->second);
            // Has to be compared before iface is moved into st.info below.
            changed = changed || !(st.info == iface);
        } else {
            changed = true;
        }
        const std::uint32_t index = iface.index;
        st.info = std::move(iface);
        next.insert_or_assign(index, std::move(st));
    }
    // The old map still has all its keys here, though the states were moved out of it; it can be
    // replaced only after this loop has found the missing ones.
    std::vector<std::uint32_t> gone;
    for (const auto& [index, st] : ifaces_) {
        if (!next.contains(index)) gone.push_back(index);
    }
    ifaces_ = std::move(next);
    if (!gone.empty()) {
        auto is_gone = [&](std::uint32_t index) { return std::find(gone.begin(), gone.end(), index) != gone.end(); };
        std::erase_if(pending_, [&](const Pending& p) { return is_gone(p.ifindex); });
        // What was heard there can no longer be refreshed there.
        std::vector<Peer*> touched;
        for (auto& [key, p] : peers_) {
            // Separate statements with |= make all three erasures run; joining them with || would
            // stop at the first one that removed something.
            bool t = std::erase_if(p.ptrs, [&](const PtrEntry& e) { return is_gone(e.heard.ifindex); }) > 0;
            t |= std::erase_if(p.srvs, [&](const SrvEntry& e) { return is_gone(e.heard.ifindex); }) > 0;
            t |= std::erase_if(p.txts, [&](const TxtEntry& e) { return is_gone(e.heard.ifindex); }) > 0;
            if (t) touched.push_back(&p);
        }
        std::vector<std::string> hosts;
        for (auto& [key, h] : hosts_) {
            if (std::erase_if(h.addrs, [&](const AddrEntry& e) { return is_gone(e.heard.ifindex); }) > 0) {
                hosts.push_back(key);
            }
        }
        // Reports are rebuilt only after both peers_ and hosts_ were trimmed, and before
        // drop_empty(): a peer that lost everything must still exist to be reported with no
        // addresses.
        for (Peer* p : touched) refresh_report(*p);
        refresh_all_touching(hosts);
        drop_empty();
        recompute_next_expiry();
    }
    // An interface that merely disappeared sets no flag, since nothing new has to be said on the
    // others.
    if (changed) schedule_announce(now);
}

// ---- announcing --------------------------------------------------------------------------------------

void MdnsCore::schedule_announce(Instant now) {
    // Starts a round of kAnnounceCount announcements. A change made while the first of a round is
    // still waiting keeps its time, so a stream of changes cannot push it back; once one has gone
    // out, the round starts again after the short delay.
    if (stopped_) return;
    if (!announce_at_ || announces_left_ < kAnnounceCount) announce_at_ = now + kAnnounceCoalesce;
    announces_left_ = kAnnounceCount;
}

void MdnsCore::remove_all_addrs(Instant now) {
    if (addrs_.empty()) return;
    // The goodbyes follow from this: announce() finds the old records in st.announced but no
    // longer in records_for() and sends them with TTL 0.
    addrs_.clear();
    schedule_announce(now);
}

void MdnsCore::add_addrs(std::uint16_t port, std::span<const IpAddr> ips, Instant now) {
    // Returning first avoids creating an empty list under the port, which would make addrs_ look
    // as if there were something to announce.
    if (ips.empty()) return;
    auto& list = addrs_[port];
    bool changed = false;
    for (const auto& raw : ips) {
        const IpAddr ip = raw.to_canonical();
        if (std::find(list.begin(), list.end(), ip) == list.end()) {
            list.push_back(ip);
            changed = true;
        }
    }
    if (changed) schedule_announce(now);
}

Expected<void, TxtAttrError> MdnsCore::set_txt_attr(std::string_view key, std::optional<std::string> value,
                                                    Instant now) {
    if (auto ok = check_txt_attr(key, value); !ok) return ok;
    auto it = txt_.find(std::string(key));
    // Setting the same value again costs no packets. A missing value and an empty one are
    // different here.
    if (it != txt_.end() && it->second == value) return {};
    txt_[std::string(key)] = std::move(value);
    schedule_announce(now);
    return {};
}

void MdnsCore::remove_txt_attr(std::string_view key, Instant now) {
    if (txt_.erase(std::string(key)) > 0) schedule_announce(now);
}

std::vector<dns::Record> MdnsCore::records_for(const IfaceState& iface) const {
    std::vector<dns::Record> out;
    if (stopped_ || addrs_.empty()) return out;
    std::vector<dns::Record> hosted;
    for (const auto& [port, ips] : addrs_) {
        std::vector<IpAddr> here;
        for (const auto& ip : ips) {
            if (reachable_on(ip, iface.info)) here.push_back(ip);
        }
        if (here.empty()) continue;
        // Each port has a host name of its own, since the addresses can differ from port to port
        // and an SRV points at all the addresses of its target.
        auto host = dns::Name::from_labels({std::to_string(port), peer_name_, "local"});
        if (!host) continue;  // checked in create()
        hosted.push_back(make_record(instance_, dns::rdata::Srv{0, 0, port, *host}, ttl_secs_, true));
        for (const auto& ip : here) {
            if (ip.is_v4()) {
                hosted.push_back(make_record(*host, dns::rdata::A{ip.v4_octets()}, ttl_secs_, true));
            } else {
                hosted.push_back(make_record(*host, dns::rdata::Aaaa{ip.v6_octets()}, ttl_secs_, true));
            }
        }
    }
    if (hosted.empty()) return out;
    out.push_back(make_record(service_type_, dns::rdata::Ptr{instance_}, ttl_secs_, false));
    dns::rdata::Txt txt;
    for (const auto& [k, v] : txt_) txt.strings.push_back(v ? k + "=" + *v : k);
    out.push_back(make_record(instance_, std::move(txt), ttl_secs_, true));
    out.insert(out.end(), hosted.begin(), hosted.end());
    return out;
}

// Not part of records_for(), so it is neither announced nor withdrawn; code that filters by our
// own records must let it through separately.
dns::Record MdnsCore::enumeration_record() const {
    return make_record(enumeration_, dns::rdata::Ptr{service_type_}, ttl_secs_, false);
}

// Takes the result of records_for() as own. With that empty, even the service enumeration goes
// unanswered, as there is no service to list on this link.
std::vector<dns::Record> MdnsCore::answers_to(const dns::Question& q, const IfaceState&,
                                              const std::vector<dns::Record>& own) const {
    std::vector<dns::Record> out;
    if (own.empty() || (q.qclass != dns::Class::IN && q.qclass != dns::Class::ANY)) return out;
    auto type_ok = [&](dns::Type t) { return q.type == t || q.type == dns::Type::ANY; };
    if (q.name == enumeration_ && type_ok(dns::Type::PTR)) out.push_back(enumeration_record());
    for (const auto& r : own) {
        if (r.name == q.name && type_ok(r.type())) out.push_back(r);
    }
    return out;
}

// Adds what the asker would need next: SRV, TXT and addresses for a PTR of our service, addresses
// for an SRV. Records already among the answers or additionals are not repeated.
std::vector<dns::Record> MdnsCore::additionals_for(const std::vector<dns::Record>& answers,
                                                   const std::vector<dns::Record>& own) const {
    std::vector<dns::Record> out;
    auto add = [&](const dns::Record& r) {
        if (!holds(answers, r) && !holds(out, r)) out.push_back(r);
    };
    auto add_host = [&](const dns::Name& host) {
        for (const auto& r : own) {
            if (is_address(r) && r.name == host) add(r);
        }
    };
    for (const auto& a : answers) {
        if (a.as<dns::rdata::Ptr>() && a.name == service_type_) {
            for (const auto& r : own) {
                if (!(r.name == instance_)) continue;
                if (const auto* srv = r.as<dns::rdata::Srv>()) {
                    add(r);
                    add_host(srv->target);
                } else if (r.as<dns::rdata::Txt>()) {
                    add(r);
                }
            }
        } else if (const auto* srv = a.as<dns::rdata::Srv>()) {
            add_host(srv->target);
        }
    }
    return out;
}

// The comparison is strict: at exactly kMulticastInterval after the last sending the record may go
// out again.
bool MdnsCore::multicast_recently(const IfaceState& iface, const dns::Record& r, Instant now) const {
    return std::any_of(iface.last_multicast.begin(), iface.last_multicast.end(), [&](const auto& e) {
        return e.second + kMulticastInterval > now && same_data(e.first, r);
    });
}

void MdnsCore::note_multicast(IfaceState& iface, const std::vector<dns::Record>& records, Instant now) {
    // The same limit as in multicast_recently(), so dropping these entries changes no later
    // decision and keeps the list short.
    std::erase_if(iface.last_multicast, [&](const auto& e) { return e.second + kMulticastInterval <= now; });
    for (const auto& r : records) {
        auto it = std::find_if(iface.last_multicast.begin(), iface.last_multicast.end(),
                               [&](const auto& e) { return same_data(e.first, r); });
        if (it != iface.last_multicast.end()) {
            it->second = now;
        } else {
            iface.last_multicast.emplace_back(r, now);
        }
    }
    // Whoever waited for these has them now.
    for (auto& p : pending_) {
        if (p.ifindex == iface.info.index) std::erase_if(p.answers, [&](const dns::Record& a) { return holds(records, a); });
    }
    // Erasing here invalidates iterators into pending_, so no caller may be walking that list
    // while it calls this.
    std::erase_if(pending_, [](const Pending& p) { return p.answers.empty(); });
}

// An empty `to` means multicast. An empty `now` means the datagram is not remembered, as
// shutdown() wants. A message that cannot be encoded is dropped silently.
void MdnsCore::push(std::uint32_t ifindex, std::optional<std::pair<IpAddr, std::uint16_t>> to,
                    const dns::Message& m, std::optional<Instant> now) {
    auto bytes = dns::encode(m);
    if (!bytes) return;
    if (!to && now) {
        // Remembered so that the copy the system loops back to us is known as ours.
        std::erase_if(sent_, [&](const Sent& s) { return s.at + kOwnEchoWindow <= *now; });
        // Bounds the memory at 256 datagrams by forgetting the oldest.
        if (sent_.size() >= 256) sent_.pop_front();
        sent_.push_back({hash_bytes(*bytes), bytes->size(), *now});
    }
    transmits_.push_back(Transmit{ifindex, std::move(to), std::move(*bytes)});
}

// Compares hash and size, having first dropped entries outside the window. A match leaves its
// entry in place, so another copy within the window is recognised too.
bool MdnsCore::is_own_echo(std::span<const std::uint8_t> bytes, Instant now) {
    std::erase_if(sent_, [&](const Sent& s) { return s.at + kOwnEchoWindow <= now; });
    if (sent_.empty()) return false;
    const std::size_t h = hash_bytes(bytes);
    return std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.hash == h && s.size == bytes.size(); });
}

// Sends one unsolicited response per interface: goodbyes for what no longer holds there, then the
// records that changed or are due for repetition. st.announced carries the state between calls.
void MdnsCore::announce(Instant now) {
    bool any = false;
    for (auto& [index, st] : ifaces_) {
        auto current = records_for(st);
        any = any || !current.empty();
        dns::Message m;
        m.header.response = true;
        m.header.authoritative = true;
        for (const auto& r : st.announced) {
            if (holds(current, r)) continue;
            auto bye = r;
            bye.ttl = 0;
            m.answers.push_back(std::move(bye));
        }
        // A set (name and type) with a new member goes whole, for the cache-flush bit; the others only
        // when they were not multicast here within the last second.
        std::vector<std::pair<dns::Name, dns::Type>> changed;
        // If port 7000 was announced and 7001 is added, both SRVs must go: a flush with 7001 alone
        // would make listeners drop 7000.
        for (const auto& r : current) {
            if (!holds(st.announced, r)) changed.emplace_back(r.name, r.type());
        }
        std::vector<dns::Record> sent;
        for (const auto& r : current) {
            const bool in_changed = std::any_of(changed.begin(), changed.end(), [&](const auto& c) {
                return c.first == r.name && c.second == r.type();
            });
            if (in_changed || !multicast_recently(st, r, now)) sent.push_back(r);
        }
        m.answers.insert(m.answers.end(), sent.begin(), sent.end());
        if (!m.answers.empty()) push(index, std::nullopt, m, now);
        note_multicast(st, sent, now);
        // Takes the whole current list, including records held back as recently sent, because the
        // next goodbye is worked out from it.
        st.announced = std::move(current);
    }
    // A count of 2 drops to 1 and schedules a repeat; the repeat drops it to 0 and ends the round.
    // With nothing to offer on any interface the round ends at once, so goodbyes are sent a single
    // time.
    if (any && --announces_left_ > 0) {
        announce_at_ = now + kAnnounceRepeat;
    } else {
        announce_at_.reset();
        announces_left_ = 0;
    }
}

// Keeps one entry per interface and querier, so that known answers which the same querier sends
// later can be taken out of its entry alone.
void MdnsCore::queue_answers(std::uint32_t ifindex, std::optional<std::pair<IpAddr, std::uint16_t>> querier,
                             std::vector<dns::Record> answers, Instant due) {
    auto find = [&] {
        return std::find_if(pending_.begin(), pending_.end(),
                            [&](const Pending& p) { return p.ifindex == ifindex && p.querier == querier; });
    };
    auto it = find();
    if (it == pending_.end() && pending_.size() >= kMaxPendingQueriers) {
        // When the list is full, answers go into an entry without a querier. They are still sent,
        // but no longer trimmed by later known answers, and the list grows by at most one such
        // entry per interface.
        querier.reset();
        it = find();
    }
    if (it == pending_.end()) {
        pending_.push_back(Pending{ifindex, querier, {}, due});
        // push_back() invalidated the iterator, so it is taken anew.
        it = pending_.end() - 1;
    }
    for (auto& a : answers) {
        if (!holds(it->answers, a)) it->answers.push_back(std::move(a));
    }
    // The earlier time wins for the whole entry: answers due at 100 ms joined by some due at 450
    // ms all leave at 100 ms.
    it->due = std::min(it->due, due);
}

// Merges the due answers of all queriers on an interface into one multicast packet, and puts back
// those that the rate limit does not allow yet.
void MdnsCore::send_due_answers(Instant now) {
    std::map<std::uint32_t, std::vector<dns::Record>> due;
    for (auto& p : pending_) {
        if (p.due > now) continue;
        auto& list = due[p.ifindex];
        for (auto& a : p.answers) {
            if (!holds(list, a)) list.push_back(std::move(a));
        }
        p.answers.clear();
    }
    // Must come before the loop below, which may add entries to pending_ through queue_answers().
    std::erase_if(pending_, [](const Pending& p) { return p.answers.empty(); });
    for (auto& [index, answers] : due) {
        auto it = ifaces_.find(index);
        if (it == ifaces_.end()) continue;
        IfaceState& st = it->second;
        const auto own = records_for(st);
        const auto enumeration = enumeration_record();
        // Only what is still ours.
        std::erase_if(answers, [&](const dns::Record& a) { return !holds(own, a) && !same_data(a, enumeration); });
        if (own.empty()) continue;
        std::vector<dns::Record> ready, later;
        Instant later_due = now;
        for (auto& a : answers) {
            auto last = std::find_if(st.last_multicast.begin(), st.last_multicast.end(),
                                     [&](const auto& e) { return same_data(e.first, a); });
            if (last != st.last_multicast.end() && last->second + kMulticastInterval > now) {
                // All held-back answers wait for the last of them to be allowed, so they leave in
                // one packet. That time is after now, so they are not due again within this call.
                later_due = std::max(later_due, last->second + kMulticastInterval);
                later.push_back(std::move(a));
            } else {
                ready.push_back(std::move(a));
            }
        }
        if (!later.empty()) queue_answers(index, std::nullopt, std::move(later), later_due);
        if (ready.empty()) continue;
        auto extra = additionals_for(ready, own);
        std::erase_if(extra, [&](const dns::Record& r) { return multicast_recently(st, r, now); });
        dns::Message m;
        m.header.response = true;
        m.header.authoritative = true;
        m.answers = ready;
        m.additionals = extra;
        push(index, std::nullopt, m, now);
        std::vector<dns::Record> sent = std::move(ready);
        sent.insert(sent.end(), extra.begin(), extra.end());
        // Records sent in answers may never have been announced; noting them here gets them a
        // goodbye later. The enumeration PTR is left out because other hosts may offer the same
        // service type.
        for (const auto& r : sent) {
            if (!same_data(r, enumeration) && !holds(st.announced, r)) st.announced.push_back(r);
        }
        note_multicast(st, sent, now);
    }
}

// Withdraws what st.announced lists rather than what records_for() gives now, so addresses removed
// moments ago are covered as well. The packets are only queued: the caller has to drain
// poll_transmit() afterwards.
void MdnsCore::shutdown() {
    if (stopped_) return;
    for (auto& [index, st] : ifaces_) {
        if (st.announced.empty()) continue;
        dns::Message m;
        m.header.response = true;
        m.header.authoritative = true;
        for (auto r : st.announced) {
            r.ttl = 0;
            m.answers.push_back(std::move(r));
        }
        // No time is passed because echoes no longer matter: once stopped, handle_datagram() reads
        // nothing.
        push(index, std::nullopt, m, std::nullopt);
        st.announced.clear();
    }
    stopped_ = true;
    announce_at_.reset();
    missing_at_.reset();
    pending_.clear();
}

// ---- queries -----------------------------------------------------------------------------------------

void MdnsCore::handle_query(const dns::Message& m, std::span<const std::uint8_t> bytes, const Arrival& from,
                            Instant now) {
    // Sorts the answers by how they must travel: to an ordinary resolver, unicast to an mDNS
    // querier, or multicast after a delay. The first two are queued for sending at once, the third
    // waits in pending_ for send_due_answers().
    auto it = ifaces_.find(from.ifindex);
    if (it == ifaces_.end()) return;
    IfaceState& st = it->second;
    // Our own query, looped back by the system: nobody asked.
    if (is_own_echo(bytes, now)) return;
    const auto own = records_for(st);
    if (own.empty()) return;

    // A source port other than the mDNS one marks an ordinary DNS resolver, which expects a
    // conventional unicast reply on the port it asked from.
    const bool legacy = from.source_port != kMdnsPort;
    const auto querier = std::make_pair(from.source, from.source_port);
    // What the querier already holds with at least half its TTL left is not answered.
    auto known = [&](const dns::Record& r) {
        return std::any_of(m.answers.begin(), m.answers.end(), [&](const dns::Record& k) {
            // With our TTL at 120 s, a known answer with 60 s left suppresses ours (2 * 60 >= 120)
            // and one with 59 s does not. The 64-bit factor keeps large TTLs from wrapping.
            return same_data(k, r) && 2ull * k.ttl >= r.ttl;
        });
    };
    if (!legacy) {
        // Known answers may come in packets of their own after a truncated query.
        for (auto& p : pending_) {
            if (p.ifindex == from.ifindex && p.querier == querier) std::erase_if(p.answers, known);
        }
        std::erase_if(pending_, [](const Pending& p) { return p.answers.empty(); });
    }

    std::vector<dns::Record> multicast, unicast, conventional;
    for (const auto& q : m.questions) {
        auto found = answers_to(q, st, own);
        std::erase_if(found, known);
        // Direct replies go to those who set the unicast bit in the question or sent the query
        // straight to us.
        auto& into = legacy ? conventional : (q.unicast_response || !from.to_group) ? unicast : multicast;
        for (auto& r : found) {
            if (!holds(into, r)) into.push_back(std::move(r));
        }
    }
    // Unicast only to a querier on this link: anything else is spoofed or routed from afar.
    const bool on_link = reachable_on(from.source, st.info);
    if (!conventional.empty() && on_link) {
        dns::Message r;
        // A conventional resolver matches the reply by id and question, so both are returned to
        // it. The other replies carry neither, as mDNS does not need them.
        r.header.id = m.header.id;
        r.header.response = true;
        r.header.authoritative = true;
        r.questions = m.questions;
        r.answers = conventional;
        r.additionals = additionals_for(conventional, own);
        for (auto* section : {&r.answers, &r.additionals}) {
            for (auto& rec : *section) {
                // An ordinary resolver would take the cache-flush bit as part of the class, and it
                // hears no goodbyes, so it should not keep the records for long.
                rec.cache_flush = false;
                rec.ttl = std::min(rec.ttl, kLegacyMaxTtl);
            }
        }
        push(from.ifindex, querier, r, now);
    }
    if (!unicast.empty() && on_link) {
        dns::Message r;
        r.header.response = true;
        r.header.authoritative = true;
        r.answers = unicast;
        r.additionals = additionals_for(unicast, own);
        std::erase_if(r.additionals, known);
        // Sent to the mDNS port; the known answers are applied to the additionals too, which the
        // conventional reply above does not do.
        push(from.ifindex, std::make_pair(from.source, kMdnsPort), r, now);
    }
    if (!multicast.empty()) {
        // Several hosts may answer for a PTR name, so such replies wait a random time to avoid
        // colliding. Records that are ours alone have no wait and leave at the next
        // handle_timeout(). After a truncated query the wait leaves time for the remaining known
        // answers.
        const bool shared = std::any_of(multicast.begin(), multicast.end(),
                                        [](const dns::Record& r) { return r.as<dns::rdata::Ptr>() != nullptr; });
        Duration wait{};
        if (m.header.truncated) {
            wait = random_between(kTruncatedDelayMin, kTruncatedDelayMax);
        } else if (shared) {
            wait = random_between(kSharedDelayMin, kSharedDelayMax);
        }
        queue_answers(from.ifindex, querier, std::move(multicast), now + wait);
    }
}

// Lists what is lacking for peers heard on this interface: SRV, TXT, or any address for an SRV
// target. It only reads asked_; send_queries() makes the entries, so calling this just to look has
// no effect.
std::vector<dns::Question> MdnsCore::missing_questions(std::uint32_t ifindex, Instant now) const {
    std::vector<dns::Question> out;
    auto want = [&](const dns::Name& name, dns::Type type) {
        if (out.size() >= kMaxQuestionsPerQuery) return;
        auto asked = asked_.find({ifindex, name_key(name), static_cast<std::uint16_t>(type)});
        // A question already asked here within the last cadence is not repeated, which keeps a
        // silent peer from being asked after every packet.
        if (asked != asked_.end() && asked->second + cadence_ > now) return;
        out.push_back(dns::Question{name, type, dns::Class::IN, false});
    };
    for (const auto& [key, p] : peers_) {
        if (key == own_key_) continue;
        auto here = [&](const auto& list) {
            return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.heard.ifindex == ifindex; });
        };
        const bool has_srv = here(p.srvs);
        // A peer known here only by its TXT is not followed up.
        if (!here(p.ptrs) && !has_srv) continue;
        if (!has_srv) want(p.instance, dns::Type::SRV);
        if (!here(p.txts)) want(p.instance, dns::Type::TXT);
        for (const auto& s : p.srvs) {
            if (s.heard.ifindex != ifindex) continue;
            auto h = hosts_.find(name_key(s.target));
            const bool has_addr = h != hosts_.end() && here(h->second.addrs);
            // An address of either family is enough; both types are asked for only when the host
            // has none on this link.
            if (!has_addr) {
                want(s.target, dns::Type::A);
                want(s.target, dns::Type::AAAA);
            }
        }
        if (out.size() >= kMaxQuestionsPerQuery) break;
    }
    return out;
}

void MdnsCore::schedule_missing_query(Instant now) {
    // An already planned query keeps its time, so a run of incoming packets cannot delay it. The
    // random wait also gives other packets a chance to bring the records first.
    if (stopped_ || missing_at_) return;
    for (const auto& [index, st] : ifaces_) {
        if (!missing_questions(index, now).empty()) {
            missing_at_ = now + random_between(kSharedDelayMin, kSharedDelayMax);
            return;
        }
    }
}

// A periodic call asks for the service PTR plus whatever is missing; otherwise only the missing
// records are asked for, and interfaces lacking nothing are skipped.
void MdnsCore::send_queries(Instant now, bool periodic) {
    std::erase_if(asked_, [&](const auto& e) { return e.second + cadence_ <= now; });
    for (auto& [index, st] : ifaces_) {
        std::vector<dns::Question> questions;
        if (periodic) questions.push_back(dns::Question{service_type_, dns::Type::PTR, dns::Class::IN, false});
        for (auto& q : missing_questions(index, now)) {
            asked_[{index, name_key(q.name), static_cast<std::uint16_t>(q.type)}] = now;
            questions.push_back(std::move(q));
        }
        if (questions.empty()) continue;

        // Known answers: the PTRs held here with at least half their TTL left, ours among them (which
        // also makes our query tell apart from any other's when it loops back).
        std::vector<dns::Record> known;
        // Known answers belong to the PTR question, which only periodic queries carry.
        if (periodic) {
            if (!records_for(st).empty()) {
                known.push_back(make_record(service_type_, dns::rdata::Ptr{instance_}, ttl_secs_, false));
            }
            for (const auto& [key, p] : peers_) {
                if (key == own_key_) continue;
                for (const auto& e : p.ptrs) {
                    if (e.heard.ifindex != index || e.heard.expiry <= now) continue;
                    const auto left = e.heard.expiry - now;
                    // Of a 120 s TTL, 70 s left is listed (140 >= 120) and 50 s left is not (100 <
                    // 120): leaving it out invites the peer to answer and so renew the entry.
                    if (left * 2 < std::chrono::seconds(e.heard.ttl)) continue;
                    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
                    known.push_back(make_record(service_type_, dns::rdata::Ptr{p.instance},
                                                static_cast<std::uint32_t>(secs), false));
                }
            }
        }
        // Split into packets of about kQueryBudget bytes: all but the last carry the truncated bit.
        std::size_t size = dns::kHeaderLength;
        // Each question takes its name plus two bytes of type and two of class. Compression is not
        // counted, so this errs on the high side.
        for (const auto& q : questions) size += q.name.wire_length() + 4;
        dns::Message m;
        m.questions = std::move(questions);
        for (auto& r : known) {
            // The owner name compresses to a pointer; the data is the instance label and a pointer.
            const std::size_t need = 2 + 10 + r.as<dns::rdata::Ptr>()->name.labels()[0].size() + 1 + 2;
            // The second condition keeps a record larger than the budget from causing an empty
            // packet to be sent ahead of it.
            if (size + need > kQueryBudget && (!m.answers.empty() || !m.questions.empty())) {
                m.header.truncated = true;
                push(index, std::nullopt, m, now);
                // The packets that follow hold known answers only; the questions went out in the
                // first.
                m = dns::Message{};
                size = dns::kHeaderLength;
            }
            size += need;
            m.answers.push_back(std::move(r));
        }
        push(index, std::nullopt, m, now);
    }
}

// ---- reading -----------------------------------------------------------------------------------------

void MdnsCore::handle_datagram(std::span<const std::uint8_t> bytes, const Arrival& from, Instant now) {
    // Drops what cannot be used before any state changes: datagrams from interfaces not in
    // ifaces_, undecodable ones, and those with a non-zero opcode or response code, which mDNS
    // ignores.
    if (stopped_) return;
    auto it = ifaces_.find(from.ifindex);
    if (it == ifaces_.end()) return;
    auto decoded = dns::decode(bytes);
    if (!decoded) return;
    const dns::Message& m = *decoded;
    if (m.header.opcode != 0 || m.header.rcode != 0) return;
    if (!m.header.response) {
        handle_query(m, bytes, from, now);
        return;
    }
    // Responses come from the mDNS port; anything else is not a multicast DNS responder. A unicast one
    // must come from this link.
    if (from.source_port != kMdnsPort) return;
    if (!from.to_group && !reachable_on(from.source, it->second.info)) return;
    // An echo of our own response is still read like any other; the flag only stops it from
    // cancelling our queued answers.
    const bool own = is_own_echo(bytes, now);
    handle_response(m, from, own, now);
}

// Returns the peer for a name made of exactly one label before the service type, or null.
// handle_response() passes create as false for goodbyes, so a departing stranger gets no entry.
// Finding a peer also marks it as heard, which protects it from eviction at the same instant.
MdnsCore::Peer* MdnsCore::peer_for_instance(const dns::Name& name, Instant now, bool create) {
    if (name.label_count() != service_type_.label_count() + 1 || !name.ends_with(service_type_)) return nullptr;
    std::string_view label = name.labels()[0];
    std::string key = lower(label);
    auto it = peers_.find(key);
    if (it != peers_.end()) {
        it->second.last_heard = now;
        return &it->second;
    }
    if (!create) return nullptr;
    if (peers_.size() >= kMaxPeers) {
        auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
            return a.second.last_heard < b.second.last_heard;
        });
        // Peers heard in this very packet stay (the packet refers to them); the newcomer is dropped.
        if (oldest->second.last_heard >= now) return nullptr;
        Peer& gone = oldest->second;
        // A peer pushed out to make room is reported with no addresses, but only if its last
        // report had some; otherwise there is nothing to take back.
        if (gone.last_report && !gone.last_report->addrs.empty()) {
            PeerReport r;
            r.last_seen = gone.last_heard;
            r.txt = gone.last_report->txt;
            events_.emplace_back(gone.name, std::move(r));
        }
        peers_.erase(oldest);
    }
    Peer& p = peers_[key];
    // The name keeps the letter case in which it was first heard, while the key is in lower case.
    p.name = std::string(label);
    p.instance = name;
    p.last_heard = now;
    return &p;
}

// Like peer_for_instance(), but hands back the key of an evicted host, so that the caller can
// rebuild the reports of the peers that relied on its addresses. Null means the table is full of
// hosts heard just now.
MdnsCore::Host* MdnsCore::host_for(const dns::Name& name, Instant now, std::vector<std::string>& evicted) {
    std::string key = name_key(name);
    auto it = hosts_.find(key);
    if (it != hosts_.end()) {
        it->second.last_heard = now;
        return &it->second;
    }
    if (hosts_.size() >= kMaxHosts) {
        auto oldest = std::min_element(hosts_.begin(), hosts_.end(), [](const auto& a, const auto& b) {
            return a.second.last_heard < b.second.last_heard;
        });
        if (oldest->second.last_heard >= now) return nullptr;
        evicted.push_back(oldest->first);
        hosts_.erase(oldest);
    }
    Host& h = hosts_[key];
    h.last_heard = now;
    return &h;
}

// Works in two passes: the first reads the records, applying PTR, TXT and goodbyes directly and
// collecting SRVs and addresses into sets; the second merges the sets. Only then are reports
// rebuilt, so a packet with several changes is judged by its outcome.
void MdnsCore::handle_response(const dns::Message& m, const Arrival& from, bool own, Instant now) {
    const std::uint32_t index = from.ifindex;
    std::vector<Peer*> touched;
    std::vector<std::string> touched_hosts;
    auto touch = [&](Peer* p) {
        if (std::find(touched.begin(), touched.end(), p) == touched.end()) touched.push_back(p);
    };
    auto heard = [&](std::uint32_t ttl) { return Heard{index, now, expiry_of(now, ttl), ttl}; };
    // The records of one packet are taken as one set per peer (SRV) and per host and family (addresses):
    // a set with the cache-flush bit replaces what was heard of it before.
    struct SrvSet {
        std::vector<SrvEntry> entries;
        bool flush = false;
    };
    struct AddrSet {
        std::vector<AddrEntry> entries;
        bool flush = false;
    };
    std::map<Peer*, SrvSet> srv_sets;
    // The flag in the key is true for IPv6, so a flush of a host's A records leaves its AAAA
    // records alone.
    std::map<std::pair<std::string, bool>, AddrSet> addr_sets;

    for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& r : *section) {
            if (r.rclass != dns::Class::IN) continue;
            if (const auto* ptr = r.as<dns::rdata::Ptr>()) {
                if (!(r.name == service_type_)) continue;
                Peer* p = peer_for_instance(ptr->name, now, r.ttl != 0);
                if (!p) continue;
                touch(p);
                auto here = [&](const auto& e) { return e.heard.ifindex == index; };
                if (r.ttl == 0) {
                    // The peer is leaving this link: all it said here goes.
                    std::erase_if(p->ptrs, here);
                    std::erase_if(p->srvs, here);
                    std::erase_if(p->txts, here);
                    continue;
                }
                // One PTR per interface is kept, so a repeated one replaces the old and renews its
                // expiry.
                std::erase_if(p->ptrs, here);
                p->ptrs.push_back(PtrEntry{heard(r.ttl)});
            } else if (const auto* srv = r.as<dns::rdata::Srv>()) {
                Peer* p = peer_for_instance(r.name, now, r.ttl != 0);
                if (!p) continue;
                touch(p);
                auto same = [&](const SrvEntry& e) {
                    return e.heard.ifindex == index && e.port == srv->port && e.target == srv->target;
                };
                if (r.ttl == 0) {
                    std::erase_if(p->srvs, same);
                    continue;
                }
                auto& set = srv_sets[p];
                set.flush = set.flush || r.cache_flush;
                auto it = std::find_if(set.entries.begin(), set.entries.end(), same);
                if (it != set.entries.end()) {
                    it->heard = heard(r.ttl);
                } else if (set.entries.size() < kMaxPortsPerPeer) {
                    set.entries.push_back(SrvEntry{heard(r.ttl), srv->port, srv->target});
                }
            } else if (const auto* txt = r.as<dns::rdata::Txt>()) {
                Peer* p = peer_for_instance(r.name, now, r.ttl != 0);
                if (!p) continue;
                touch(p);
                // Likewise the newest TXT replaces the one from this interface, flush bit or not;
                // with a TTL of 0 it is just removed.
                std::erase_if(p->txts, [&](const TxtEntry& e) { return e.heard.ifindex == index; });
                if (r.ttl != 0) p->txts.push_back(TxtEntry{heard(r.ttl), parse_txt(*txt)});
            } else if (is_address(r)) {
                const IpAddr ip = r.as<dns::rdata::A>() ? IpAddr::v4(r.as<dns::rdata::A>()->address)
                                                        : IpAddr::v6(r.as<dns::rdata::Aaaa>()->address);
                std::string key = name_key(r.name);
                auto same = [&](const AddrEntry& e) { return e.heard.ifindex == index && e.ip == ip; };
                if (r.ttl == 0) {
                    // Looks the host up without host_for(), so that a goodbye neither creates an
                    // entry nor evicts one.
                    if (auto h = hosts_.find(key); h != hosts_.end() && std::erase_if(h->second.addrs, same) > 0) {
                        touched_hosts.push_back(key);
                    }
                    continue;
                }
                // Kept even when no SRV names the host yet: one may come in a later packet.
                if (!host_for(r.name, now, touched_hosts)) continue;
                touched_hosts.push_back(key);
                auto& set = addr_sets[{key, ip.is_v6()}];
                set.flush = set.flush || r.cache_flush;
                auto it = std::find_if(set.entries.begin(), set.entries.end(), same);
                if (it != set.entries.end()) {
                    it->heard = heard(r.ttl);
                } else if (set.entries.size() < kMaxAddrsPerHost) {
                    set.entries.push_back(AddrEntry{heard(r.ttl), ip});
                }
            }
        }
    }

    // Entries received within the grace period survive a flush. If a peer spreads its ports over
    // two packets sent in quick succession, both with the flush bit, the second does not wipe out
    // the first.
    const Instant flushable = now - kFlushGrace;
    // Named rather than structured bindings: lambdas below use them (clang 14 cannot capture bindings).
    for (auto& srv_entry : srv_sets) {
        Peer* p = srv_entry.first;
        SrvSet& set = srv_entry.second;
        auto in_set = [&](const SrvEntry& e) {
            return std::any_of(set.entries.begin(), set.entries.end(),
                               [&](const SrvEntry& s) { return s.port == e.port && s.target == e.target; });
        };
        if (set.flush) {
            std::erase_if(p->srvs, [&](const SrvEntry& e) {
                return e.heard.ifindex == index && e.heard.received <= flushable && !in_set(e);
            });
        }
        for (auto& e : set.entries) {
            auto it = std::find_if(p->srvs.begin(), p->srvs.end(), [&](const SrvEntry& s) {
                return s.heard.ifindex == index && s.port == e.port && s.target == e.target;
            });
            if (it != p->srvs.end()) {
                it->heard = e.heard;
                continue;
            }
            // The limit counts per interface, so one busy link cannot use up the room of another.
            // It is counted anew for each entry, as the previous one may have been added.
            const auto count = std::count_if(p->srvs.begin(), p->srvs.end(),
                                             [&](const SrvEntry& s) { return s.heard.ifindex == index; });
            if (static_cast<std::size_t>(count) < kMaxPortsPerPeer) p->srvs.push_back(std::move(e));
        }
    }
    for (auto& addr_entry : addr_sets) {
        const auto& k = addr_entry.first;
        AddrSet& set = addr_entry.second;
        auto h = hosts_.find(k.first);
        if (h == hosts_.end()) continue;
        auto& addrs = h->second.addrs;
        const bool v6 = k.second;
        if (set.flush) {
            std::erase_if(addrs, [&](const AddrEntry& e) {
                return e.heard.ifindex == index && e.ip.is_v6() == v6 && e.heard.received <= flushable &&
                       std::none_of(set.entries.begin(), set.entries.end(),
                                    [&](const AddrEntry& s) { return s.ip == e.ip; });
            });
        }
        for (auto& e : set.entries) {
            auto it = std::find_if(addrs.begin(), addrs.end(),
                                   [&](const AddrEntry& a) { return a.heard.ifindex == index && a.ip == e.ip; });
            if (it != addrs.end()) {
                it->heard = e.heard;
                continue;
            }
            const auto count = std::count_if(addrs.begin(), addrs.end(),
                                             [&](const AddrEntry& a) { return a.heard.ifindex == index; });
            if (static_cast<std::size_t>(count) < kMaxAddrsPerHost) addrs.push_back(e);
        }
    }

    // The pointers in touched are good only until drop_empty(), which may erase these very peers;
    // it has to stay after both refreshes, so that a peer left with nothing is still reported as
    // gone.
    for (Peer* p : touched) {
        p->last_heard = now;
        refresh_report(*p);
    }
    refresh_all_touching(touched_hosts);
    drop_empty();
    recompute_next_expiry();
    schedule_missing_query(now);

    // An answer another responder just multicast here need not be multicast again.
    if (!own) {
        for (auto& p : pending_) {
            if (p.ifindex != index) continue;
            std::erase_if(p.answers, [&](const dns::Record& a) {
                // Only the answer section counts, and only with at least half our TTL: a
                // shorter-lived copy, or a goodbye, does not stand in for our answer.
                return std::any_of(m.answers.begin(), m.answers.end(), [&](const dns::Record& r) {
                    return r.ttl > 0 && same_data(r, a) && 2ull * r.ttl >= a.ttl;
                });
            });
        }
        std::erase_if(pending_, [](const Pending& p) { return p.answers.empty(); });
    }
}

// A peer's report depends on hosts through its SRV targets, so a change of addresses alone has to
// find its way back to the peers here.
void MdnsCore::refresh_all_touching(const std::vector<std::string>& host_keys) {
    if (host_keys.empty()) return;
    for (auto& [key, p] : peers_) {
        const bool uses = std::any_of(p.srvs.begin(), p.srvs.end(), [&](const SrvEntry& s) {
            const auto target = name_key(s.target);
            return std::find(host_keys.begin(), host_keys.end(), target) != host_keys.end();
        });
        if (uses) refresh_report(p);
    }
}

// Rebuilds what is known of a peer and queues an event if it differs from the last report in more
// than being seen again. It must run after every change to the peer's entries or to a host it
// points at.
void MdnsCore::refresh_report(Peer& p) {
    PeerReport r;
    r.last_seen = p.last_heard;
    const TxtEntry* txt = nullptr;
    for (const auto& t : p.txts) {
        // TXT is kept per interface; the one received last speaks for the peer.
        if (!txt || t.heard.received > txt->heard.received) txt = &t;
    }
    if (txt) r.txt = txt->attrs;
    constexpr std::size_t kMaxPairs = kMaxPortsPerPeer * kMaxAddrsPerHost;
    for (const auto& s : p.srvs) {
        auto h = hosts_.find(name_key(s.target));
        if (h == hosts_.end()) continue;
        for (const auto& a : h->second.addrs) {
            if (a.heard.ifindex != s.heard.ifindex || r.addrs.size() >= kMaxPairs) continue;
            r.addrs.emplace_back(a.ip, s.port);
        }
    }
    // Merges pairs heard on several interfaces, and makes the order independent of arrival, so
    // that the same set in another order does not look like a change.
    std::sort(r.addrs.begin(), r.addrs.end());
    r.addrs.erase(std::unique(r.addrs.begin(), r.addrs.end()), r.addrs.end());
    const bool was_announced = p.last_report && !p.last_report->addrs.empty();
    if (!r.addrs.empty()) {
        if (!p.last_report || !p.last_report->same_announcement(r)) events_.emplace_back(p.name, r);
    } else if (was_announced) {
        events_.emplace_back(p.name, r);
    }
    // Stored even without an event, so the next comparison starts from the current state.
    p.last_report = std::move(r);
}

void MdnsCore::drop_empty() {
    std::erase_if(peers_, [](const auto& e) { return e.second.ptrs.empty() && e.second.srvs.empty() && e.second.txts.empty(); });
    std::erase_if(hosts_, [](const auto& e) { return e.second.addrs.empty(); });
}

// Removes entries whose time has come, the exact moment included, then follows the same order as
// handle_response(): refresh, drop, recompute, ask. A peer whose PTR or SRV is still held is asked
// again for what has just expired.
void MdnsCore::expire(Instant now) {
    auto old = [&](const auto& e) { return e.heard.expiry <= now; };
    for (auto& [key, p] : peers_) {
        bool changed = std::erase_if(p.ptrs, old) > 0;
        changed |= std::erase_if(p.srvs, old) > 0;
        changed |= std::erase_if(p.txts, old) > 0;
        if (changed) refresh_report(p);
    }
    std::vector<std::string> hosts;
    for (auto& [key, h] : hosts_) {
        if (std::erase_if(h.addrs, old) > 0) hosts.push_back(key);
    }
    refresh_all_touching(hosts);
    drop_empty();
    recompute_next_expiry();
    schedule_missing_query(now);
}

// Scans everything afresh, so any function that adds, renews or erases entries has to end with it;
// otherwise poll_timeout() would work with a stale time.
void MdnsCore::recompute_next_expiry() {
    next_expiry_.reset();
    auto consider = [&](const Heard& h) {
        if (!next_expiry_ || h.expiry < *next_expiry_) next_expiry_ = h.expiry;
    };
    for (const auto& [key, p] : peers_) {
        for (const auto& e : p.ptrs) consider(e.heard);
        for (const auto& e : p.srvs) consider(e.heard);
        for (const auto& e : p.txts) consider(e.heard);
    }
    for (const auto& [key, h] : hosts_) {
        for (const auto& e : h.addrs) consider(e.heard);
    }
}

// ---- time and output ---------------------------------------------------------------------------------

void MdnsCore::handle_timeout(Instant now) {
    if (stopped_) return;
    // Expiry comes first so that the queries below do not rely on dead entries. Announcing comes
    // before the queued answers because note_multicast() removes those that the announcement has
    // just carried.
    if (next_expiry_ && *next_expiry_ <= now) expire(now);
    if (announce_at_ && *announce_at_ <= now) announce(now);
    send_due_answers(now);
    if (next_query_ <= now) {
        // The periodic query asks for the missing records as well, so the separate one is no
        // longer needed.
        missing_at_.reset();
        send_queries(now, true);
        // Counted from now, not from the missed time: a query due at 10 s but run at 13 s with a 1
        // s cadence is followed by one at 14 s, without a burst to catch up.
        next_query_ = now + cadence_;
    } else if (missing_at_ && *missing_at_ <= now) {
        missing_at_.reset();
        send_queries(now, false);
    }
}

// Empty only after shutdown(), which the driver takes as its signal to end. The time may already
// have passed, as with answers queued without a wait, and then means that handle_timeout() is due
// immediately.
std::optional<Instant> MdnsCore::poll_timeout() const {
    if (stopped_) return std::nullopt;
    Instant t = next_query_;
    if (announce_at_) t = std::min(t, *announce_at_);
    if (missing_at_) t = std::min(t, *missing_at_);
    if (next_expiry_) t = std::min(t, *next_expiry_);
    for (const auto& p : pending_) t = std::min(t, p.due);
    return t;
}

// Has no check for stopped_, because the goodbyes that shutdown() queued are fetched through here.
std::optional<Transmit> MdnsCore::poll_transmit() {
    if (transmits_.empty()) return std::nullopt;
    auto out = std::move(transmits_.front());
    transmits_.pop_front();
    return out;
}

std::optional<std::pair<std::string, PeerReport>> MdnsCore::poll_event() {
    if (events_.empty()) return std::nullopt;
    auto out = std::move(events_.front());
    events_.pop_front();
    return out;
}

}  // namespace taln_mdns
