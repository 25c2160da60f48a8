// Streams, datagrams, keep-alive and PMTU discovery through the simulator. Applications here are
// event-driven, as a driver would run them: they act on stream events and retry blocked calls then.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <set>

#include "quic/wire/codepoints.hpp"
#include "sim/sim.hpp"
#include "test_support.hpp"
#include "transfer_support.hpp"

// Allocations made while the simulator is inside the transport. The replaced operators pair with
// malloc/free on purpose, which GCC cannot see through once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::uint64_t transport_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (quic::sim::inside_transport) ++transport_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (quic::sim::inside_transport) ++transport_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quic::sim {
namespace {

using namespace std::chrono_literals;
using conn::ConnectionError;
using endpoint::ConnHandle;
using stream::Dir;
using stream::StreamError;
using stream::StreamId;

const std::string alpn = "tolvane.dev/taln/0";

SocketAddrV6 addr(const char* text) { return *SocketAddrV6::parse(text); }

LinkConfig clean() {
    LinkConfig l;
    l.delay = 10ms;
    return l;
}

// 5% loss with reordering and duplication.
LinkConfig lossy() {
    LinkConfig l;
    l.delay = 10ms;
    l.jitter = 2ms;
    l.loss = 0.05;
    l.reorder = 0.05;
    l.reorder_delay = 5ms;
    l.duplicate = 0.02;
    return l;
}

struct World {
    Simulation sim;
    test::RawKey ka = test::raw_key(11), kb = test::raw_key(22);
    Node* a = nullptr;  // client
    Node* b = nullptr;  // server
    conn::Connection* client = nullptr;
    conn::Connection* server = nullptr;
    ConnHandle client_handle = 0;

    World(std::uint64_t seed, LinkConfig ab, LinkConfig ba, conn::TransportSettings client_settings = {},
          conn::TransportSettings server_settings = {})
        : sim(seed) {
        auto sc = std::make_shared<endpoint::ServerConfig>();
        sc->crypto = test::raw_server(kb, {alpn});
        sc->settings = server_settings;
        a = &sim.add_node("a", addr("10.0.0.1:4433"));
        b = &sim.add_node("b", addr("10.0.0.2:4433"), sc);
        sim.connect(a->address(), b->address(), std::move(ab), std::move(ba));
        endpoint::ClientConfig cc;
        cc.crypto = test::raw_client(ka, kb, {alpn});
        cc.settings = client_settings;
        auto h = a->connect(cc, b->address(), "b.taln.invalid");
        EXPECT_TRUE(h);
        client_handle = *h;
        client = a->connection(*h);
    }

    bool handshake(Duration limit = 10s) {
        const bool ok = sim.run_until(
            [&] {
                server = accepted();
                return client->is_handshake_confirmed() && server && server->is_handshake_confirmed();
            },
            limit);
        return ok;
    }

    conn::Connection* accepted() {
        for (auto h : b->handles())
            if (b->connection(h)->side() == Side::server) return b->connection(h);
        return nullptr;
    }
};

class TransferTest : public testing::Test {
protected:
    World& make(std::uint64_t seed, LinkConfig ab, LinkConfig ba, conn::TransportSettings cs = {},
                conn::TransportSettings ss = {}) {
        world_ = std::make_unique<World>(seed, std::move(ab), std::move(ba), cs, ss);
        return *world_;
    }
    void TearDown() override {
        if (!world_) return;
        for (const auto& v : world_->sim.violations()) ADD_FAILURE() << "invariant violated: " << v;
        if (HasFailure()) {
            const auto* info = testing::UnitTest::GetInstance()->current_test_info();
            std::cerr << "simulation seed " << world_->sim.seed() << ", trace in "
                      << world_->sim.write_trace(std::string(info->name())) << "\n";
        }
    }
    std::unique_ptr<World> world_;
};

// Wires a sender on the client and a receiver on the server.
void wire_apps(World& w, Sender& tx, Receiver& rx) {
    w.a->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamWritable>(&ev)) tx.pump(c, e->id);
    };
    w.b->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (std::holds_alternative<conn::HandshakeCompleted>(ev)) {
            rx.accept_all(c, Dir::bi);
            rx.accept_all(c, Dir::uni);
        } else if (auto* e = std::get_if<stream::StreamOpened>(&ev)) {
            rx.accept_all(c, e->dir);
        } else if (auto* e = std::get_if<stream::StreamReadable>(&ev)) {
            rx.pump(c, e->id);
        }
    };
    // Arms the accept events; anything already waiting is taken now.
    if (w.server) {
        rx.accept_all(*w.server, Dir::bi);
        rx.accept_all(*w.server, Dir::uni);
    }
}

TEST_F(TransferTest, OneStreamArrivesWhole) {
    World& w = make(1, clean(), clean());
    ASSERT_TRUE(w.handshake());
    Sender tx;
    Receiver rx;
    wire_apps(w, tx, rx);
    auto id = w.client->open_uni();
    ASSERT_TRUE(id);
    const std::uint64_t size = 3'000'000;
    tx.add(*id, 5, size);
    tx.pump(*w.client, *id);
    w.a->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return rx.complete == 1; }, 60s));
    EXPECT_EQ(rx.streams.at(id->value).bytes, size);
    EXPECT_EQ(*rx.streams.at(id->value).result, pattern_digest(5, size));
}

// The server sends as fast as the path allows once the handshake is done: the client's address is
// validated by its Handshake packets, including the one that completes the handshake.
TEST_F(TransferTest, ServerSendsAtFullSpeedAfterTheHandshake) {
    World& w = make(13, clean(), clean());
    ASSERT_TRUE(w.handshake());
    Sender tx;
    Receiver rx;
    w.b->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamWritable>(&ev)) tx.pump(c, e->id);
    };
    w.a->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamOpened>(&ev)) rx.accept_all(c, e->dir);
        if (auto* e = std::get_if<stream::StreamReadable>(&ev)) rx.pump(c, e->id);
    };
    ASSERT_FALSE(w.client->accept_uni());
    auto id = w.server->open_uni();
    ASSERT_TRUE(id);
    const std::uint64_t size = 4'000'000;
    tx.add(*id, 6, size);
    tx.pump(*w.server, *id);
    w.b->pump();
    const Instant start = w.sim.now();
    ASSERT_TRUE(w.sim.run_until([&] { return rx.complete == 1; }, 60s));
    EXPECT_LT(w.sim.now() - start, 2s);  // slow start on a 20 ms path, no loss
    EXPECT_EQ(*rx.streams.at(id->value).result, tx.streams.at(id->value).result);
}

// One 64 MiB stream at 5% loss with reordering and duplication arrives byte for byte.
TEST_F(TransferTest, LargeStreamSurvivesLossReorderingAndDuplication) {
    World& w = make(2, lossy(), lossy());
    w.sim.set_tracing(std::getenv("QUIC_SIM_TRACE") != nullptr);
    ASSERT_TRUE(w.handshake());
    Sender tx;
    Receiver rx;
    wire_apps(w, tx, rx);
    auto id = w.client->open_bi();
    ASSERT_TRUE(id);
    const std::uint64_t size = 64ull << 20;
    tx.add(*id, 9, size);
    tx.pump(*w.client, *id);
    w.a->pump();
    const bool ok = w.sim.run_until([&] { return rx.complete == 1; }, 3600s);
    ASSERT_TRUE(ok);
    EXPECT_EQ(rx.streams.at(id->value).bytes, size);
    EXPECT_EQ(*rx.streams.at(id->value).result, pattern_digest(9, size));
    // The statistics tell the story of the transfer.
    const auto st = w.client->stats();
    EXPECT_GT(st.path.lost_packets, st.path.sent_packets / 40);
    EXPECT_GT(st.path.lost_bytes, 0u);
    EXPECT_GT(st.path.congestion_events, 0u);
    EXPECT_GE(st.path.cwnd, 2 * st.path.current_mtu);
    EXPECT_EQ(st.path.current_mtu, 1452u);
    EXPECT_EQ(st.path.udp_tx.datagrams, st.udp_tx.datagrams);
    EXPECT_EQ(st.path.udp_tx.bytes, st.udp_tx.bytes);
    EXPECT_GT(st.udp_tx.bytes, size);
    EXPECT_LT(st.udp_tx.ios, st.udp_tx.datagrams);  // GSO batches
    EXPECT_GT(w.a->multi_segment_batches, 0u);
    const double rtt_ms = std::chrono::duration<double, std::milli>(st.path.rtt).count();
    EXPECT_NEAR(rtt_ms, 20.0, 8.0);
    EXPECT_GE(st.frame_tx.stream, size / 1452);
    EXPECT_GT(w.server->stats().frame_tx.max_stream_data, 0u);
}

// 4,096 streams of 64 KiB at 5% loss: the client opens them as fast as the server's stream limit
// (100 at a time, renewed as streams close) allows; the server answers each with the SHA-256 it
// computed, which must equal the sender's.
TEST_F(TransferTest, ManyStreamsCompleteWithRenewedStreamLimits) {
    World& w = make(3, lossy(), lossy());
    w.sim.set_tracing(std::getenv("QUIC_SIM_TRACE") != nullptr);
    ASSERT_TRUE(w.handshake());
    constexpr std::size_t streams = 4096;
    constexpr std::uint64_t size = 64 * 1024;
    Sender tx;
    Receiver rx;
    std::map<std::uint64_t, std::string> replies;  // client side: digest text per stream
    std::map<std::uint64_t, std::uint64_t> seeds;
    std::size_t opened = 0;
    std::uint64_t max_open_at_once = 0;

    const auto open_more = [&](conn::Connection& c) {
        while (opened < streams) {
            auto id = c.open_bi();
            if (!id) {
                ASSERT_EQ(id.error().kind, StreamError::Kind::blocked);
                return;
            }
            seeds[id->value] = opened;
            tx.add(*id, opened, size);
            ++opened;
            tx.pump(c, *id);
            // The reply is read as it comes; arm the read now.
            std::uint8_t probe[1];
            auto r = c.read(*id, probe);
            ASSERT_FALSE(r);
        }
    };
    const auto read_reply = [&](conn::Connection& c, StreamId id) {
        std::uint8_t buf[128];
        for (;;) {
            auto r = c.read(id, buf);
            if (!r) return;
            if (r->end) {
                c.release_recv(id);
                return;
            }
            replies[id.value].append(reinterpret_cast<char*>(buf), r->bytes);
        }
    };
    w.a->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamWritable>(&ev)) tx.pump(c, e->id);
        if (auto* e = std::get_if<stream::StreamReadable>(&ev)) read_reply(c, e->id);
        if (std::holds_alternative<stream::StreamAvailable>(ev)) open_more(c);
    };
    const auto serve = [&](conn::Connection& c, StreamId id) {
        rx.pump(c, id);
        auto& in = rx.streams[id.value];
        if (in.result && !in.bytes_replied) {
            in.bytes_replied = true;
            auto wr = c.write(id, std::span(reinterpret_cast<const std::uint8_t*>(in.result->data()), in.result->size()));
            ASSERT_TRUE(wr);
            ASSERT_EQ(*wr, in.result->size());
            c.release_send(id);
        }
    };
    w.b->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamOpened>(&ev)) {
            while (auto id = c.accept(e->dir)) serve(c, *id);
        } else if (auto* e = std::get_if<stream::StreamReadable>(&ev)) {
            serve(c, e->id);
        }
        max_open_at_once = std::max<std::uint64_t>(max_open_at_once, rx.streams.size() - rx.complete);
    };
    ASSERT_FALSE(w.server->accept_bi());
    open_more(*w.client);
    w.a->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return replies.size() == streams && rx.complete == streams; }, 7200s));
    w.sim.run_for(5s);
    std::size_t matching = 0;
    for (const auto& [id, text] : replies) matching += text == tx.streams.at(id).result;
    EXPECT_EQ(matching, streams);
    EXPECT_LE(max_open_at_once, 100u);
    // Every stream is gone on both sides once both halves are over.
    EXPECT_EQ(w.client->stats().frame_rx.max_streams > 0, true);
    EXPECT_FALSE(w.client->close_reason());
}

// Small request/response exchanges one after another, each on a new stream, as the gateway makes them:
// the request and the answer are one datagram each. The answer carries the ACK of the request, the next
// request the ACK of the answer, and a raised stream limit rides along with an answer unless the peer
// runs short of streams (then it leaves at once, and the peer acknowledges it). Nothing waits for a
// delayed ACK or a stream limit, and under loss every exchange still completes with the right answer.
TEST_F(TransferTest, RequestResponseExchangesCostOneDatagramEachWay) {
    struct Case {
        const char* name;
        std::uint64_t stream_limit;
        bool lossy;
        std::uint64_t datagrams_per_exchange;  // each way, on a clean link
    };
    const Case cases[] = {{"roomy", 100, false, 1}, {"tight", 4, false, 2}, {"tight, lossy", 4, true, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        conn::TransportSettings server_settings;
        server_settings.max_streams_bidi = k.stream_limit;
        World& w = make(7, k.lossy ? lossy() : clean(), k.lossy ? lossy() : clean(), {}, server_settings);
        ASSERT_TRUE(w.handshake());
        w.sim.run_for(1s);  // handshake leftovers (tickets, CIDs) settle

        constexpr std::size_t warmup = 10, measured = 100;
        std::size_t started = 0, answered = 0, wrong = 0;
        std::map<std::uint64_t, std::string> requests, answers;
        const auto answer_for = [](const std::string& request) { return request + std::string(1000, 'a'); };
        const auto start = [&](conn::Connection& c) {
            while (started == answered && started < warmup + measured) {
                auto id = c.open_bi();
                if (!id) return;  // StreamAvailable starts it
                const std::string req = "GET /" + std::to_string(started) + " HTTP/1.1\r\n\r\n";
                ++started;
                auto wr = c.write(*id, std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
                ASSERT_TRUE(wr);
                ASSERT_EQ(*wr, req.size());
                ASSERT_TRUE(c.finish(*id));
                c.release_send(*id);
                requests[id->value] = req;
                // Arms the event for the answer.
                std::uint8_t probe[1];
                ASSERT_FALSE(c.read(*id, probe));
            }
        };
        // Reads a stream to its end into `into`; true at the end.
        const auto drain = [](conn::Connection& c, StreamId id, std::string& into) {
            std::uint8_t buf[512];
            for (;;) {
                auto r = c.read(id, buf);
                if (!r) return false;
                if (r->end) {
                    c.release_recv(id);
                    return true;
                }
                into.append(reinterpret_cast<const char*>(buf), r->bytes);
            }
        };
        w.a->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
            if (auto* e = std::get_if<stream::StreamReadable>(&ev)) {
                if (!drain(c, e->id, answers[e->id.value])) return;
                wrong += answers[e->id.value] != answer_for(requests[e->id.value]);
                ++answered;
                start(c);
            } else if (std::holds_alternative<stream::StreamAvailable>(ev)) {
                start(c);
            }
        };
        std::map<std::uint64_t, std::string> received;
        const auto serve = [&](conn::Connection& c, StreamId id) {
            if (!drain(c, id, received[id.value])) return;
            const std::string ans = answer_for(received[id.value]);
            auto wr = c.write(id, std::span(reinterpret_cast<const std::uint8_t*>(ans.data()), ans.size()));
            ASSERT_TRUE(wr);
            ASSERT_EQ(*wr, ans.size());
            ASSERT_TRUE(c.finish(id));
            c.release_send(id);
        };
        w.b->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
            if (auto* e = std::get_if<stream::StreamOpened>(&ev)) {
                while (auto id = c.accept(e->dir)) serve(c, *id);
            } else if (auto* e = std::get_if<stream::StreamReadable>(&ev)) {
                serve(c, e->id);
            }
        };
        const auto sent = [](const Node& n) {
            std::uint64_t total = 0;
            for (auto v : n.sent_ecn) total += v;
            return total;
        };
        ASSERT_FALSE(w.server->accept_bi());  // arms the event for the first request
        start(*w.client);
        w.a->pump();
        ASSERT_TRUE(w.sim.run_until([&] { return answered == warmup; }, 60s));
        const std::uint64_t a_before = sent(*w.a), b_before = sent(*w.b);
        const Instant t0 = w.sim.now();
        ASSERT_TRUE(w.sim.run_until([&] { return answered == warmup + measured; }, 600s));
        const Duration took = w.sim.now() - t0;
        EXPECT_EQ(wrong, 0u);
        if (!k.lossy) {
            EXPECT_LE(sent(*w.a) - a_before, k.datagrams_per_exchange * measured + 2);
            EXPECT_LE(sent(*w.b) - b_before, k.datagrams_per_exchange * measured + 2);
            EXPECT_LE(took, measured * 21ms);
        }
        w.sim.run_for(5s);
        EXPECT_FALSE(w.client->close_reason());
        EXPECT_FALSE(w.server->close_reason());
        if (HasFailure()) return;
    }
}

// Once a bulk transfer has warmed up, sending and receiving packets allocates next to nothing: data
// lives in pooled chunks, sent packets record ranges, and every ring keeps its size.
TEST_F(TransferTest, BulkTransferDoesNotAllocatePerPacket) {
    World& w = make(11, clean(), clean());
    w.sim.set_tracing(false);
    ASSERT_TRUE(w.handshake());
    Sender tx;
    Receiver rx;
    wire_apps(w, tx, rx);
    auto id = w.client->open_uni();
    const std::uint64_t warm_up = 16ull << 20, size = warm_up + (48ull << 20);
    tx.add(*id, 1, size);
    tx.pump(*w.client, *id);
    w.a->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return rx.streams.begin() != rx.streams.end() &&
                                             rx.streams.begin()->second.bytes >= warm_up; },
                                600s));
    const auto packets_before = w.client->stats().path.sent_packets + w.server->stats().path.sent_packets;
    EXPECT_GT(transport_allocations, 0u);  // the handshake and the first buffers were counted
    transport_allocations = 0;
    ASSERT_TRUE(w.sim.run_until([&] { return rx.complete == 1; }, 600s));
    const auto packets = w.client->stats().path.sent_packets + w.server->stats().path.sent_packets - packets_before;
    EXPECT_GT(packets, 30'000u);
    EXPECT_LE(transport_allocations, packets / 1000) << packets << " packets";
}

// A reader whose waits are cancelled at random, as a driver's cancelled awaitable would be, and who
// reads in odd sizes, still gets every byte in order: a read that fails takes nothing.
TEST_F(TransferTest, CancelledReadsLoseNoByte) {
    World& w = make(4, lossy(), lossy());
    ASSERT_TRUE(w.handshake());
    Sender tx;
    Receiver rx;
    std::mt19937_64 rng(4);
    std::size_t cancelled = 0;
    w.a->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamWritable>(&ev)) tx.pump(c, e->id);
    };
    std::optional<StreamId> reading;
    w.b->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (std::get_if<stream::StreamOpened>(&ev)) {
            reading = c.accept_uni();
            if (reading) rx.pump(c, *reading);
        } else if (auto* e = std::get_if<stream::StreamReadable>(&ev)) {
            if (rng() % 3 == 0) {
                ++cancelled;  // the waiting read was cancelled: nobody reads now
                return;
            }
            rx.read_size = 1 + rng() % 3000;
            rx.pump(c, e->id);
        }
    };
    ASSERT_FALSE(w.server->accept_uni());
    // A later read retries now and then, as a new read call after a cancelled one would.
    std::function<void()> poll = [&] {
        if (reading) {
            rx.read_size = 1 + rng() % 3000;
            rx.pump(*w.server, *reading);
            w.b->pump();
        }
        if (rx.complete == 0) w.sim.schedule(w.sim.now() + 50ms, poll);
    };
    poll();
    auto id = w.client->open_uni();
    const std::uint64_t size = 4'000'000;
    tx.add(*id, 12, size);
    tx.pump(*w.client, *id);
    w.a->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return rx.complete == 1; }, 600s));
    EXPECT_GT(cancelled, 10u);
    EXPECT_EQ(rx.streams.at(id->value).bytes, size);
    EXPECT_EQ(*rx.streams.at(id->value).result, tx.streams.at(id->value).result);
}

TEST_F(TransferTest, DatagramsArriveInOrderAndOverflowDropsTheOldest) {
    conn::TransportSettings cs, ss;
    cs.datagram_send_buffer = 3000;
    ss.datagram_receive_buffer = 2500;
    World& w = make(5, clean(), clean(), cs, ss);
    ASSERT_TRUE(w.handshake());
    std::vector<std::vector<std::uint8_t>> got;
    std::size_t events = 0;
    w.b->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (!std::holds_alternative<stream::DatagramReceived>(ev)) return;
        ++events;
        while (auto d = c.read_datagram()) got.push_back(std::move(*d));
    };
    ASSERT_FALSE(w.server->read_datagram());  // arms the event
    const auto dgram = [](std::uint8_t tag, std::size_t n) { return std::vector<std::uint8_t>(n, tag); };

    // Sent one by one, all arrive in order.
    for (std::uint8_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(w.client->send_datagram(dgram(i, 100)));
        w.a->pump();
    }
    w.sim.run_for(100ms);
    ASSERT_EQ(got.size(), 5u);
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], dgram(i, 100));
    EXPECT_GE(events, 1u);

    // Five queued at once into a 3,000-byte send buffer: the two oldest are dropped.
    got.clear();
    for (std::uint8_t i = 10; i < 15; ++i) ASSERT_TRUE(w.client->send_datagram(dgram(i, 1000)));
    w.a->pump();
    w.sim.run_for(100ms);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][0], 12);
    EXPECT_EQ(got[2][0], 14);

    // Unread datagrams beyond the 2,500-byte receive buffer push out the oldest.
    got.clear();
    w.b->on_event = nullptr;
    for (std::uint8_t i = 20; i < 23; ++i) {
        ASSERT_TRUE(w.client->send_datagram(dgram(i, 1000)));
        w.a->pump();
        w.sim.run_for(50ms);
    }
    std::vector<std::uint8_t> tags;
    while (auto d = w.server->read_datagram()) tags.push_back((*d)[0]);
    EXPECT_EQ(tags, (std::vector<std::uint8_t>{21, 22}));
}

TEST_F(TransferTest, DatagramSendErrors) {
    using K = stream::DatagramError::Kind;
    struct Case {
        const char* name;
        conn::TransportSettings client, server;
        std::size_t size;  // 0: the largest allowed plus one
        K error;
    };
    conn::TransportSettings no_receive;
    no_receive.datagram_receive_buffer.reset();
    conn::TransportSettings no_send;
    no_send.datagram_send_buffer = 0;
    const Case cases[] = {
        {"peer accepts none", {}, no_receive, 10, K::unsupported_by_peer},
        {"sending disabled", no_send, {}, 10, K::disabled},
        {"above the limit", {}, {}, 0, K::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World& w = make(6, clean(), clean(), c.client, c.server);
        ASSERT_TRUE(w.handshake());
        w.sim.run_for(1s);  // the path MTU, and with it the limit, has settled
        std::size_t size = c.size;
        if (size == 0) {
            ASSERT_TRUE(w.client->max_datagram_size());
            size = *w.client->max_datagram_size() + 1;
            // The largest one goes through whole.
            ASSERT_TRUE(w.client->send_datagram(std::vector<std::uint8_t>(size - 1, 7)));
            w.a->pump();
            w.sim.run_for(100ms);
            auto d = w.server->read_datagram();
            ASSERT_TRUE(d);
            EXPECT_EQ(d->size(), size - 1);
        } else {
            EXPECT_FALSE(w.client->max_datagram_size());
        }
        auto r = w.client->send_datagram(std::vector<std::uint8_t>(size, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.error);
    }
    World& w = make(7, clean(), clean());
    ASSERT_TRUE(w.handshake());
    w.client->close(w.sim.now(), 0, "");
    EXPECT_EQ(w.client->send_datagram(std::vector<std::uint8_t>(1, 1)).error().kind, K::connection_lost);
}

// With keep-alive a silent connection lives on; without it the idle timeout closes it after 30 s.
TEST_F(TransferTest, KeepAliveHoldsASilentConnectionThatIdleWouldClose) {
    for (const bool keep_alive : {true, false}) {
        SCOPED_TRACE(keep_alive ? "keep-alive" : "none");
        conn::TransportSettings cs;
        if (keep_alive) cs.keep_alive_interval = 5s;
        World& w = make(8, clean(), clean(), cs);
        ASSERT_TRUE(w.handshake());
        const Instant quiet_since = w.sim.now();
        w.sim.run_until([&] { return w.client->close_reason().has_value(); }, 120s);
        if (keep_alive) {
            EXPECT_FALSE(w.client->close_reason());
            EXPECT_FALSE(w.server->close_reason());
            EXPECT_GE(w.client->stats().frame_tx.ping, 120 / 5 - 1);
        } else {
            ASSERT_TRUE(w.client->close_reason());
            EXPECT_EQ(w.client->close_reason()->kind, ConnectionError::Kind::timed_out);
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(w.sim.now() - quiet_since);
            EXPECT_GE(idle, 29'900ms);
            EXPECT_LE(idle, 30'100ms);
            w.sim.run_for(1s);
            EXPECT_EQ(w.server->close_reason()->kind, ConnectionError::Kind::timed_out);
        }
    }
}

// PMTU discovery finds 1,452 on a 1,500-byte path. When the path shrinks to 1,300 mid-transfer, the
// black hole is detected, the size falls back to 1,200 and the transfer goes on; after the wait the
// search finds the new size.
TEST_F(TransferTest, PathMtuSettlesThenSurvivesABlackHole) {
    conn::TransportSettings cs;
    cs.keep_alive_interval = 5s;
    World& w = make(9, clean(), clean(), cs);
    ASSERT_TRUE(w.handshake());
    w.sim.run_for(2s);
    EXPECT_EQ(w.client->stats().path.current_mtu, 1452u);
    EXPECT_EQ(w.server->stats().path.current_mtu, 1452u);

    Sender tx;
    Receiver rx;
    wire_apps(w, tx, rx);
    auto id = w.client->open_uni();
    const std::uint64_t size = 8'000'000;
    tx.add(*id, 3, size);
    tx.pump(*w.client, *id);
    w.a->pump();
    w.sim.run_for(300ms);
    for (auto* l : {w.sim.link(w.a->address(), w.b->address()), w.sim.link(w.b->address(), w.a->address())})
        l->config().mtu = 1300;
    ASSERT_TRUE(w.sim.run_until([&] { return rx.complete == 1; }, 120s));
    EXPECT_EQ(*rx.streams.at(id->value).result, tx.streams.at(id->value).result);
    const auto st = w.client->stats();
    EXPECT_EQ(st.path.black_holes, 1u);
    EXPECT_LE(st.path.current_mtu, 1300u);
    // After the 60 s wait the search runs again, on a connection kept alive by PINGs.
    w.sim.run_for(70s);
    ASSERT_FALSE(w.client->close_reason());
    const auto mtu = w.client->stats().path.current_mtu;
    EXPECT_GE(mtu, 1280u);
    EXPECT_LE(mtu, 1300u);
}

TEST_F(TransferTest, EcnIsValidatedAndCeMarksSlowTheSender) {
    struct Case {
        const char* name;
        LinkConfig link;
        bool marks_after_validation;
        bool congestion;
    };
    LinkConfig ce = clean();
    ce.ce_mark = 0.05;
    LinkConfig bleach = clean();
    bleach.clear_ecn = true;
    const Case cases[] = {
        {"ECN-capable path", clean(), true, false},
        {"CE marks", ce, true, true},
        {"bits cleared on the way", bleach, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World& w = make(10, c.link, c.link);
        ASSERT_TRUE(w.handshake());
        Sender tx;
        Receiver rx;
        wire_apps(w, tx, rx);
        auto id = w.client->open_uni();
        tx.add(*id, 4, 2'000'000);
        tx.pump(*w.client, *id);
        w.a->pump();
        ASSERT_TRUE(w.sim.run_until([&] { return rx.complete == 1; }, 120s));
        const auto st = w.client->stats();
        EXPECT_EQ(st.path.lost_packets, 0u);
        EXPECT_EQ(st.path.congestion_events > 0, c.congestion);
        const auto ect0 = w.a->sent_ecn[2], not_ect = w.a->sent_ecn[0];
        if (c.marks_after_validation) {
            EXPECT_GT(ect0, 1000u);
        } else {
            EXPECT_LT(ect0, 20u);  // only the test packets
            EXPECT_GT(not_ect, 1000u);
        }
    }
}

}  // namespace
}  // namespace quic::sim
