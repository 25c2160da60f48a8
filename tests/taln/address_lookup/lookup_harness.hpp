// Helpers for the address lookup tests: a bound-endpoint stand-in, a scripted TXT backend for the DNS
// front, address shorthands, and driving an io_context that mixes virtual timers with real sockets.
#pragma once

#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "taln/address_lookup/address_lookup.hpp"
#include "taln_dns/resolver.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace taln::address_lookup::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::async::Clock;
using support::async::Duration;
using support::async::Instant;
using taln_dns::TransportAddr;

inline TransportAddr relay(std::string_view url) { return TransportAddr(taln_base::RelayUrl::from_str(url).value()); }
inline TransportAddr ip(std::string_view addr) { return TransportAddr(*taln_base::SocketAddr::parse(addr)); }

// The endpoint a builder is bound to; every setting is a plain field.
struct FakeEndpoint final : BoundEndpoint {
    FakeEndpoint(asio::any_io_executor ex, taln_dns::DnsResolver dns, Clock clock = {})
        : ex_(std::move(ex)), dns_(std::move(dns)), clock_(std::move(clock)) {}

    bool closed = false;
    std::optional<std::string> proxy{};
    taln_dns::HttpTlsConfig tls{};
    taln_base::SecretKey key = taln_base::SecretKey::generate();

    bool is_closed() const override { return closed; }
    taln_dns::DnsResolver dns_resolver() const override { return dns_; }
    std::optional<std::string> proxy_url() const override { return proxy; }
    taln_dns::HttpTlsConfig tls_client_config() const override { return tls; }
    taln_base::SecretKey secret_key() const override { return key; }
    asio::any_io_executor executor() const override { return ex_; }
    Clock clock() const override { return clock_; }

private:
    asio::any_io_executor ex_;
    taln_dns::DnsResolver dns_;
    Clock clock_;
};

// A DNS backend whose TXT lookups take their replies from a script, one reply per lookup in order (the
// last one repeats), each after its delay on the clock. Address lookups fail.
class ScriptedTxtBackend final : public taln_dns::Resolver {
public:
    struct Reply {
        Duration delay{};
        std::optional<support::Error> error{};
        std::vector<std::vector<std::string>> records{};  // character-strings per record
        bool never = false;
    };
    struct Call {
        std::string name;
        Instant at;
    };

    ScriptedTxtBackend(Clock clock, std::vector<Reply> replies) : clock_(std::move(clock)), replies_(std::move(replies)) {}

    std::vector<Call> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }

    std::string debug_string() const override { return "ScriptedTxtBackend"; }
    asio::awaitable<support::Expected<taln_dns::Ipv4Addrs, support::Error>> lookup_ipv4(std::string) override {
        co_return support::unexpected(support::Error(taln_dns::DnsError::NoResponse));
    }
    asio::awaitable<support::Expected<taln_dns::Ipv6Addrs, support::Error>> lookup_ipv6(std::string) override {
        co_return support::unexpected(support::Error(taln_dns::DnsError::NoResponse));
    }
    asio::awaitable<support::Expected<taln_dns::TxtRecords, support::Error>> lookup_txt(std::string name) override {
        Reply reply;
        {
            std::lock_guard lock(m_);
            calls_.push_back(Call{name, clock_.now()});
            reply = replies_.at(std::min(next_, replies_.size() - 1));
            ++next_;
        }
        return answer(clock_, std::move(reply));
    }
    void clear_cache() override {}
    std::shared_ptr<taln_dns::Resolver> reset() override { throw std::logic_error("not scripted"); }

private:
    static asio::awaitable<support::Expected<taln_dns::TxtRecords, support::Error>> answer(Clock clock, Reply reply) {
        if (reply.never) {
            for (;;) co_await clock.sleep(24h);
        }
        co_await clock.sleep(reply.delay);
        if (reply.error) co_return support::unexpected(*reply.error);
        taln_dns::TxtRecords out;
        for (auto& strings : reply.records) out.emplace_back(std::move(strings));
        co_return out;
    }

    Clock clock_;
    mutable std::mutex m_;
    std::vector<Reply> replies_;
    std::size_t next_ = 0;
    std::vector<Call> calls_;
};

// Every element of a merged stream, until its end.
inline asio::awaitable<std::vector<LookupEvent>> collect(AddressLookupStream stream) {
    std::vector<LookupEvent> out;
    while (auto event = co_await stream.next()) out.push_back(std::move(*event));
    co_return out;
}

// Every element of a service stream, until its end.
inline asio::awaitable<std::vector<LookupResult>> collect_items(BoxedItemStream stream) {
    std::vector<LookupResult> out;
    while (auto element = co_await stream->next()) out.push_back(std::move(*element));
    co_return out;
}

// Runs the context in real time (virtual timers stay where they are) until `pred` holds.
inline bool run_real_until(asio::io_context& ctx, const std::function<bool()>& pred,
                           std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_for(5ms);
    }
    return true;
}

// Runs the context in real time for `d` (lets real sockets settle).
inline void run_real_for(asio::io_context& ctx, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_for(5ms);
    }
}

// Runs `aw` to its end in real time.
template <class T>
T run_real(asio::io_context& ctx, asio::awaitable<T> aw, std::chrono::milliseconds limit = 10s) {
    auto h = support::async::spawn(ctx.get_executor(), std::move(aw));
    if (!run_real_until(ctx, [&] { return h.is_finished(); }, limit)) throw std::runtime_error("did not finish in time");
    auto r = h.try_join();
    if (!r || !r->is_completed()) throw std::runtime_error("did not complete: " + (r ? r->to_string() : ""));
    return std::move(*r).value();
}

}  // namespace taln::address_lookup::test
