#include "taln_mdns/engine_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace taln_mdns {

namespace dns = support::dns;
using support::Error;
using support::Expected;
using support::unexpected;

namespace {

enum class NameError { Invalid };

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Instant expiry_of(Instant now, std::uint32_t ttl) { return now + std::chrono::seconds(ttl); }

dns::Record make_record(dns::Name name, dns::Rdata data, std::uint32_t ttl, bool cache_flush) {
    dns::Record r;
    r.name = std::move(name);
    r.cache_flush = cache_flush;
    r.ttl = ttl;
    r.data = std::move(data);
    return r;
}

// "key=value", "key" without a value, skipping empty strings; the first of a repeated key counts.
TxtAttrs parse_txt(const dns::rdata::Txt& txt) {
    TxtAttrs out;
    for (const auto& s : txt.strings) {
        if (s.empty()) continue;
        auto eq = s.find('=');
        if (eq == 0) continue;
        if (eq == std::string::npos) {
            out.emplace(s, std::nullopt);
        } else {
            out.emplace(s.substr(0, eq), s.substr(eq + 1));
        }
    }
    return out;
}

}  // namespace
}  // namespace taln_mdns

template <>
struct support::ErrorCatalog<taln_mdns::NameError> {
    static constexpr std::string_view type_name = "MdnsNameError";
    static constexpr ErrorVariant variants[] = {{"Invalid", "cannot form multicast DNS names"}};
};

namespace taln_mdns {

std::string_view to_string(TxtAttrError e) { return e == TxtAttrError::EmptyKey ? "EmptyKey" : "TooLong"; }

Expected<void, TxtAttrError> check_txt_attr(std::string_view key, const std::optional<std::string>& value) {
    if (key.empty()) return unexpected(TxtAttrError::EmptyKey);
    std::size_t len = key.size() + (value ? 1 + value->size() : 0);
    if (len > kMaxTxtAttrLength) return unexpected(TxtAttrError::TooLong);
    return {};
}

std::string PeerReport::debug_string() const {
    std::string out = "PeerReport { addrs: [";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (i) out += ", ";
        const auto& [ip, port] = addrs[i];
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
    double secs = std::chrono::duration<double>(c.cadence_).count() * config.scheduling_factor;
    double ttl = std::ceil(std::isfinite(secs) ? secs : double(kMaxTtlSecs));
    c.ttl_secs_ = static_cast<std::uint32_t>(std::clamp(ttl, 1.0, double(kMaxTtlSecs)));
    c.peer_name_ = config.peer_name;
    c.service_type_ = std::move(*service);
    c.instance_ = std::move(*instance);
    c.next_query_ = now;
    return c;
}

// ---- announcing --------------------------------------------------------------------------------------

void MdnsCore::schedule_announce(Instant now) {
    if (stopped_) return;
    if (!announce_at_ || announces_left_ < kAnnounceCount) announce_at_ = now + kAnnounceCoalesce;
    announces_left_ = kAnnounceCount;
}

void MdnsCore::remove_all_addrs(Instant now) {
    if (addrs_.empty()) return;
    addrs_.clear();
    schedule_announce(now);
}

void MdnsCore::add_addrs(std::uint16_t port, std::span<const IpAddr> ips, Instant now) {
    if (ips.empty()) return;
    auto& list = addrs_[port];
    bool changed = false;
    for (const auto& ip : ips) {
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
    if (it != txt_.end() && it->second == value) return {};
    txt_[std::string(key)] = std::move(value);
    schedule_announce(now);
    return {};
}

void MdnsCore::remove_txt_attr(std::string_view key, Instant now) {
    if (txt_.erase(std::string(key)) > 0) schedule_announce(now);
}

std::vector<dns::Record> MdnsCore::current_records() const {
    std::vector<dns::Record> out;
    if (addrs_.empty()) return out;
    out.push_back(make_record(service_type_, dns::rdata::Ptr{instance_}, ttl_secs_, false));
    dns::rdata::Txt txt;
    for (const auto& [k, v] : txt_) txt.strings.push_back(v ? k + "=" + *v : k);
    out.push_back(make_record(instance_, std::move(txt), ttl_secs_, true));
    for (const auto& [port, ips] : addrs_) {
        std::string port_label = std::to_string(port);
        auto host = dns::Name::from_labels({port_label, peer_name_, "local"});
        if (!host) continue;  // checked in create()
        out.push_back(make_record(instance_, dns::rdata::Srv{0, 0, port, *host}, ttl_secs_, true));
        for (const auto& ip : ips) {
            if (ip.is_v4()) {
                out.push_back(make_record(*host, dns::rdata::A{ip.v4_octets()}, ttl_secs_, true));
            } else {
                out.push_back(make_record(*host, dns::rdata::Aaaa{ip.v6_octets()}, ttl_secs_, true));
            }
        }
    }
    return out;
}

void MdnsCore::push_message(const dns::Message& m) {
    auto bytes = dns::encode(m);
    if (bytes) transmits_.push_back(std::move(*bytes));
}

void MdnsCore::send_query() {
    dns::Message m;
    m.questions.push_back(dns::Question{service_type_, dns::Type::PTR, dns::Class::IN, false});
    push_message(m);
}

void MdnsCore::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    if (!announced_.empty()) {
        dns::Message m;
        m.header.response = true;
        m.header.authoritative = true;
        for (auto r : announced_) {
            r.ttl = 0;
            m.answers.push_back(std::move(r));
        }
        push_message(m);
        announced_.clear();
    }
    announce_at_.reset();
    respond_at_.reset();
}

// ---- reading -----------------------------------------------------------------------------------------

bool MdnsCore::question_is_ours(const dns::Question& q) const {
    auto type_ok = [&](dns::Type t) { return q.type == t || q.type == dns::Type::ANY; };
    if (q.name == service_type_) return type_ok(dns::Type::PTR);
    if (q.name == instance_) return type_ok(dns::Type::SRV) || type_ok(dns::Type::TXT);
    if (q.name.label_count() == 3 && lower(q.name.labels()[2]) == "local" &&
        lower(q.name.labels()[1]) == lower(peer_name_)) {
        return type_ok(dns::Type::A) || type_ok(dns::Type::AAAA);
    }
    return false;
}

void MdnsCore::handle_datagram(std::span<const std::uint8_t> bytes, std::uint16_t source_port, Instant now) {
    auto decoded = dns::decode(bytes);
    if (!decoded) return;
    const dns::Message& m = *decoded;
    if (m.header.opcode != 0 || m.header.rcode != 0) return;
    if (!m.header.response) {
        if (stopped_ || addrs_.empty()) return;
        bool ours = std::any_of(m.questions.begin(), m.questions.end(),
                                [&](const dns::Question& q) { return question_is_ours(q); });
        if (ours && !respond_at_) respond_at_ = now + kResponseDelay;
        return;
    }
    // Responses come from the mDNS port; anything else is not a multicast DNS responder.
    if (source_port != kMdnsPort) return;
    handle_response(m, now);
}

MdnsCore::Peer* MdnsCore::peer_for_instance(const dns::Name& name, Instant now, bool create) {
    if (name.label_count() != service_type_.label_count() + 1 || !name.ends_with(service_type_)) return nullptr;
    std::string_view label = name.labels()[0];
    std::string key = lower(label);
    auto it = peers_.find(key);
    if (it != peers_.end()) {
        it->second.last_seen = now;
        return &it->second;
    }
    if (!create) return nullptr;
    if (peers_.size() >= kMaxPeers) {
        auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
            return a.second.last_seen < b.second.last_seen;
        });
        // Peers heard in this very packet stay (the packet refers to them); the newcomer is dropped.
        if (oldest->second.last_seen >= now) return nullptr;
        Peer& gone = oldest->second;
        if (gone.last_report && !gone.last_report->addrs.empty()) {
            PeerReport r;
            r.last_seen = gone.last_seen;
            r.txt = gone.last_report->txt;
            events_.emplace_back(gone.name, std::move(r));
        }
        peers_.erase(oldest);
    }
    Peer& p = peers_[key];
    p.name = std::string(label);
    p.last_seen = now;
    return &p;
}

void MdnsCore::handle_response(const dns::Message& m, Instant now) {
    std::vector<Peer*> touched;
    auto touch = [&](Peer* p) {
        if (std::find(touched.begin(), touched.end(), p) == touched.end()) touched.push_back(p);
    };
    // The records of one packet are read as one set per peer (SRV) and per host name (addresses), so a
    // cache-flush set replaces what was known.
    std::map<Peer*, std::vector<SrvEntry>> srv_sets;
    std::map<Peer*, bool> srv_flush;

    auto sections = {&m.answers, &m.additionals};
    for (const auto* section : sections) {
        for (const auto& r : *section) {
            if (const auto* ptr = r.as<dns::rdata::Ptr>()) {
                if (r.name == service_type_ && r.ttl == 0) {
                    if (Peer* p = peer_for_instance(ptr->name, now, false)) {
                        p->srvs.clear();
                        p->txt.reset();
                        p->hosts.clear();
                        touch(p);
                    }
                }
            } else if (const auto* srv = r.as<dns::rdata::Srv>()) {
                Peer* p = peer_for_instance(r.name, now, r.ttl != 0);
                if (!p) continue;
                touch(p);
                if (r.ttl == 0) {
                    std::erase_if(p->srvs, [&](const SrvEntry& e) {
                        return e.port == srv->port && e.target == srv->target;
                    });
                    continue;
                }
                auto& set = srv_sets[p];
                if (r.cache_flush) srv_flush[p] = true;
                auto same = std::find_if(set.begin(), set.end(), [&](const SrvEntry& e) {
                    return e.port == srv->port && e.target == srv->target;
                });
                if (same != set.end()) {
                    same->expiry = expiry_of(now, r.ttl);
                } else if (set.size() < kMaxPortsPerPeer) {
                    set.push_back({srv->port, srv->target, expiry_of(now, r.ttl)});
                }
            } else if (const auto* txt = r.as<dns::rdata::Txt>()) {
                Peer* p = peer_for_instance(r.name, now, r.ttl != 0);
                if (!p) continue;
                touch(p);
                if (r.ttl == 0) {
                    p->txt.reset();
                } else {
                    p->txt.emplace(parse_txt(*txt), expiry_of(now, r.ttl));
                }
            }
        }
    }
    for (auto& [p, set] : srv_sets) {
        if (srv_flush[p]) {
            p->srvs = std::move(set);
        } else {
            for (auto& e : set) {
                auto it = std::find_if(p->srvs.begin(), p->srvs.end(), [&](const SrvEntry& s) {
                    return s.port == e.port && s.target == e.target;
                });
                if (it != p->srvs.end()) {
                    it->expiry = e.expiry;
                } else if (p->srvs.size() < kMaxPortsPerPeer) {
                    p->srvs.push_back(std::move(e));
                }
            }
        }
        // Host names no SRV points at any more are dropped.
        std::erase_if(p->hosts, [&srvs = p->srvs](const auto& h) {
            return std::none_of(srvs.begin(), srvs.end(),
                                [&](const SrvEntry& s) { return lower(s.target.to_string()) == h.first; });
        });
    }

    // Addresses, for host names that some peer's SRV points at.
    std::unordered_map<std::string, std::vector<Peer*>> targets;
    bool any_addr = false;
    for (const auto* section : sections) {
        for (const auto& r : *section) any_addr = any_addr || r.as<dns::rdata::A>() || r.as<dns::rdata::Aaaa>();
    }
    if (any_addr) {
        for (auto& [key, p] : peers_) {
            for (const auto& s : p.srvs) {
                auto& list = targets[lower(s.target.to_string())];
                if (std::find(list.begin(), list.end(), &p) == list.end()) list.push_back(&p);
            }
        }
        std::map<std::pair<Peer*, std::string>, std::vector<AddrEntry>> addr_sets;
        std::map<std::pair<Peer*, std::string>, bool> addr_flush;
        for (const auto* section : sections) {
            for (const auto& r : *section) {
                std::optional<IpAddr> ip;
                if (const auto* a = r.as<dns::rdata::A>()) ip = IpAddr::v4(a->address);
                if (const auto* a = r.as<dns::rdata::Aaaa>()) ip = IpAddr::v6(a->address);
                if (!ip) continue;
                auto t = targets.find(lower(r.name.to_string()));
                if (t == targets.end()) continue;
                for (Peer* p : t->second) {
                    touch(p);
                    auto& hosted = p->hosts[t->first];
                    if (r.ttl == 0) {
                        std::erase_if(hosted, [&](const AddrEntry& e) { return e.ip == *ip; });
                        continue;
                    }
                    auto k = std::make_pair(p, t->first);
                    if (r.cache_flush) addr_flush[k] = true;
                    auto& set = addr_sets[k];
                    auto same = std::find_if(set.begin(), set.end(), [&](const AddrEntry& e) { return e.ip == *ip; });
                    if (same != set.end()) {
                        same->expiry = expiry_of(now, r.ttl);
                    } else if (set.size() < kMaxAddrsPerHost) {
                        set.push_back({*ip, expiry_of(now, r.ttl)});
                    }
                }
            }
        }
        for (auto& [k, set] : addr_sets) {
            auto& hosted = k.first->hosts[k.second];
            if (addr_flush[k]) {
                hosted = std::move(set);
                continue;
            }
            for (auto& e : set) {
                auto it = std::find_if(hosted.begin(), hosted.end(), [&](const AddrEntry& h) { return h.ip == e.ip; });
                if (it != hosted.end()) {
                    it->expiry = e.expiry;
                } else if (hosted.size() < kMaxAddrsPerHost) {
                    hosted.push_back(e);
                }
            }
        }
    }

    std::vector<std::string> empty;
    for (Peer* p : touched) {
        p->last_seen = now;
        refresh_report(*p);
        if (p->srvs.empty() && !p->txt && p->hosts.empty()) empty.push_back(lower(p->name));
    }
    for (const auto& key : empty) peers_.erase(key);
    recompute_next_expiry();
}

void MdnsCore::refresh_report(Peer& p) {
    PeerReport r;
    r.last_seen = p.last_seen;
    if (p.txt) r.txt = p.txt->first;
    for (const auto& s : p.srvs) {
        auto h = p.hosts.find(lower(s.target.to_string()));
        if (h == p.hosts.end()) continue;
        for (const auto& a : h->second) {
            auto pair = std::make_pair(a.ip, s.port);
            if (std::find(r.addrs.begin(), r.addrs.end(), pair) == r.addrs.end()) r.addrs.push_back(pair);
        }
    }
    const bool was_announced = p.last_report && !p.last_report->addrs.empty();
    if (!r.addrs.empty()) {
        if (!p.last_report || !p.last_report->same_announcement(r)) events_.emplace_back(p.name, r);
    } else if (was_announced) {
        events_.emplace_back(p.name, r);
    }
    p.last_report = std::move(r);
}

void MdnsCore::expire(Instant now) {
    std::vector<std::string> empty;
    for (auto& [key, p] : peers_) {
        bool changed = false;
        changed |= std::erase_if(p.srvs, [&](const SrvEntry& s) { return s.expiry <= now; }) > 0;
        if (p.txt && p.txt->second <= now) {
            p.txt.reset();
            changed = true;
        }
        for (auto& [name, hosted] : p.hosts) {
            changed |= std::erase_if(hosted, [&](const AddrEntry& e) { return e.expiry <= now; }) > 0;
        }
        if (changed) refresh_report(p);
        if (p.srvs.empty() && !p.txt) empty.push_back(key);
    }
    for (const auto& key : empty) peers_.erase(key);
    recompute_next_expiry();
}

void MdnsCore::recompute_next_expiry() {
    next_expiry_.reset();
    auto consider = [&](Instant t) {
        if (!next_expiry_ || t < *next_expiry_) next_expiry_ = t;
    };
    for (const auto& [key, p] : peers_) {
        for (const auto& s : p.srvs) consider(s.expiry);
        if (p.txt) consider(p.txt->second);
        for (const auto& [name, hosted] : p.hosts) {
            for (const auto& e : hosted) consider(e.expiry);
        }
    }
}

// ---- time and output ---------------------------------------------------------------------------------

void MdnsCore::handle_timeout(Instant now) {
    if (stopped_) return;
    if (next_query_ <= now) {
        send_query();
        next_query_ = now + cadence_;
    }
    if (announce_at_ && *announce_at_ <= now) {
        auto records = current_records();
        dns::Message m;
        m.header.response = true;
        m.header.authoritative = true;
        for (auto r : announced_) {
            if (std::find(records.begin(), records.end(), r) == records.end()) {
                r.ttl = 0;
                m.answers.push_back(std::move(r));
            }
        }
        m.answers.insert(m.answers.end(), records.begin(), records.end());
        if (!m.answers.empty()) push_message(m);
        announced_ = std::move(records);
        if (!announced_.empty() && --announces_left_ > 0) {
            announce_at_ = now + kAnnounceRepeat;
        } else {
            announce_at_.reset();
            announces_left_ = 0;
        }
    }
    if (respond_at_ && *respond_at_ <= now) {
        respond_at_.reset();
        auto records = current_records();
        if (!records.empty()) {
            dns::Message m;
            m.header.response = true;
            m.header.authoritative = true;
            m.answers = std::move(records);
            push_message(m);
            announced_ = m.answers;
        }
    }
    if (next_expiry_ && *next_expiry_ <= now) expire(now);
}

std::optional<Instant> MdnsCore::poll_timeout() const {
    if (stopped_) return std::nullopt;
    Instant t = next_query_;
    if (announce_at_) t = std::min(t, *announce_at_);
    if (respond_at_) t = std::min(t, *respond_at_);
    if (next_expiry_) t = std::min(t, *next_expiry_);
    return t;
}

std::optional<std::vector<std::uint8_t>> MdnsCore::poll_transmit() {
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
