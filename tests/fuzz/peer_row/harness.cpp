// The peer store's rows. The database file is the user's, so any text may come back from it: a row that
// reads must write and read back to the same row (and the same text), and merging an address into its
// stored address must keep only what the pruning rule allows. The input is a stored row, optionally
// followed by a newline and an address in its JSON form to merge into the row's address.
#include "core/store/peer_row.hpp"
#include "fuzz/check.hpp"

#include <cstdint>
#include <string>

using namespace tolvane::store;
using taln_base::EndpointAddr;
using taln_base::TransportAddr;

namespace {

bool same_ip(const taln_base::SocketAddr& a, const taln_base::SocketAddr& b) {
    if (a.is_v4() != b.is_v4()) return false;
    return a.is_v4() ? a.ipv4() == b.ipv4() : a.ipv6() == b.ipv6();
}

// What pruning promises of any set it returns.
void check_pruned(const std::set<TransportAddr>& addrs) {
    std::size_t ips = 0, others = 0;
    for (auto a = addrs.begin(); a != addrs.end(); ++a) {
        const auto* ip = a->ip();
        if (!ip) {
            ++others;
            continue;
        }
        ++ips;
        FUZZ_CHECK(ip->port() != 0 && is_local_ip(*ip));
        for (auto b = std::next(a); b != addrs.end(); ++b) FUZZ_CHECK(!b->ip() || !same_ip(*ip, *b->ip()));
    }
    FUZZ_CHECK(ips <= kMaxKeptAddrsPerKind && others <= kMaxKeptAddrsPerKind);
    FUZZ_CHECK(prune_addrs(addrs) == addrs);
}

void check_merge(const std::optional<support::json::Value>& stored, const EndpointAddr& given) {
    const auto merged_value = merge_addrs(stored, given);
    const auto merged = addr_from_value(merged_value);
    FUZZ_CHECK(merged.has_value());
    std::optional<EndpointAddr> base;
    if (stored) base = addr_from_value(*stored);
    FUZZ_CHECK(merged->id() == (base ? base->id() : given.id()));
    for (const auto& a : merged->addrs()) {
        FUZZ_CHECK(given.addrs().contains(a) || (base && base->addrs().contains(a)));
    }
    check_pruned(merged->addrs());
    FUZZ_CHECK(addr_to_value(*merged) == merged_value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view text = input.substr(0, newline);

    auto row = read_row(text);
    if (!row) {
        FUZZ_CHECK(row.error().is(StoreError::BadRow));
        return 0;
    }
    const std::string written = write_row(*row);
    auto again = read_row(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *row);
    FUZZ_CHECK(write_row(*again) == written);

    std::optional<EndpointAddr> stored;
    if (row->addr) stored = addr_from_value(*row->addr);
    if (stored) {
        FUZZ_CHECK(addr_from_value(addr_to_value(*stored)) == stored);
        check_merge(row->addr, *stored);
    }
    if (newline != std::string_view::npos) {
        auto given = taln_base::endpoint_addr_from_json(input.substr(newline + 1));
        if (given) check_merge(row->addr, *given);
    }
    return 0;
}
