// Address discovery in the simulator: a client behind a NAT learns its external address from a server
// that provides reports, and the new one after the NAT rebinds; reports nobody asked for close the
// connection.
#include <gtest/gtest.h>

#include "quic/wire/codepoints.hpp"
#include "sim/sim.hpp"
#include "test_support.hpp"

namespace quic::sim {
namespace {

using namespace std::chrono_literals;
using conn::AddressDiscovery;
using conn::ConnectionError;
using endpoint::ConnHandle;

const std::string qad_alpn = "test/qad";

// Dereferences the parse result directly, so the text must be a valid address with a port.
SocketAddrV6 qad_addr(const char* text) { return *SocketAddrV6::parse(text); }

// Returns the error of the first loss event recorded for the connection, or nullopt if there is
// none. The wait conditions below use it to stop early.
std::optional<ConnectionError> lost(Node& n, ConnHandle h) {
    for (const auto& e : n.events(h))
        if (const auto* l = std::get_if<conn::ConnectionLost>(&e)) return l->error;
    return std::nullopt;
}

// Looks for the handshake's confirmation, which comes later than mere completion in QUIC.
bool completed(Node& n, ConnHandle h) {
    for (const auto& e : n.events(h))
        if (std::holds_alternative<conn::HandshakeConfirmed>(e)) return true;
    return false;
}

// A client at a private address behind a NAT, and a server on the public side.
struct AddressDiscoveryTest : ::testing::Test {
    std::unique_ptr<Simulation> sim = std::make_unique<Simulation>(11);
    test::RawKey server_key = test::raw_key(1), client_key = test::raw_key(2);
    const SocketAddrV6 inside = qad_addr("192.168.1.10:5000");
    // The first two external addresses differ only in port and the third also in IP, so the tests
    // can tell a port rebinding from a move to another address.
    const SocketAddrV6 outside1 = qad_addr("203.0.113.7:40000");
    const SocketAddrV6 outside2 = qad_addr("203.0.113.7:40001");
    const SocketAddrV6 outside3 = qad_addr("198.51.100.9:1234");
    // Both pointers are set by start() from the current simulation's nodes. A test that replaces
    // sim must call start() again before it uses them.
    Node* server = nullptr;
    Node* client = nullptr;

    // Builds the server, the client, the NAT mapping and the links, but opens no connection. The
    // loss rate applies in both directions.
    void start(AddressDiscovery server_role, AddressDiscovery client_role, double loss = 0.0) {
        auto sc = std::make_shared<endpoint::ServerConfig>();
        sc->crypto = test::raw_server(server_key, {qad_alpn});
        sc->settings.address_discovery = server_role;
        server = &sim->add_node("server", qad_addr("10.0.0.2:443"), sc);
        client = &sim->add_node("client", inside);
        sim->nat(inside, outside1);
        LinkConfig l;
        l.delay = 15ms;
        l.loss = loss;
        // All three external addresses are linked to the server up front, so a later rebind only
        // has to change the NAT mapping.
        for (const auto& o : {outside1, outside2, outside3}) sim->connect(o, server->address(), l, l);
        client_settings.address_discovery = client_role;
        client_settings.keep_alive_interval = 1s;  // carries the client's packets through a rebinding
    }

    // Uses the settings that start() stored, so start() must run first. It only begins the
    // connection; the handshake proceeds when the test runs the simulation. A failed connect marks
    // the test failed and yields handle 0.
    ConnHandle dial() {
        endpoint::ClientConfig cc;
        cc.crypto = test::raw_client(client_key, server_key, {qad_alpn});
        cc.settings = client_settings;
        auto h = client->connect(cc, server->address(), "server.test");
        EXPECT_TRUE(h);
        return h ? *h : 0;
    }

    // Call this only once the server has accepted the client. It expects exactly one connection,
    // so each test dials once per simulation.
    conn::Connection& server_conn() {
        auto hs = server->handles();
        EXPECT_EQ(hs.size(), 1u);
        return *server->connection(hs.front());
    }

    // Reads every report that waits on the client's connection.
    std::vector<conn::ObservedAddress> reports(ConnHandle h) {
        // Reading takes a report off the connection's queue, so a report is returned by one call
        // only. Callers that wait across several steps must collect the results themselves.
        std::vector<conn::ObservedAddress> out;
        while (auto a = client->connection(h)->read_observed_address()) out.push_back(*a);
        return out;
    }

    // A failed test prints the seed and writes a trace so that the run can be repeated. The
    // violation text is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "seed " << sim->seed() << ", trace " << sim->write_trace("qad");
        EXPECT_TRUE(sim->violations().empty()) << sim->violations().front();
    }

    conn::TransportSettings client_settings;
};

// Each case runs a whole connection through three external addresses in turn and expects one
// report for each, even when packets are lost.
TEST_F(AddressDiscoveryTest, ClientLearnsItsExternalAddressAndTheNewOneAfterARebinding) {
    struct Case {
        const char* name;
        AddressDiscovery server_role, client_role;
        double loss;
    };
    const Case cases[] = {
        {"provide / receive", AddressDiscovery::provide, AddressDiscovery::receive, 0.0},
        {"both / both", AddressDiscovery::both, AddressDiscovery::both, 0.0},
        {"lost reports are resent", AddressDiscovery::provide, AddressDiscovery::receive, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh simulation with the same seed keeps cases independent of each other. The
        // assignment destroys the old one, so start() has to follow it.
        sim = std::make_unique<Simulation>(11);
        start(c.server_role, c.client_role, c.loss);
        const ConnHandle h = dial();
        // Collects reports over all three phases, because the wait conditions drain the
        // connection's queue while they poll.
        std::vector<conn::ObservedAddress> seen;
        ASSERT_TRUE(sim->run_until(
            [&] {
                for (auto& a : reports(h)) seen.push_back(a);
                // Stopping on a lost connection as well avoids waiting out the full 20 seconds;
                // the assertion after the wait then tells the two outcomes apart.
                return !seen.empty() || lost(*client, h);
            },
            20s));
        ASSERT_FALSE(lost(*client, h));
        // The exact count matters in the lossy case, where a resent report must not reach the
        // application twice.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].address, outside1);
        EXPECT_EQ(seen[0].sequence, 0u);

        // The NAT gives the client a new port: the server follows and reports it, with a higher
        // sequence number; nothing about the old binding is repeated.
        sim->rebind(inside, outside2);
        // The test sends no data after the rebinding. The client's one-second keep-alive is what
        // shows the server the new source address.
        ASSERT_TRUE(sim->run_until(
            [&] {
                for (auto& a : reports(h)) seen.push_back(a);
                return seen.size() >= 2 || lost(*client, h);
            },
            20s));
        ASSERT_FALSE(lost(*client, h));
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].address, outside2);
        EXPECT_GT(seen[1].sequence, seen[0].sequence);
        EXPECT_EQ(server_conn().remote_address(), outside2);

        // Then a new external IP: the connection survives and the report follows again.
        sim->rebind(inside, outside3);
        ASSERT_TRUE(sim->run_until(
            [&] {
                for (auto& a : reports(h)) seen.push_back(a);
                return seen.size() >= 3 || lost(*client, h);
            },
            20s));
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[2].address, outside3);
        // Leaves time for late or repeated reports to turn up and for path validation to finish
        // before checking that neither is outstanding.
        sim->run_for(5s);
        EXPECT_TRUE(reports(h).empty());
        EXPECT_FALSE(lost(*client, h));
        EXPECT_FALSE(server_conn().path_validation_pending());
        // The client never reports anything to a server that did not ask.
        if (c.server_role == AddressDiscovery::provide) {
            // The both / both case is left out because there the server asks for reports too.
            EXPECT_EQ(server_conn().stats().frame_rx.other, 0u);
        }
    }
}

TEST_F(AddressDiscoveryTest, ScriptedReportsAreRateLimitedAndEachArrivesOnce) {
    start(AddressDiscovery::provide, AddressDiscovery::receive);
    const ConnHandle h = dial();
    ASSERT_TRUE(sim->run_until([&] { return completed(*client, h); }, 10s));
    // Lets the ordinary report with sequence 0 arrive. Draining it on the next line leaves only
    // scripted reports for the later checks, numbered from 1.
    sim->run_for(1s);
    ASSERT_EQ(reports(h).size(), 1u);
    // Three changes within one RTT: the first goes at once, the next report waits an RTT and carries
    // the latest address; the sequence numbers only grow.
    auto& s = server_conn();
    // The counter already includes the ordinary report, so the checks below compare against this
    // starting value.
    const std::uint64_t sent_before = s.stats().frame_tx.other;
    const auto scripted1 = qad_addr("[2001:db8::1]:7"), scripted2 = qad_addr("192.0.2.1:8"), scripted3 = qad_addr("192.0.2.1:9");
    s.script_observed_address(sim->now(), scripted1);
    // Pumping sends without advancing the simulated clock, so all three scripted changes happen at
    // the same instant, well inside the 30 ms round trip.
    server->pump();
    s.script_observed_address(sim->now(), scripted2);
    s.script_observed_address(sim->now(), scripted3);
    server->pump();
    EXPECT_EQ(s.stats().frame_tx.other, sent_before + 1);
    sim->run_for(3s);
    // Three changes produce two frames, since the third address replaced the second while it was
    // waiting.
    EXPECT_EQ(s.stats().frame_tx.other, sent_before + 2);
    const auto got = reports(h);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].address, scripted1);
    EXPECT_EQ(got[1].address, scripted3);
    EXPECT_EQ(got[0].sequence, 1u);
    // The replaced address used up no sequence number, so the last report has 2 and not 3.
    EXPECT_EQ(got[1].sequence, 2u);
}

// Checks both ends of the rule: the server holds back a report the client did not ask for, and a
// client that receives one anyway closes the connection.
TEST_F(AddressDiscoveryTest, AReportNobodyAskedForIsAProtocolViolation) {
    struct Case {
        const char* name;
        AddressDiscovery client_role;
        bool unrequested;  // the server sends anyway
        bool closes;
    };
    const Case cases[] = {
        {"client takes no part: nothing is sent", AddressDiscovery::none, false, false},
        {"client only provides: nothing is sent", AddressDiscovery::provide, false, false},
        {"client takes no part, report forced", AddressDiscovery::none, true, true},
        {"client only provides, report forced", AddressDiscovery::provide, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim = std::make_unique<Simulation>(12);
        start(AddressDiscovery::provide, c.client_role);
        const ConnHandle h = dial();
        ASSERT_TRUE(sim->run_until([&] { return completed(*client, h); }, 10s));
        // The last argument makes the server send despite the client's role. The address is IPv4,
        // which decides the frame type expected in the close reason below.
        server_conn().script_observed_address(sim->now(), qad_addr("192.0.2.1:9"), c.unrequested);
        server->pump();
        sim->run_for(3s);
        // Holds for the closing cases too: the offending report is not handed to the application.
        EXPECT_TRUE(reports(h).empty());
        const auto why = lost(*client, h);
        if (!c.closes) {
            EXPECT_FALSE(why);
            // The zero count shows that the server sent nothing, rather than that the client
            // ignored a report.
            EXPECT_EQ(server_conn().stats().frame_tx.other, 0u);
            continue;
        }
        ASSERT_TRUE(why);
        // The client found the violation itself, so its error is a transport error that names the
        // offending frame type.
        EXPECT_EQ(why->kind, ConnectionError::Kind::transport_error);
        EXPECT_EQ(why->code, wire::error::protocol_violation);
        EXPECT_EQ(why->frame_type, wire::frame_type::observed_address_v4);
        const auto server_why = server_conn().close_reason();
        ASSERT_TRUE(server_why);
        // The server learns of it from the client's close, so the kind differs while the code is
        // the same.
        EXPECT_EQ(server_why->kind, ConnectionError::Kind::connection_closed);
        EXPECT_EQ(server_why->code, wire::error::protocol_violation);
    }
}

}  // namespace
}  // namespace quic::sim
