/*
 * Runs DNS lookups against a backend that can be replaced while they are in progress. The public
 * methods of `DnsResolver` hand the shared `State` to coroutines, and the single-family,
 * dual-stack and streaming lookups as well as the TXT lookup all end up in `lookup_with_timeout`.
 * That function races one backend query against the reset signal and a deadline, and starts over
 * on the new backend after a reset. `reset` must therefore store the new backend before it wakes
 * the waiters. Dual-stack lookups run one task per address family and report a failure of both as
 * one joined error.
 */
#include "taln_dns/resolver.hpp"

#include "support/async/channel.hpp"
#include "support/async/notify.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/text/text.hpp"
#include "support/url/url.hpp"
#include "taln_dns/endpoint_info.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>

namespace taln_dns {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::unexpected;
using support::async::Duration;

// Shared by the copies of a `DnsResolver`, its running lookups and the holders of
// `host_resolver()`, so a reset through one is seen by the rest. It must be owned by a
// `shared_ptr`, since `resolve_host_all` calls `shared_from_this`.
struct DnsResolver::State : taln_relay::HostResolver, std::enable_shared_from_this<DnsResolver::State> {
    State(std::shared_ptr<Resolver> b, support::async::Clock c) : backend(std::move(b)), clock(std::move(c)) {}

    asio::awaitable<HostLookup> resolve_host_all(const support::url::Url& url, Duration timeout) override;

    // Loaded without a lock by every lookup; replaced by reset with one compare-and-swap.
    std::atomic<std::shared_ptr<Resolver>> backend;
    // Wakes the time-limited lookups that wait when the backend has been replaced; stores nothing.
    support::async::Notify reset_signal;
    // The source of time for the deadlines here and, through `DnsResolver::clock()`, for the HTTP
    // client's.
    support::async::Clock clock;
};

// Keeps the original error as the source and sorts it by kind: a `ParseError` becomes
// `LookupError::ParseError`, and other kinds become `LookupFailed`. `where` is passed on so that
// the error shows the place the caller gave.
Error to_lookup_error(Error error, std::source_location where) {
    if (error.kind<ParseError>()) return Error(LookupError::ParseError, std::move(error), where);
    return Error(LookupError::LookupFailed, std::move(error), where);
}

// Joins the strings with nothing between them: "ab" and "cd" read as "abcd". Bytes that are not
// UTF-8 are replaced rather than reported as an error.
std::string TxtRecordData::to_string() const {
    std::string text;
    for (const auto& s : strings_) text += support::text::decode_utf8_lossy(s);
    return text;
}

namespace {

using StatePtr = std::shared_ptr<DnsResolver::State>;

// A pointer to one of the backend's lookup methods, which lets a single race loop serve the A,
// AAAA and TXT queries.
template <class T>
using LookupOp = asio::awaitable<Expected<T, Error>> (Resolver::*)(std::string);

// A task's end as a lookup result: a lookup task that did not complete failed.
template <class T>
Expected<T, Error> task_result(support::async::JoinResult<Expected<T, Error>> r) {
    // A completed task may still carry an error of its own, which passes through unchanged.
    if (r.is_completed()) return std::move(r).value();
    if (r.is_panicked()) return unexpected(Error(DnsError::Resolve, Error("lookup failed: " + r.panic().message)));
    return unexpected(Error(DnsError::Resolve, Error("lookup aborted")));
}

// One backend lookup; holds the backend until the lookup ends.
template <class T>
asio::awaitable<Expected<T, Error>> run_lookup(std::shared_ptr<Resolver> backend, LookupOp<T> op, std::string name) {
    // `backend` is a parameter of this coroutine and so lives in its frame. Without that
    // reference, a reset could destroy the backend while its query is still running.
    auto lookup = ((*backend).*op)(std::move(name));
    co_return co_await std::move(lookup);
}

// One lookup raced against the reset signal and the time-out, checked in that order after the result.
// The query runs as a task of its own, so that whatever ends the wait (a reset, the time-out, the
// caller's cancellation) also aborts the query through its handle.
template <class T>
asio::awaitable<Expected<T, Error>> lookup_with_timeout(StatePtr state, std::string name, Duration timeout,
                                                        LookupOp<T> op) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // Registered before the backend is loaded, so a reset in between is not missed.
        auto reset = state->reset_signal.notified();
        std::shared_ptr<Resolver> backend = state->backend.load();
        // Computed anew in each round, so a lookup can outlast `timeout`: with 3 s and a reset
        // after 2 s, it may end as late as 5 s after the start.
        const auto deadline = state->clock.now() + timeout;
        // `name` is copied, not moved, because another round may need it.
        auto query = support::async::spawn(ex, run_lookup<T>(std::move(backend), op, name));
        auto race = support::async::select_biased(query.on_join(), std::move(reset),
                                                  support::async::on_sleep_until(state->clock, deadline));
        auto won = co_await std::move(race);
        switch (won.index()) {
        case 0:
            co_return task_result(std::get<0>(std::move(won)));
        case 1:
            continue;  // the backend was replaced: ask the new one, with the full time-out again
        default:
            co_return unexpected(Error(DnsError::Timeout));
        }
    }
}

asio::awaitable<Expected<Ipv4Addrs, Error>> lookup_v4(StatePtr state, std::string host, Duration timeout) {
    return lookup_with_timeout<Ipv4Addrs>(std::move(state), std::move(host), timeout, &Resolver::lookup_ipv4);
}

asio::awaitable<Expected<Ipv6Addrs, Error>> lookup_v6(StatePtr state, std::string host, Duration timeout) {
    return lookup_with_timeout<Ipv6Addrs>(std::move(state), std::move(host), timeout, &Resolver::lookup_ipv6);
}

// Looks up both families at once and succeeds if at least one does; the other's error is then
// dropped. The list can be empty on success, for example when IPv4 fails and IPv6 answers with no
// addresses, so callers have to check for that.
asio::awaitable<Expected<IpAddrs, Error>> dual_stack(StatePtr state, std::string host, Duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto v4_task = support::async::spawn(ex, lookup_v4(state, host, timeout));
    auto v6_task = support::async::spawn(ex, lookup_v6(state, host, timeout));
    // Both tasks are already running, so joining them in turn takes as long as the slower one, not
    // the sum. The fixed order also puts IPv4 first in the result, whichever family answered
    // first.
    auto v4_end = co_await v4_task.join();
    auto v6_end = co_await v6_task.join();
    auto v4 = task_result(std::move(v4_end));
    auto v6 = task_result(std::move(v6_end));
    if (!v4 && !v6) co_return unexpected(resolve_both_error(v4.error(), v6.error()));
    IpAddrs out;
    if (v4) out.insert(out.end(), v4->begin(), v4->end());
    if (v6) out.insert(out.end(), v6->begin(), v6->end());
    co_return out;
}


// Both families of `host`, their addresses sent as they come (IPv4 first when both are ready), then the
// closing error when no address came.
asio::awaitable<void> host_all(StatePtr state, std::string host, Duration timeout,
                               support::async::UnboundedSender<ResolveItem> out) {
    auto ex = co_await asio::this_coro::executor;
    auto v4_task = support::async::spawn(ex, lookup_v4(state, host, timeout));
    auto v6_task = support::async::spawn(ex, lookup_v6(state, host, timeout));
    bool v4_done = false;
    bool v6_done = false;
    bool any = false;
    std::optional<Error> v4_error;
    std::optional<Error> v6_error;
    while (!v4_done || !v6_done) {
        // `when` switches off the arm of a family that has ended, so its task is not joined twice.
        // Each pass finishes one family, so the loop runs twice.
        auto next = support::async::select_biased(support::async::when(!v4_done, v4_task.on_join()),
                                                  support::async::when(!v6_done, v6_task.on_join()));
        auto ended = co_await std::move(next);
        if (ended.index() == 0) {
            v4_done = true;
            auto r = task_result(std::get<0>(std::move(ended)));
            if (!r) {
                v4_error = std::move(r).error();
                // The error is held back until the end, since the other family may still deliver
                // addresses.
                continue;
            }
            for (const auto& a : *r) {
                any = true;
                (void)out.send(asio::ip::address(a));
            }
        } else {
            v6_done = true;
            auto r = task_result(std::get<1>(std::move(ended)));
            if (!r) {
                v6_error = std::move(r).error();
                continue;
            }
            // Sent at once, so IPv6 addresses can reach the receiver while the IPv4 lookup is
            // still running.
            for (const auto& a : *r) {
                any = true;
                (void)out.send(asio::ip::address(a));
            }
        }
    }
    // Two failures have to be tested first, because `any` is false in that case too and the causes
    // would be lost in a plain `NoResponse`. That one covers the rest: two empty answers, or one
    // failure and one empty answer.
    if (v4_error && v6_error) {
        (void)out.send(unexpected(resolve_both_error(*v4_error, *v6_error)));
    } else if (!any) {
        (void)out.send(unexpected(Error(DnsError::NoResponse)));
    }
}

// Returns the receiving end without waiting for any DNS answer; errors arrive as items in the
// channel. A missing host and an IP literal are settled with one item and no task, so `HostLookup`
// then holds a null task. `url` is taken by value because an `asio::awaitable` does not run until
// it is awaited, when a caller's reference might be gone.
asio::awaitable<HostLookup> start_host_all(StatePtr state, support::url::Url url, Duration timeout) {
    auto [tx, rx] = support::async::unbounded_channel<ResolveItem>();
    const auto kind = url.host_kind();
    if (!kind || *kind == support::url::HostKind::Empty) {
        (void)tx.send(unexpected(Error(DnsError::MissingHost)));
        co_return HostLookup{std::move(rx), nullptr};
    }
    if (auto literal = taln_relay::literal_address(url)) {
        (void)tx.send(*literal);
        co_return HostLookup{std::move(rx), nullptr};
    }
    std::string host(url.host_str().value_or(""));
    auto ex = co_await asio::this_coro::executor;
    // The handle travels with the receiver in `HostLookup`, which ties the running lookup to
    // whoever holds the result.
    auto task = std::make_shared<support::async::TaskHandle<void>>(
        support::async::spawn(ex, host_all(std::move(state), std::move(host), timeout, std::move(tx))));
    co_return HostLookup{std::move(rx), std::move(task)};
}

}  // namespace

// `url` is copied and a share of the state is taken during this call, before the coroutine is
// first resumed.
asio::awaitable<HostLookup> DnsResolver::State::resolve_host_all(const support::url::Url& url, Duration timeout) {
    return start_host_all(shared_from_this(), url, timeout);
}

DnsResolver::DnsResolver(std::shared_ptr<Resolver> backend, support::async::Clock clock)
    : state_(std::make_shared<State>(std::move(backend), std::move(clock))) {}

// A snapshot: a later reset replaces the resolver's backend but not the one returned here.
std::shared_ptr<Resolver> DnsResolver::backend() const { return state_->backend.load(); }

const support::async::Clock& DnsResolver::clock() const { return state_->clock; }

// The doubled braces print as single ones: DnsResolver { backend: … }.
std::string DnsResolver::debug_string() const {
    return fmt::format("DnsResolver {{ backend: {} }}", backend()->debug_string());
}

asio::awaitable<Expected<Ipv4Addrs, Error>> DnsResolver::lookup_ipv4_with_timeout(std::string host,
                                                                                  Duration timeout) const {
    return lookup_v4(state_, std::move(host), timeout);
}

asio::awaitable<Expected<Ipv6Addrs, Error>> DnsResolver::lookup_ipv6_with_timeout(std::string host,
                                                                                  Duration timeout) const {
    return lookup_v6(state_, std::move(host), timeout);
}

asio::awaitable<Expected<TxtRecords, Error>> DnsResolver::lookup_txt_with_timeout(std::string name,
                                                                                  Duration timeout) const {
    return lookup_with_timeout<TxtRecords>(state_, std::move(name), timeout, &Resolver::lookup_txt);
}

asio::awaitable<Expected<IpAddrs, Error>> DnsResolver::lookup_host_dual_stack(std::string host,
                                                                              Duration timeout) const {
    return dual_stack(state_, std::move(host), timeout);
}

asio::awaitable<Expected<IpAddrs, StaggeredError>> DnsResolver::lookup_host_dual_stack_staggered(
    std::string host, Duration timeout, std::span<const std::uint64_t> delays_ms) const {
    // The closure owns the state and the host because it is run again for later attempts, after
    // this function has returned. Each call copies both into a fresh `dual_stack`, so one attempt
    // cannot use up another's input.
    StaggeredAttempt<IpAddrs> attempt = [state = state_, host = std::move(host), timeout] {
        return dual_stack(state, host, timeout);
    };
    return race_staggered<IpAddrs>(state_->clock, delays_ms, std::move(attempt));
}

asio::awaitable<HostLookup> DnsResolver::resolve_host_all(const support::url::Url& url, Duration timeout) const {
    return state_->resolve_host_all(url, timeout);
}

// The state is itself the `HostResolver`, so the returned pointer follows later resets and keeps
// the state alive without the `DnsResolver`.
std::shared_ptr<taln_relay::HostResolver> DnsResolver::host_resolver() const { return state_; }

// Asks the current backend for a replacement and swaps it in. If two resets both loaded A and the
// first installs B, the second finds B instead of A, so its swap fails and it wakes nobody.
// Waiters are notified after the swap, so a woken lookup loads the new backend.
void DnsResolver::reset() const {
    std::shared_ptr<Resolver> current = state_->backend.load();
    std::shared_ptr<Resolver> fresh = current->reset();
    // A null answer means there is no replacement: the backend stays and running lookups are not
    // disturbed.
    if (!fresh) return;
    // Only the first of racing resets takes effect; a loser's new backend is dropped here.
    if (state_->backend.compare_exchange_strong(current, std::move(fresh))) state_->reset_signal.notify_waiters();
}

}  // namespace taln_dns
