// Peers that answer garbage, never answer or close early cost only their own exchange or request,
// after the engine's time limits (run on a virtual clock the test moves).
#include "loopback.hpp"

#include "support/codec/codec.hpp"
#include "support/log/log.hpp"

namespace tolvane::engine::test {
namespace {

// The engine's limits on a virtual clock; the wall clock moves with it.
struct TestTime {
    // Shared by both nodes of a test through options(), so one advance moves the time limits of
    // both engines together.
    support::async::VirtualClock vc;
    TestWall wall;
    EngineOptions options() const {
        EngineOptions o = options_at(wall);
        o.clock = vc.clock();
        return o;
    }
    void advance(std::chrono::milliseconds d) {
        // The wall clock moves first, so whatever the jump wakes on the loop thread already reads
        // the later wall time.
        wall.advance(static_cast<std::uint64_t>(d.count()));
        vc.jump(d);
    }
};

// Waits in real time for a condition the loop thread brings about.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    // Measured on the real steady clock, because virtual time stands still until the test moves it
    // and could not end a hung wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each case plants one bad exchange answer on b, makes a dial again, and expects a usable
// connection plus a log line naming the cause. The stored direct address gives the fallback
// somewhere to dial.
TEST(EngineExchange, AFailedExchangeFallsBackToALegacyDial) {
    Loop loop;
    TestTime time;
    support::log::Capture cap("tolvane_daemon::diag=info");
    auto a = loop.run(make_node(40, time.options()));
    auto b = loop.run(make_node(41, time.options()));
    (void)loop.run(a.store.remember_addr(b.id().to_string(), b.direct_addr()));
    const std::string b_hex = b.id().to_string();
    // The same key in another text form: an exchange must name the peer in hex, so this counts as
    // a mismatch.
    const std::string b_base32 = support::codec::base32_encode(b.id().as_bytes());
    // No content length is sent; the body ends where the server finishes the stream.
    auto ok_head = [](std::string body) {
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", body);
    };
    struct Case {
        std::string answer;
        std::string reason;  // what the log names as the cause
    };
    // The padded body is 16 * 1024 + 1 bytes, one over 16 KiB, and fails while being read, before
    // any parsing.
    const std::vector<Case> cases = {
        {ok_head("nope"), "parse exchange response: "},
        {ok_head(fmt::format(R"({{"version":2,"endpoint_id":"{}"}})", b_hex)), "unsupported address exchange version 2"},
        {ok_head(fmt::format(R"({{"version":1,"endpoint_id":"{}"}})", b_base32)), "address exchange peer id mismatch"},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", "address exchange returned 500"},
        {ok_head(std::string(16'385, ' ')), "read exchange response: "},
        {"garbage", "no header end"},
        {std::string(Served::kSilent), "address exchange timeout"},
    };
    // The server's counter is never reset, so the expected value grows by one per case.
    int exchanges = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        b.served->answer_exchanges_with(c.answer);
        // Without this, the search below could match the previous case's message.
        cap.clear();
        // Keeps the dial from reusing the connection the previous case left, which would skip the
        // exchange.
        loop.run(a.engine->mark_stale(b_hex));
        std::optional<support::Expected<Connection, support::Error>> got;
        // Spawned rather than run to its end, since this thread must stay free to move the clock
        // in the silent case.
        auto dial = support::async::spawn(loop.executor(), a.engine->connection(b.id()));
        ++exchanges;
        ASSERT_TRUE(wait_for([&] { return b.served->exchanges.load() == exchanges; }));
        if (c.answer == Served::kSilent) {
            // Real time for the loop thread to arm its timer; a jump made earlier would not count
            // towards the limit.
            std::this_thread::sleep_for(50ms);
            // 4999 ms leaves the dial pending and 1 ms more makes 5000, which pins the limit to
            // the millisecond.
            time.advance(4999ms);
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(dial.is_finished());
            time.advance(1ms);
        }
        ASSERT_TRUE(wait_for([&] { return dial.is_finished(); }));
        auto result = dial.try_join();
        ASSERT_TRUE(result && result->is_completed());
        EXPECT_TRUE(result->value()) << result->value().error().chain_string();
        auto e = cap.find("address exchange unavailable");
        ASSERT_TRUE(e);
        EXPECT_NE(e->message.find(c.reason), std::string::npos) << e->message;
        // Nothing was learnt, nothing is held against the peer.
        EXPECT_FALSE(loop.run(a.engine->policy_of(b_hex)));
        EXPECT_FALSE(loop.run(a.engine->backoff_of(b_hex)));
    }
    loop.run(close_node(a));
    loop.run(close_node(b));
}

TEST(EngineRequest, HeadTimeLimitsAndBrokenAnswersCostOnlyTheRequest) {
    Loop loop;
    TestTime time;
    auto a = loop.run(make_node(42, time.options()));
    auto b = loop.run(make_node(43, time.options()));
    const std::string key = b.id().to_string();
    (void)loop.run(a.store.remember_addr(key, b.direct_addr()));
    auto conn = loop.run(a.engine->connection(b.id()));
    ASSERT_TRUE(conn);
    // A length of 0 still passes a body source, one that ends at its first read.
    auto request = [&](std::string path, std::optional<std::uint64_t> length) {
        std::unique_ptr<support::http::BodySource> body;
        if (length) body = std::make_unique<PatternBody>(*length);
        return support::async::spawn(loop.executor(), a.engine->peer_http_request(b.id(), "POST", std::move(path), {},
                                                                                 length, std::move(body)));
    };
    // Each outcome has its own text, so a failed comparison shows whether the request hung, was
    // aborted or got an answer.
    auto error_of = [&](auto& task) -> std::string {
        if (!wait_for([&] { return task.is_finished(); })) return "<still waiting>";
        auto r = task.try_join();
        if (!r || !r->is_completed()) return "<not completed>";
        return r->value() ? std::string("<answered>") : r->value().error().to_string();
    };

    // No body: 20 s without a head byte.
    {
        // Counted from here because all blocks share one server and its running total.
        const int before = b.served->requests.load();
        auto silent = request("/silent", 0);
        ASSERT_TRUE(wait_for([&] { return b.served->requests.load() == before + 1; }));
        std::this_thread::sleep_for(50ms);
        time.advance(19'999ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(silent.is_finished());
        time.advance(1ms);
        EXPECT_EQ(error_of(silent), "timed out waiting for response head");
        // The connection still carries traffic: only the request's stream was given up.
        EXPECT_FALSE(conn->inner().close_reason());
        EXPECT_EQ(loop.run(a.engine->pool_size()), 1u);
    }
    // A sent body earns 120 s.
    {
        const int before = b.served->requests.load();
        auto silent = request("/silent", 1000);
        ASSERT_TRUE(wait_for([&] { return b.served->requests.load() == before + 1; }));
        std::this_thread::sleep_for(100ms);
        // This would already end a request without a body; with the next 100 s it makes 120 s.
        time.advance(20'000ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(silent.is_finished()) << (silent.is_finished() ? error_of(silent) : "");
        time.advance(100'000ms);
        EXPECT_EQ(error_of(silent), "timed out waiting for response head");
    }
    // A head that never ends leaves the connection pooled.
    {
        // The 70,000 bytes and the end of the stream settle this one, so the clock need not move.
        auto nohead = request("/nohead", 0);
        EXPECT_EQ(error_of(nohead), "no response head");
        EXPECT_FALSE(conn->inner().close_reason());
    }
    // A peer that finishes without a byte: its connection is dropped as stale.
    {
        // Comes last, because it costs the connection that the blocks above share.
        auto empty = request("/empty", 0);
        EXPECT_EQ(error_of(empty), "empty response");
        auto why = conn->inner().close_reason();
        EXPECT_TRUE(why && why->reason == "stale");
        EXPECT_EQ(loop.run(a.engine->pool_size()), 0u);
    }
    loop.run(close_node(a));
    loop.run(close_node(b));
}

}  // namespace
}  // namespace tolvane::engine::test
