/*
 * Tests the address exchange from the ground up: sorting addresses into local and public, writing
 * and reading the exchange record, choosing the addresses to dial, and answering a peer's request
 * over a stream. The record built from local addresses is the same type that the reader returns
 * and that the dial policy compares on both sides. The answering tests need no network: a scripted
 * stream supplies the request body and collects the reply, and a virtual clock drives the read
 * timeout. Their tables check the reply together with the number of records stored, since a
 * refused request must store nothing.
 */
#include "core/shared/exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tolvane::shared;
namespace asio = boost::asio;

// A literal that does not parse fails the test but still returns a default address, so the
// remaining checks run.
SocketAddr sa(std::string_view text) {
    auto a = SocketAddr::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SocketAddr{});
}

TEST(Exchange, LocalAddressTable) {
    for (const char* local : {"10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.1.1",
                              "100.64.0.1", "100.127.255.255", "0.0.0.0", "255.255.255.255", "::1", "::", "fe80::1",
                              "febf::1", "fc00::1", "fdff::1", "::ffff:192.168.1.1", "::ffff:0.0.0.0"}) {
        EXPECT_TRUE(is_local_ip(*taln_base::IpAddr::parse(local))) << local;
    }
    for (const char* other : {"172.15.255.255", "172.32.0.1", "192.169.0.1", "100.63.255.255", "100.128.0.1",
                              "203.0.113.5", "fec0::1", "fe00::1", "ff02::1", "2001:db8::1", "::192.168.1.1",
                              "::ffff:203.0.113.5"}) {
        EXPECT_FALSE(is_local_ip(*taln_base::IpAddr::parse(other))) << other;
    }
    // Canonical form turns a mapped address into plain IPv4 and drops the IPv6 scope.
    EXPECT_EQ(canonical_addr(sa("[::ffff:192.0.2.1]:443")).to_string(), "192.0.2.1:443");
    EXPECT_EQ(canonical_addr(sa("[fe80::1%4]:80")).to_string(), "[fe80::1]:80");
    EXPECT_EQ(canonical_addr(sa("192.0.2.1:80")).to_string(), "192.0.2.1:80");
    // Parsing alone keeps the scope, so it is canonical_addr that removes it.
    EXPECT_EQ(sa("[fe80::1%4]:80").to_string(), "[fe80::1%4]:80");
}

TEST(Exchange, BuildsAndWritesTheLocalRecord) {
    std::vector<SocketAddr> direct = {sa("192.168.1.5:1000"), sa("[::ffff:192.168.1.5]:1000"), sa("203.0.113.7:1000"),
                                      sa("203.0.113.7:2000")};
    std::vector<std::string> relays = {"https://relay.example/"};
    auto info = local_exchange_info("ab", relays, direct);
    EXPECT_EQ(*info.serialize(),
              R"({"version":1,"endpoint_id":"ab","relay":["https://relay.example/"],"lan":["192.168.1.5:1000"],)"
              R"("public":["203.0.113.7:1000","203.0.113.7:2000"],"external":["203.0.113.7"],"nat_traversal":true})");
    // With nothing known, the lists are written as empty arrays rather than left out, and
    // nat_traversal is still true.
    auto empty = local_exchange_info("ab", {}, {});
    EXPECT_EQ(*empty.serialize(),
              R"({"version":1,"endpoint_id":"ab","relay":[],"lan":[],"public":[],"external":[],"nat_traversal":true})");
    auto again = ExchangeInfo::deserialize(*info.serialize());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, info);

    // Unlike the exchange record, this summary does not canonicalise, merge or sort into lan and
    // public: the mapped address stays beside its IPv4 twin, in the order given.
    auto summary = advertised_addrs(relays, direct).dump();
    EXPECT_EQ(summary, R"({"direct":["192.168.1.5:1000","[::ffff:192.168.1.5]:1000","203.0.113.7:1000","203.0.113.7:2000"],)"
                       R"("relay":["https://relay.example/"]})");
    EXPECT_EQ(advertised_addrs({}, {}).dump(), R"({"direct":[],"relay":[]})");
}

// Only version and endpoint_id are required. Members that are absent take defaults, but one that
// is present must have the right type, so a null relay is refused where a missing one is not.
TEST(Exchange, StrictReaderTable) {
    struct Case {
        const char* body;
        bool ok;
        // Left empty, it means that the case checks only the refusal and not its wording.
        const char* error = "";
    };
    // The version is an unsigned 32-bit integer: 4294967295 passes and 4294967296 does not, and
    // 1.0 and 1e0 are refused although their value is whole. A record may also be an array in
    // field order, where a missing tail takes defaults; [1] fails because endpoint_id is not
    // there.
    const Case cases[] = {
        {R"({"version":1,"endpoint_id":"x"})", true},
        {R"( {"version":2,"endpoint_id":"x","extra":{"nested":[1,{"a":null}]}} )", true},
        {R"([1,"x",["r"]])", true},
        {R"({"endpoint_id":"x"})", false, "missing field `version`"},
        {R"({"version":1})", false, "missing field `endpoint_id`"},
        {R"({"version":1,"endpoint_id":"x","version":1})", false, "duplicate field `version`"},
        {R"({"version":1,"endpoint_id":"x","lan":["nope"]})", false},
        {R"({"version":1,"endpoint_id":"x","lan":["1.2.3.4:5","[::1]:6","[fe80::1%3]:7"]})", true},
        {R"({"version":-1,"endpoint_id":"x"})", false},
        {R"({"version":1.0,"endpoint_id":"x"})", false},
        {R"({"version":1e0,"endpoint_id":"x"})", false},
        {R"({"version":4294967296,"endpoint_id":"x"})", false},
        {R"({"version":4294967295,"endpoint_id":"x"})", true},
        // A number beyond the double range is refused like any bad body, not thrown; in an unknown member
        // it is skipped unread, as the peer's own reader does.
        {R"({"version":1e480,"endpoint_id":"x"})", false},
        {R"({"version":1,"endpoint_id":"x","extra":[-1e999]})", true},
        {R"({"version":1,"endpoint_id":null})", false},
        {R"({"version":1,"endpoint_id":"x","relay":null})", false},
        {R"({"version":1,"endpoint_id":"x","nat_traversal":1})", false},
        {R"({"version":1,"endpoint_id":"x"} x)", false},
        {R"([1])", false},
        {R"("text")", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = ExchangeInfo::deserialize(c.body);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.body;
        if (!r && *c.error) {
            EXPECT_EQ(r.error().to_string(), c.error) << c.body;
        }
    }
    // An absent nat_traversal reads as false, although the record built locally writes true.
    auto minimal = ExchangeInfo::deserialize(R"({"version":1,"endpoint_id":"x"})");
    EXPECT_TRUE(minimal->relay.empty() && minimal->lan.empty() && !minimal->nat_traversal);
}

TEST(Exchange, DialPolicyFollowsSharedExternalAddresses) {
    ExchangeInfo local = local_exchange_info("me", {}, std::vector<SocketAddr>{sa("203.0.113.7:1")});
    ExchangeInfo peer;
    // "not a url" is dropped without failing the policy, and the other two relays become equal
    // once the missing slash is added.
    peer.relay = {"https://r.example", "not a url", "https://r.example/"};
    peer.lan = {sa("[::ffff:10.0.0.2]:9"), sa("10.0.0.1:9")};
    peer.public_addrs = {sa("198.51.100.2:9")};
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed gives the same peer id on each run.
    seed.fill(7);
    const auto peer_id = taln_base::SecretKey::from_bytes(seed).public_key();
    auto texts = [](const DialPolicy& p) {
        std::vector<std::string> out;
        for (const auto& a : p.dial_addr.addrs()) out.push_back(a.to_string());
        return out;
    };
    // Both sides now show the same external IP, so the peer's public address is left out of the
    // dial list and no punching is asked for.
    peer.external = {"203.0.113.7"};
    auto same = decide_policy(local, peer_id, peer, true);
    EXPECT_TRUE(same.same_external);
    EXPECT_FALSE(same.punch);
    EXPECT_EQ(same.dial_addr.id(), peer_id);
    // The relay once, with its "/"; the mapped address as IPv4; in the address set's order.
    EXPECT_EQ(texts(same), (std::vector<std::string>{"relay:https://r.example/", "ip:10.0.0.1:9", "ip:10.0.0.2:9"}));

    // With different external IPs and NAT traversal on, the public address joins the relay and the
    // two lan addresses.
    peer.external = {"198.51.100.2"};
    auto punch = decide_policy(local, peer_id, peer, true);
    EXPECT_FALSE(punch.same_external);
    EXPECT_TRUE(punch.punch);
    EXPECT_EQ(texts(punch), (std::vector<std::string>{"relay:https://r.example/", "ip:10.0.0.1:9", "ip:10.0.0.2:9",
                                                      "ip:198.51.100.2:9"}));
    // Without NAT traversal the public address goes again, which leaves three: one relay and two
    // lan.
    auto no_nat = decide_policy(local, peer_id, peer, false);
    EXPECT_FALSE(no_nat.punch);
    EXPECT_EQ(texts(no_nat).size(), 3u);
    // Two empty external lists have no address in common, so they must not count as the same
    // network.
    ExchangeInfo nobody;
    EXPECT_FALSE(decide_policy(nobody, peer_id, nobody, true).same_external);
}

// A stream fed from a script of reads; a read past the script never completes.
class ScriptStream final : public ExchangeStream {
public:
    // Each string is one arrival of bytes from the peer, which lets a case choose how the body is
    // split.
    explicit ScriptStream(std::vector<std::string> reads) : reads_(std::move(reads)) {}
    asio::awaitable<support::Expected<std::size_t, support::Error>> read(std::span<char> into) override {
        // Counted before the script is looked at, so a read that finds nothing left counts too.
        // The tests that expect 0 rely on this.
        ++read_calls;
        if (next_ < reads_.size()) {
            // A scripted piece larger than the buffer is delivered over several reads.
            auto& r = reads_[next_];
            std::size_t n = std::min(r.size(), into.size());
            std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n), into.begin());
            r.erase(0, n);
            if (r.empty()) ++next_;
            co_return n;
        }
        // The wait is far longer than the answerer's own limit, so it is that limit which must end
        // the read.
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
        co_return std::size_t{0};
    }
    asio::awaitable<bool> write_all(std::string_view bytes) override {
        written += bytes;
        co_return true;
    }
    void finish() override { finished = true; }

    std::string written;
    bool finished = false;
    int read_calls = 0;

private:
    std::vector<std::string> reads_;
    std::size_t next_ = 0;
};

// The stream lives only inside answer(), so its results are copied out for the checks.
struct Answered {
    std::string written;
    bool finished;
    int reads;
    int recorded;
};

// Runs one whole exchange and returns what the peer would have seen. The coroutine uses the
// stream, the answerer and the counter by reference, so they stay in this frame until the future
// is ready.
Answered answer(HeaderList headers, std::string leftover, std::vector<std::string> reads) {
    asio::io_context io;
    ScriptStream stream(std::move(reads));
    int recorded = 0;
    ExchangeAnswerer answerer;
    answerer.record = [&](const ExchangeInfo&, std::string_view id) -> asio::awaitable<void> {
        // The id handed to record is the one passed to answer_exchange, not the endpoint_id in the
        // body, which is "p" in these cases.
        EXPECT_EQ(id, "remote");
        ++recorded;
        co_return;
    };
    answerer.local_info = [] { return local_exchange_info("me", {}, {}); };
    // Virtual time: scripted reads answer at once, the read past the script waits out the 5 s limit.
    support::async::VirtualClock time;
    answerer.clock = time.clock();
    auto done = asio::co_spawn(io, answer_exchange(stream, headers, std::move(leftover), "remote", answerer), asio::use_future);
    // The future is polled without blocking, because the same thread has to run the io_context
    // that completes it. Ten seconds leave room for the 5 s read limit to pass.
    EXPECT_TRUE(time.run_until(io, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(10)));
    // An exception that escaped the coroutine is rethrown here and fails the test.
    done.get();
    return {stream.written, stream.finished, stream.read_calls, recorded};
}

TEST(Exchange, AnsweringStepsTable) {
    const std::string good = R"({"version":1,"endpoint_id":"p"})";
    const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* name;
        HeaderList headers;
        std::string leftover;
        std::vector<std::string> reads;
        std::string starts;  // expected answer prefix; empty: no answer
        int recorded;
    };
    // One byte past the limit, all blanks: as padding after a record it is still valid JSON, but
    // alone it is an empty document. That is why the two cases using it end in 200 and 400.
    std::string too_big(kExchangeBodyLimit + 1, ' ');
    // The declared length decides whether to read at all: 16384 is allowed, 16385 gets 413 at
    // once. In the overflow case the pieces add up to 17000 bytes, past the 16384 allowed. A
    // length that is missing or unreadable counts as 0, so only the bytes that came with the head
    // are used.
    const std::vector<Case> cases = {
        {"body with the head", {}, good, {}, ok_head, 1},
        {"declared and read", {{"content-length", " +" + std::to_string(good.size())}}, "", {good}, ok_head, 1},
        {"declared 16384 is read", {{"Content-Length", "16384"}}, good + std::string(16384 - good.size(), ' '), {}, ok_head, 1},
        {"declared 16385 refused before reading", {{"Content-Length", "16385"}}, "", {}, "HTTP/1.1 413 Payload Too Large", 0},
        {"more than the limit arrives", {{"Content-Length", "16384"}}, "", {std::string(16000, ' '), std::string(1000, ' ')},
         "HTTP/1.1 413 Payload Too Large", 0},
        {"no body", {{"Content-Length", "0"}}, "", {}, "HTTP/1.1 400 Bad Request", 0},
        {"bad length counts as 0", {{"Content-Length", "abc"}}, good, {}, ok_head, 1},
        {"silent peer", {{"Content-Length", "10"}}, "", {}, "", 0},
        // Bytes that came with the head are not held to the limit: no further read, the JSON check decides.
        {"body arrived with the head beyond the limit", {}, too_big, {}, "HTTP/1.1 400 Bad Request", 0},
        {"good record padded beyond the limit with the head", {{"Content-Length", std::to_string(good.size())}},
         good + too_big, {}, ok_head, 1},
        {"number out of range", {}, R"({"version":1e480,"endpoint_id":"p"})", {}, "HTTP/1.1 400 Bad Request", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = answer(c.headers, c.leftover, c.reads);
        // The stream is finished in each case, even for the silent peer, who gets no reply.
        EXPECT_TRUE(a.finished);
        EXPECT_EQ(a.recorded, c.recorded);
        if (c.starts.empty()) {
            EXPECT_EQ(a.written, "");
        } else {
            EXPECT_TRUE(a.written.starts_with(c.starts)) << a.written;
        }
    }
    // The leftover is already longer than the declared 16384 bytes, so the scripted piece must
    // stay untouched.
    auto padded = answer({{"Content-Length", "16384"}}, good + too_big, {"never read"});
    EXPECT_EQ(padded.reads, 0) << "bytes beyond the limit that came with the head need no read";
    EXPECT_TRUE(padded.written.starts_with(ok_head)) << padded.written;
    auto refused = answer({{"Content-Length", "16385"}}, "", {});
    EXPECT_EQ(refused.reads, 0);
    EXPECT_TRUE(refused.written.ends_with("\r\n\r\naddress exchange body too large"));
    // A successful reply carries this side's own record as its body.
    auto ok = answer({}, good, {});
    EXPECT_TRUE(ok.written.ends_with(*local_exchange_info("me", {}, {}).serialize()));
}

}  // namespace
