/*
 * Chooses a path by turning the open paths of all live connections into candidates, each with a
 * transport class and an RTT adjusted by the bias table. One pass keeps two of them, the best
 * overall and the best for the current path, and comparing the two decides between switching and
 * an empty selection. Candidates point into the caller's connection map, which must therefore stay
 * unchanged during the call. The bias table is constant once the selector is built.
 */
#include "taln/socket/remote_map/path_selector.hpp"

#include <limits>

#include <fmt/format.h>

#include "support/log/log.hpp"

namespace taln::socket::remote_map {

namespace {

constexpr const char* kSelectorTarget = "taln::socket::biased_rtt_path_selector";
// All 128 bits set and shifted right by one leaves the sign bit clear, which is 2^127 - 1; the
// minimum is then -kMaxI128 - 1.
constexpr __int128 kMaxI128 = static_cast<__int128>((~static_cast<unsigned __int128>(0)) >> 1);

std::string i128_text(__int128 v) {
    if (v == 0) return "0";
    const bool neg = v < 0;
    // Negating the minimum directly would overflow, so one is added before the negation and again
    // in unsigned arithmetic: -5 becomes 4, then 5.
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string s;
    while (u > 0) {
        // Digits come out lowest first, hence the insertion at the front. Zero is handled earlier
        // because this loop would leave its text empty.
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return neg ? "-" + s : s;
}

const char* class_name(TransportClass c) { return c == TransportClass::Primary ? "Primary" : "Backup"; }

std::string kind_name(const AddrKind& k) {
    switch (k.kind) {
    case AddrKind::Kind::IpV4: return "IpV4";
    case AddrKind::Kind::IpV6: return "IpV6";
    case AddrKind::Kind::Relay: return "Relay";
    case AddrKind::Kind::Custom: return fmt::format("Custom({})", k.custom_id);
    }
    return "?";
}

struct Candidate {
    TransportClass cls;
    __int128 biased;
    const FourTuple* path;
};

// Class decides before RTT, so a Primary path at 200 ms beats a Backup path at 1 ms. Equal
// candidates are not better, so the one seen first stays.
bool better(const Candidate& a, const Candidate& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    return a.biased < b.biased;
}

// a + b, held at the ends of the signed 128-bit range instead of wrapping.
__int128 saturating_add(__int128 a, __int128 b) {
    // The bound is moved to the other side so that the test itself cannot overflow: with a at the
    // maximum minus 2 and b = 5, a exceeds the maximum minus 5 and the result is held at the
    // maximum.
    if (b > 0 && a > kMaxI128 - b) return kMaxI128;
    if (b < 0 && a < -kMaxI128 - 1 - b) return -kMaxI128 - 1;
    return a + b;
}

}  // namespace

AddrKind AddrKind::of(const FourTuple& path) {
    switch (path.kind()) {
    // The id is 0 for non-custom kinds because table lookup compares both fields, and the default
    // keys use 0 as well.
    case FourTuple::Kind::Ip: return AddrKind{path.ip_remote().is_v4() ? Kind::IpV4 : Kind::IpV6, 0};
    case FourTuple::Kind::Relay: return AddrKind{Kind::Relay, 0};
    case FourTuple::Kind::Custom: return AddrKind{Kind::Custom, path.custom_remote().id};
    }
    return {};
}

void PathSelection::add(const FourTuple& path) {
    if (path_) {
        TLOG_WARN("taln::socket::remote_map::remote_state", {{"path", path.to_string()}},
                  "PathSelection already contains a path; ignoring additional path");
        return;
    }
    path_ = path;
}

BiasedRttPathSelector::BiasedRttPathSelector()
    : BiasedRttPathSelector(Biases{
          {AddrKind{AddrKind::Kind::IpV4, 0}, TransportBias{TransportClass::Primary, 0}},
          {AddrKind{AddrKind::Kind::IpV6, 0}, TransportBias{TransportClass::Primary, -3'000'000}},
          {AddrKind{AddrKind::Kind::Relay, 0}, TransportBias{TransportClass::Backup, 0}},
      }) {}

BiasedRttPathSelector::BiasedRttPathSelector(Biases biases)
    : biases_(std::make_shared<const Biases>(std::move(biases))) {}

std::string BiasedRttPathSelector::description() const {
    std::string out = "BiasedRttPathSelector { biases: {";
    bool first = true;
    // The table is an unordered map, so the order of the entries in this text is not fixed.
    for (const auto& [kind, bias] : *biases_) {
        out += fmt::format("{}{}: TransportBias {{ transport_type: {}, rtt_bias: {} }}", first ? "" : ", ",
                           kind_name(kind), class_name(bias.transport_type), i128_text(bias.rtt_bias));
        first = false;
    }
    return out + "} }";
}

PathSelection BiasedRttPathSelector::select(const Connections& connections,
                                            const std::optional<FourTuple>& current) const {
    std::optional<Candidate> best, current_best;
    bool dumped = false;
    for (const auto& [conn_id, state] : connections) {
        if (!state.handle || !state.handle->alive()) continue;
        for (const auto& [path_id, path] : state.open_paths) {
            auto stats = state.handle->path_stats(path_id);
            if (!stats) continue;
            const __int128 rtt = static_cast<__int128>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(stats->rtt).count());
            // A kind absent from the table keeps these defaults, Primary with no bias; a custom
            // table without a Relay entry thus ranks relays with direct paths.
            TransportBias bias;
            if (auto it = biases_->find(AddrKind::of(path)); it != biases_->end()) bias = it->second;
            // Saturates rather than wraps, so a huge bias cannot turn a slow path into the fastest.
            const __int128 biased = saturating_add(rtt, bias.rtt_bias);
            if (!dumped) {
                TLOG_TRACE(kSelectorTarget, "dumping path RTTs");
                dumped = true;
            }
            TLOG_TRACE(kSelectorTarget, {{"network_path", path.to_string()}, {"rtt", i128_text(rtt)}}, "path rtt");
            const Candidate c{bias.transport_type, biased, &path};
            if (!best || better(c, *best)) best = c;
            // Several connections may have the current path open; its best candidate stands for
            // it, so one slow connection does not force a switch.
            if (current && path == *current && (!current_best || better(c, *current_best))) current_best = c;
        }
    }
    PathSelection out;
    if (!best) return out;
    // There is no current path, or no live connection gives statistics for it, so the best is
    // taken without a margin.
    if (!current_best) {
        out.add(*best->path);
        return out;
    }
    // As best is never the worse of the two, a class difference means that the current path is
    // Backup and a Primary one exists. The margin does not apply.
    if (current_best->cls != best->cls) {
        out.add(*best->path);
        return out;
    }
    // The margin saturates too: near the top of the range a wrapped sum would make every path look
    // worse than the best by more than the margin.
    if (current_best->biased >= saturating_add(best->biased, kSwitchMarginNs)) out.add(*best->path);
    return out;
}

}  // namespace taln::socket::remote_map
