/*
 * Answers host lookups from a scripted table, and turns IP literals in URLs into addresses. A
 * lookup picks its script under the mutex, then a spawned task plays it into a channel whose
 * receiver goes to the caller together with the task handle. The table and the lookup record are
 * the shared state; a running task works on its own copy of the script.
 */
#include "taln_relay/resolver.hpp"

#include "support/async/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace taln_relay {

namespace asio = boost::asio;
using support::Error;
using support::async::Duration;
using support::async::Instant;

Error resolve_both_error(const Error& ipv4, const Error& ipv6) {
    return Error::with_message(DnsError::ResolveBoth, fmt::format("Resolve failed, IPv4: {}, IPv6: {}",
                                                                  ipv4.to_string(), ipv6.to_string()));
}

namespace {

ResolveItem to_item(const std::variant<asio::ip::address, Error>& v) {
    if (const auto* a = std::get_if<asio::ip::address>(&v)) return *a;
    return support::unexpected(std::get<Error>(v));
}

// Takes everything by value, since the task outlives the call that spawned it. `tx` goes away when
// the coroutine ends, which ends the receiver's items.
asio::awaitable<void> play(support::async::Clock clock, Instant start,
                           std::vector<StaticResolver::Entry> script,
                           support::async::UnboundedSender<ResolveItem> tx) {
    for (const auto& entry : script) {
        // Delays count from `start`, not from the previous item: entries at 10 ms and 30 ms arrive
        // at 10 and 30, not at 10 and 40.
        co_await clock.sleep_until(start + entry.delay);
        // A failed send means nobody is receiving any more, so the rest of the script is dropped.
        if (!tx.send(to_item(entry.item))) co_return;
    }
}

}  // namespace

std::optional<asio::ip::address> literal_address(const support::url::Url& url) {
    if (auto v4 = url.ipv4()) return asio::ip::address_v4(*v4);
    if (auto v6 = url.ipv6()) {
        asio::ip::address_v6::bytes_type bytes;
        for (std::size_t i = 0; i < 8; ++i) {
            // Each 16-bit piece is written high byte first, as address_v6 expects: 0x2001 becomes
            // 0x20, 0x01.
            bytes[2 * i] = static_cast<unsigned char>((*v6)[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>((*v6)[i] & 0xff);
        }
        return asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

StaticResolver::StaticResolver(support::async::Clock clock) : clock_(std::move(clock)) {}

void StaticResolver::set(const std::string& host, std::vector<Entry> entries) {
    // play() relies on ascending delays. The sort is stable, so entries with equal delays keep the
    // caller's order, as set_addresses needs with its zero delays.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.delay < b.delay; });
    std::lock_guard lock(m_);
    table_[host] = std::move(entries);
}

void StaticResolver::set_addresses(const std::string& host, const std::vector<asio::ip::address>& addresses) {
    std::vector<Entry> entries;
    for (const auto& a : addresses) entries.push_back(Entry{a, Duration::zero()});
    set(host, std::move(entries));
}

std::vector<StaticResolver::Lookup> StaticResolver::lookups() const {
    std::lock_guard lock(m_);
    return lookups_;
}

asio::awaitable<HostLookup> StaticResolver::resolve_host_all(const support::url::Url& url, Duration timeout) {
    auto [tx, rx] = support::async::unbounded_channel<ResolveItem>();
    std::string host(url.host_str().value_or(""));
    std::vector<Entry> script;
    {
        // The lock ends with this block, before the co_await below; a mutex held across a
        // suspension could be released on another thread.
        std::lock_guard lock(m_);
        // Recorded before the host is examined, so lookups that fail are listed too. The time-out
        // is only noted here and does not cut the script short.
        lookups_.push_back(Lookup{host, timeout});
        if (!url.has_host()) {
            script.push_back(Entry{Error(DnsError::MissingHost), {}});
        } else if (auto literal = literal_address(url)) {
            // Literals are tested before the table, so an entry set under an IP address text is
            // not consulted.
            script.push_back(Entry{*literal, {}});
        } else if (auto it = table_.find(host); it != table_.end()) {
            // Copied, so a later set() does not affect a lookup already running.
            script = it->second;
        } else {
            Error nx(DnsError::NxDomain);
            script.push_back(Entry{resolve_both_error(nx, nx), {}});
        }
    }
    auto ex = co_await asio::this_coro::executor;
    // The handle is kept as shared_ptr<void> in the result, so the task's lifetime follows the
    // caller's HostLookup.
    auto task = std::make_shared<support::async::TaskHandle<void>>(
        support::async::spawn(ex, play(clock_, clock_.now(), std::move(script), std::move(tx))));
    co_return HostLookup{std::move(rx), std::move(task)};
}

}  // namespace taln_relay
