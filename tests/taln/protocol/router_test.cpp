// The protocol router: registration order and replacement, routing by ALPN, the failures that end one
// connection, and the three ways a router ends (a panic, the endpoint closed, the last handle dropped).
#include "../endpoint/fixture.hpp"

#include "support/async/time.hpp"

namespace taln::protocol {
namespace {

using namespace std::chrono_literals;
using endpoint::EndpointAddr;
using endpoint::test::addr_of;
using endpoint::test::alpns;
using endpoint::test::bind_local;
using endpoint::test::Harness;
namespace net = boost::asio;

// A handler that counts its calls, so a test can tell how far a connection got: a finish without
// an accept means it ended between the two steps, and a stop means the router shut down in an
// orderly way. The mode picks the step that fails.
class Handler final : public ProtocolHandler {
public:
    enum class Mode { Serve, FailFinish, Throw };
    explicit Handler(std::string name, Mode mode = Mode::Serve) : name_(std::move(name)), mode_(mode) {}
    std::string debug_string() const override { return name_; }

    net::awaitable<support::Expected<Connection, support::Error>> finish_accepting(Accepting accepting) override {
        // Counted before the mode is looked at, so a refused attempt counts as well: after one
        // dial a FailFinish handler stands at finishes 1 and accepts 0.
        ++finishes;
        if (mode_ == Mode::FailFinish) co_return support::unexpected(support::Error(AcceptError::NotAllowed));
        // The base class does the real work of turning the Accepting into a Connection; this
        // override adds only the count and the failure.
        co_return co_await ProtocolHandler::finish_accepting(std::move(accepting));
    }
    net::awaitable<support::Expected<void, support::Error>> accept(Connection conn) override {
        ++accepts;
        // The exception leaves the coroutine instead of coming back as an error in the Expected.
        // The router logs the two differently, and only this one brings it down.
        if (mode_ == Mode::Throw) throw std::runtime_error("handler blew up");
        co_await endpoint::test::echo_one(conn);
        co_return support::Expected<void, support::Error>{};
    }
    net::awaitable<void> stop() override {
        ++stops;
        // Without this statement the function would not be a coroutine and would have no awaitable
        // to return.
        co_return;
    }
    // Public because the tests read them once the run is over; atomic so that counting in the
    // router's tasks and reading in a test cannot race.
    std::atomic<int> finishes{0}, accepts{0}, stops{0};

private:
    std::string name_;
    Mode mode_;
};

TEST(ProtocolMap, KeepsRegistrationOrderAndTheLastHandlerPerAlpn) {
    ProtocolMap map;
    auto first = std::make_shared<Handler>("first");
    // Watches the handler without keeping it alive. The test moves its own strong reference into
    // the map, so whether this pointer expires depends on the map alone.
    std::weak_ptr<Handler> first_weak = first;
    map.insert("a", std::move(first));
    map.insert("b", std::make_shared<Handler>("b"));
    auto second = std::make_shared<Handler>("second");
    map.insert("a", second);
    // One entry per insert, repeats included: inserting a, b, a lists three names, while the
    // handlers below number two, one for each distinct name.
    EXPECT_EQ(map.alpns(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(map.get("a"), second);
    EXPECT_TRUE(first_weak.expired()) << "a replaced handler is released at once";
    EXPECT_EQ(map.get("A"), nullptr) << "no case folding";
    EXPECT_EQ(map.handlers().size(), 2u);
}

// Dials `alpn` at the router's endpoint: the client's result.
// Dials `alpn` at `target` (the server's id unless given); with `echo`, one round trip must come back.
net::awaitable<support::Expected<endpoint::Connection, support::Error>> dial(const Endpoint& server, std::string alpn,
                                                                            bool echo = true,
                                                                            std::optional<EndpointAddr> target = {}) {
    // A new client endpoint for each dial. The number selects its key: the span test derives the
    // client's id from key(9), while the servers here bind with 1.
    auto client = co_await bind_local(9);
    EndpointAddr where = addr_of(server);
    if (target) where = *target;
    auto connecting = co_await client.connect(where, std::move(alpn));
    // Starts as an error only because it needs some value; both branches below overwrite it.
    support::Expected<endpoint::Connection, support::Error> out = support::unexpected(support::Error("connect"));
    if (!connecting) {
        out = support::unexpected(connecting.error());
    } else {
        out = co_await connecting->wait();
        // Callers pass echo as false where the handler never echoes (it refuses or throws). The
        // client's handshake may still succeed there, and the round trip would then fail the test.
        if (out && echo) {
            auto reply = co_await endpoint::test::round_trip(*out, "ping");
            EXPECT_EQ(reply, "ping");
        }
    }
    // Closed on success and failure alike, so a caller can use the result only to see whether the
    // attempt succeeded and with what error, not to send more.
    co_await client.close();
    co_return out;
}

TEST(Router, RoutesByAlpnAndRefusesUnknownOnes) {
    support::log::Capture cap("taln::protocol=trace");
    Harness h;
    auto a = std::make_shared<Handler>("a");
    auto b = std::make_shared<Handler>("b");
    auto refusing = std::make_shared<Handler>("refusing", Handler::Mode::FailFinish);
    h.run([&]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1);
        auto router = RouterBuilder(ep).accept("a/1", a).accept("b/1", b).accept("no/1", refusing).spawn();
        auto to_b = co_await dial(ep, "b/1");
        EXPECT_TRUE(to_b);
        auto to_a = co_await dial(ep, "a/1");
        EXPECT_TRUE(to_a);
        // No handler was registered for this name, so the attempt has to fail on the client's side
        // as a connection error.
        auto unknown = co_await dial(ep, "c/1");
        EXPECT_FALSE(unknown);
        if (!unknown) {
            EXPECT_TRUE(unknown.error().is(ConnectingError::ConnectionError)) << unknown.error().chain_string();
        }
        (void)co_await dial(ep, "no/1", false);
        // Must be awaited before the checks that follow: the closed endpoint, the cancelled token
        // and the stop counts are all results of a finished shutdown.
        co_await router.shutdown();
        EXPECT_TRUE(ep.is_closed());
        EXPECT_TRUE(router.token().is_cancelled());
    }());
    EXPECT_EQ(a->accepts.load(), 1);
    EXPECT_EQ(b->accepts.load(), 1);
    EXPECT_EQ(refusing->finishes.load(), 1);
    EXPECT_EQ(refusing->accepts.load(), 0) << "accept is never called after finish_accepting failed";
    // One stop is expected for each of the three handlers, also for the refusing one, which never
    // served a connection.
    EXPECT_EQ(a->stops.load() + b->stops.load() + refusing->stops.load(), 3);
    auto failed = cap.find("Accepting incoming connection ended with error: Not allowed.");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("alpn"), "no/1");
    EXPECT_EQ(failed->field("remote"), "") << "remote stays empty when finishing failed";
    EXPECT_TRUE(cap.find("Shutting down remaining tasks"));
}

// The server's key is not the one dialled: the client refuses it, and no handler serves a connection.
TEST(Router, TheWrongIdFailsBeforeAnyHandlerServes) {
    Harness h;
    auto handler = std::make_shared<Handler>("h");
    h.run([&]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1);
        auto router = RouterBuilder(ep).accept("h/1", handler).spawn();
        // The id belongs to key 3 but the address is the server's real one, so packets do arrive
        // and the failure comes from the identity check, not from an unreachable host.
        EndpointAddr wrong(endpoint::test::key(3).public_key());
        wrong.insert(taln_base::TransportAddr(ep.bound_addr()));
        auto conn = co_await dial(ep, "h/1", false, wrong);
        EXPECT_FALSE(conn);
        if (!conn) {
            EXPECT_TRUE(conn.error().is(ConnectingError::ConnectionError)) << conn.error().chain_string();
        }
        co_await router.shutdown();
    }());
    EXPECT_EQ(handler->accepts.load(), 0);
}

TEST(Router, APanickingHandlerShutsTheRouterDown) {
    support::log::Capture cap("taln::protocol=trace");
    Harness h;
    auto bad = std::make_shared<Handler>("bad", Handler::Mode::Throw);
    h.run([&]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1);
        auto router = RouterBuilder(ep).accept("bad/1", bad).spawn();
        (void)co_await dial(ep, "bad/1", false);
        // Nothing in the test has asked for a shutdown yet: the router has to cancel its token by
        // itself because of the exception, or the coroutine stays suspended here.
        co_await router.token().cancelled();
        // The router is already ending at this point, so this also checks that a late shutdown
        // call still returns.
        co_await router.shutdown();
        EXPECT_TRUE(ep.is_closed());
    }());
    auto panic = cap.find("Task panicked: ");
    ASSERT_TRUE(panic);
    EXPECT_EQ(panic->level, support::log::Level::Error);
    // The router's own ending and the explicit shutdown call together stop the handler once, not
    // twice.
    EXPECT_EQ(bad->stops.load(), 1);
    EXPECT_TRUE(cap.find("Shutting down remaining tasks"));
}

TEST(Router, EndsWithTheEndpointOrWithItsLastHandle) {
    // Closed from outside: the full shutdown, the handlers stopped.
    {
        support::log::Capture cap("taln::protocol=trace");
        Harness h;
        auto handler = std::make_shared<Handler>("h");
        h.run([&]() -> net::awaitable<void> {
            auto ep = co_await bind_local(1);
            auto router = RouterBuilder(ep).accept("h/1", handler).spawn();
            co_await ep.close();
            // The limit keeps a router that misses the closed endpoint from hanging the test. The
            // result of the wait is dropped, as the next line checks the token itself.
            co_await support::async::timeout(support::async::Clock{}, 5s, router.token().cancelled());
            EXPECT_TRUE(router.token().is_cancelled());
        }());
        EXPECT_EQ(handler->stops.load(), 1);
        EXPECT_TRUE(cap.find("Shutting down remaining tasks"));
    }
    // Last handle dropped: aborted, no stop, no shutdown line; the token still ends up cancelled.
    {
        support::log::Capture cap("taln::protocol=trace");
        Harness h;
        auto handler = std::make_shared<Handler>("h");
        h.run([&]() -> net::awaitable<void> {
            auto ep = co_await bind_local(1);
            // Declared outside the inner scope so that it outlives the router and can still be
            // asked after the router is gone.
            support::async::CancellationToken token;
            {
                auto router = RouterBuilder(ep).accept("h/1", handler).spawn();
                token = router.token();
            }
            // No co_await lies between the end of the scope and this check, so the cancellation
            // may not be left to some later step of this coroutine.
            EXPECT_TRUE(token.is_cancelled());
            co_await ep.close();
        }());
        EXPECT_EQ(handler->stops.load(), 0);
        EXPECT_FALSE(cap.find("Shutting down remaining tasks"));
    }
}

struct FilterCase {
    std::string what;
    IncomingFilterOutcome verdict;
    bool answered;    // the client hears back (a refusal) rather than nothing
    int asked;        // how often the filter sees the client at least (an unanswered client sends again)
    bool retry_line;  // DEBUG "filter returned Retry for an already validated connection"
};

// The case and the handler are taken by value, so the coroutine's frame owns them across
// suspensions. The counter is a reference and must outlive the run, since the caller reads it
// afterwards.
net::awaitable<void> run_filter_case(FilterCase c, std::shared_ptr<Handler> handler, std::atomic<int>& asked) {
    auto ep = co_await bind_local(1);
    // Copied so that the filter holds the bare value and does not refer to this coroutine's frame.
    const auto verdict = c.verdict;
    auto router = RouterBuilder(ep)
                      .accept("h/1", handler)
                      .incoming_filter([&asked, verdict](const Incoming&) {
                          ++asked;
                          return verdict;
                      })
                      .spawn();
    auto client = co_await bind_local(9);
    auto connecting = co_await client.connect(addr_of(ep), "h/1");
    EXPECT_TRUE(connecting);
    if (connecting) {
        // Two results are nested here: the outer one is empty if 2 s pass without an answer, as
        // for Ignore, and the inner one tells whether the answered attempt connected.
        auto conn = co_await support::async::timeout(support::async::Clock{}, 2s, connecting->wait());
        EXPECT_EQ(conn.has_value(), c.answered) << "answered within 2 s";
        if (conn) {
            EXPECT_FALSE(*conn) << "the attempt must not succeed";
        }
    }
    co_await client.close();
    co_await router.shutdown();
}

TEST(Router, FilterVerdictsStartNoTask) {
    // In the retry row the filter is asked twice: the first attempt gets a Retry, the client comes
    // back validated, and the same verdict can no longer be carried out, so the attempt is refused
    // and the DEBUG line logged.
    const std::vector<FilterCase> cases = {
        {"reject: refused at once", IncomingFilterOutcome::Reject, true, 1, false},
        {"ignore: no answer at all", IncomingFilterOutcome::Ignore, false, 1, false},
        {"retry: a Retry, then the validated attempt is refused", IncomingFilterOutcome::Retry, true, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::log::Capture cap("taln::protocol=debug");
        Harness h;
        auto handler = std::make_shared<Handler>("h");
        std::atomic<int> asked{0};
        h.run(run_filter_case(c, handler, asked));
        EXPECT_GE(asked.load(), c.asked);
        // Holds for all three verdicts: the filter decides before a handler sees the attempt.
        EXPECT_EQ(handler->finishes.load(), 0);
        EXPECT_EQ(cap.find("filter returned Retry for an already validated connection").has_value(), c.retry_line);
    }
}

// An ALPN the endpoint offers without a handler in the router (it was added to the endpoint after the
// router started) reaches the lookup: the attempt is refused with the router's warning, and the client
// hears of it at once (its handshake may just have completed); the handled ALPN still works.
TEST(Router, AnAlpnWithoutAHandlerIsRefusedAtTheLookup) {
    support::log::Capture cap("taln::protocol=info");
    Harness h;
    auto handler = std::make_shared<Handler>("a");
    h.run([&]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1);
        auto router = RouterBuilder(ep).accept("a/1", handler).spawn();
        auto offered = alpns("a/1");
        offered.push_back("x/1");
        // Done after the spawn, so the handshake can agree on x/1 although the router has no
        // handler for it. The list names a/1 too, which the last dial needs.
        ep.set_alpns(std::move(offered));
        // Built by hand rather than through dial, which closes its client before returning: the
        // connection has to be watched while the client is still open.
        auto client = co_await bind_local(9);
        auto target = addr_of(ep);
        auto connecting = co_await client.connect(target, "x/1");
        CO_ASSERT_TRUE(connecting);
        auto conn = co_await connecting->wait();
        // Both outcomes pass: the wait may already fail, or it succeeds and the connection must
        // then be closed within 2 s.
        if (conn) {
            auto closed = co_await support::async::timeout(support::async::Clock{}, 2s, conn->inner().async_closed());
            EXPECT_TRUE(closed) << "the refused connection stays open";
        }
        co_await client.close();
        EXPECT_TRUE(co_await dial(ep, "a/1"));
        co_await router.shutdown();
    }());
    auto warn = cap.find("Ignoring connection: unsupported ALPN protocol");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->field("alpn"), "x/1");
    // The one finish belongs to the a/1 dial; the x/1 attempt never reached the handler.
    EXPECT_EQ(handler->finishes.load(), 1);
}

// Events of an accepted connection's task, the handler's own included, carry "router.accept" with its
// fields as far as they are known; events of the QUIC layer's tasks carry "runtime" with the endpoint's
// short id and the task's number.
TEST(Spans, ConnectionTasksAndQuicTasksRunInsideTheirSpans) {
    // Logs once before and once after the echo, so the second event shows whether the span is in
    // place again when the coroutine resumes.
    class Logging final : public ProtocolHandler {
    public:
        net::awaitable<support::Expected<void, support::Error>> accept(Connection conn) override {
            TLOG_INFO("taln::protocol", "serving");
            co_await endpoint::test::echo_one(conn);
            TLOG_INFO("taln::protocol", "served");
            co_return support::Expected<void, support::Error>{};
        }
    };
    support::log::Capture cap("taln=trace");
    Harness h;
    std::string server_id;
    h.run([&]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1);
        server_id = ep.id().short_form().to_string();
        auto router = RouterBuilder(ep).accept("a/1", std::make_shared<Logging>()).spawn();
        EXPECT_TRUE(co_await dial(ep, "a/1"));
        co_await router.shutdown();
    }());
    const std::string client_id = endpoint::test::key(9).public_key().short_form().to_string();
    // The last span in the list is the innermost. An event outside any span gives an empty name,
    // which matches none of the names compared below.
    auto innermost = [](const support::log::CapturedEvent& e) { return e.spans.empty() ? "" : e.spans.back().name; };

    std::optional<support::log::CapturedEvent> connected;
    for (const auto& e : cap.events_for("taln::_events::conn::connected")) {
        // Client and server run in the same process and share the capture, so the side field is
        // what singles out the server's event.
        if (e.field("side") == "Server") connected = e;
    }
    ASSERT_TRUE(connected);
    // An ASSERT rather than an EXPECT, because the next line takes the last span, which must not
    // be done on an empty list.
    ASSERT_EQ(innermost(*connected), "router.accept");
    // The remote is still empty when this event is logged; the same span carries the client's id
    // by the time of the "served" event.
    EXPECT_EQ(connected->spans.back().fields, (std::vector<support::log::Field>{{"me", server_id}, {"remote", ""}, {"alpn", "a/1"}}));

    // After suspensions in the handler, with the remote known by then.
    auto served = cap.find("served");
    ASSERT_TRUE(served);
    ASSERT_EQ(innermost(*served), "router.accept");
    EXPECT_EQ(served->spans.back().fields,
              (std::vector<support::log::Field>{{"me", server_id}, {"remote", client_id}, {"alpn", "a/1"}}));

    bool in_runtime = false;
    for (const auto& e : cap.events_for("taln::socket")) {
        if (e.message != "datagram received" || innermost(e) != "runtime") continue;
        const auto& fields = e.spans.back().fields;
        // The size is checked first because both fields are then read by index. The server's id
        // excludes the client's own datagrams; of the task number only the key is compared.
        if (fields.size() == 2 && fields[0] == support::log::Field("me", server_id) && fields[1].key == "task_id") {
            in_runtime = true;
        }
    }
    EXPECT_TRUE(in_runtime) << "no received datagram was logged inside the server's runtime span";
}

// An ALPN that is not UTF-8 is matched by its bytes and shown with replacement characters.
TEST(Router, AnAlpnIsMatchedByItsBytes) {
    support::log::Capture cap("taln::protocol=info");
    Harness h;
    // Three bytes: 0xff, which never occurs in valid UTF-8, then the slash and the digit. The
    // escape ends at the slash because that is not a hex digit.
    const std::string raw("\xff/1", 3);
    // Failing on purpose produces the error event whose alpn field is read below, while the finish
    // count proves that the raw bytes found their handler.
    auto handler = std::make_shared<Handler>("raw", Handler::Mode::FailFinish);
    h.run([&]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1);
        auto router = RouterBuilder(ep).accept(raw, handler).spawn();
        (void)co_await dial(ep, raw, false);
        co_await router.shutdown();
    }());
    EXPECT_EQ(handler->finishes.load(), 1);
    auto e = cap.find("Accepting incoming connection ended with error");
    ASSERT_TRUE(e);
    // These three bytes are U+FFFD in UTF-8: the single invalid byte becomes one replacement
    // character and the rest of the name stays as it was.
    EXPECT_EQ(e->field("alpn"), "\xef\xbf\xbd/1");
}

}  // namespace
}  // namespace taln::protocol
