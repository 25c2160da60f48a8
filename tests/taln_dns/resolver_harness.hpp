// Helpers for the DNS front's tests: a scripted backend on a clock, and running coroutines in real time
// against the loopback DNS server.
#pragma once

#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "taln_dns/resolver.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace taln_dns::test {

namespace asio = boost::asio;
using support::Error;
using support::async::Clock;
using support::async::Duration;
using support::async::Instant;

// A backend that answers every name alike, after a delay on its clock.
class FakeBackend : public Resolver {
public:
    struct Reply {
        Duration delay{};
        bool never = false;                  // the lookup never ends
        std::optional<Error> error{};        // else these values:
        std::vector<std::string> values{};   // address texts, or one TXT string each
    };
    struct Call {
        std::string kind;  // "A", "AAAA" or "TXT"
        std::string name;
        Instant at;
    };

    explicit FakeBackend(Clock clock, int generation = 0) : clock_(std::move(clock)), generation(generation) {}

    Reply v4, v6, txt;
    const Clock clock_;
    const int generation;
    // Called inside reset(), before the new backend is returned.
    std::function<void()> on_reset;
    // What reset() returns; a copy of this backend's replies with the next generation when empty.
    std::shared_ptr<FakeBackend> next;

    std::vector<Call> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }
    int resets() const { return resets_; }

    std::string debug_string() const override { return "FakeBackend(" + std::to_string(generation) + ")"; }

    asio::awaitable<support::Expected<Ipv4Addrs, Error>> lookup_ipv4(std::string host) override {
        record("A", host);
        return answer<Ipv4Addrs>(clock_, v4);
    }
    asio::awaitable<support::Expected<Ipv6Addrs, Error>> lookup_ipv6(std::string host) override {
        record("AAAA", host);
        return answer<Ipv6Addrs>(clock_, v6);
    }
    asio::awaitable<support::Expected<TxtRecords, Error>> lookup_txt(std::string name) override {
        record("TXT", name);
        return answer<TxtRecords>(clock_, txt);
    }
    void clear_cache() override {}
    std::shared_ptr<Resolver> reset() override {
        ++resets_;
        if (on_reset) on_reset();
        if (next) return next;
        auto fresh = std::make_shared<FakeBackend>(clock_, generation + 1);
        fresh->v4 = v4;
        fresh->v6 = v6;
        fresh->txt = txt;
        return fresh;
    }

private:
    void record(const char* kind, const std::string& name) {
        std::lock_guard lock(m_);
        calls_.push_back(Call{kind, name, clock_.now()});
    }

    template <class T>
    static asio::awaitable<support::Expected<T, Error>> answer(Clock clock, Reply reply) {
        if (reply.never) {
            for (;;) co_await clock.sleep(std::chrono::hours(24));
        }
        co_await clock.sleep(reply.delay);
        if (reply.error) co_return support::unexpected(*reply.error);
        T out;
        for (const auto& v : reply.values) {
            if constexpr (std::is_same_v<T, TxtRecords>) {
                out.push_back(TxtRecordData({v}));
            } else if constexpr (std::is_same_v<T, Ipv4Addrs>) {
                out.push_back(asio::ip::make_address_v4(v));
            } else {
                out.push_back(asio::ip::make_address_v6(v));
            }
        }
        co_return out;
    }

    mutable std::mutex m_;
    std::vector<Call> calls_;
    int resets_ = 0;
};

inline FakeBackend::Reply fails(Error e, Duration delay = {}) { return {delay, false, std::move(e), {}}; }
inline FakeBackend::Reply answers(std::vector<std::string> values, Duration delay = {}) {
    return {delay, false, std::nullopt, std::move(values)};
}
inline FakeBackend::Reply hangs() { return {{}, true, std::nullopt, {}}; }

// Runs a coroutine to its end on `ctx` in real time; throws when it takes longer than `limit`.
template <class T>
T run_real(asio::io_context& ctx, asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto h = support::async::spawn(ctx.get_executor(), std::move(aw));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!h.is_finished()) {
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the coroutine did not finish in time");
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(20));
    }
    auto r = h.try_join();
    if (!r || !r->is_completed()) throw std::runtime_error("the coroutine did not complete: " + (r ? r->to_string() : ""));
    if constexpr (!std::is_void_v<T>) return std::move(*r).value();
}

}  // namespace taln_dns::test
