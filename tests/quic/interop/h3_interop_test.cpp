// Interop with Debian's gtlsserver and gtlsclient on 127.0.0.1, through the driver and the test-only
// HTTP/3 layer: a 64 MiB download in both directions (our client with gtlsserver, gtlsclient with our
// server), clean, with 5% loss each way, and with key updates. The body's SHA-256 must match.
#include <gtest/gtest.h>
#include "ci_gate.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../asio/fixture.hpp"
#include "h3/h3.hpp"
#include "peer.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"

namespace quic::asio::interop {
namespace {

namespace net = boost::asio;
namespace h3 = quic::test::h3;
using namespace std::chrono_literals;
using test::Harness;

constexpr const char* server_program = "/usr/sbin/gtlsserver";
constexpr const char* client_program = "/usr/bin/gtlsclient";
// Equals 67108864, the number in `body_path` and `body_file`. `answer` passes no length to the
// HTTP/3 layer, just the parsed request, so size, path, file name and digest have to change
// together.
constexpr std::uint64_t body_size = 64 * 1024 * 1024;
constexpr const char* body_path = "/67108864";
constexpr const char* body_file = "67108864";
// SHA-256 of fill_pattern(0, 64 MiB), the bytes both servers send.
constexpr const char* body_sha256 = "f5e8680f74b9da6bb580ca3d65d63c6194e543ab3319d555ca4fad00b220dbfa";
constexpr std::uint64_t h3_no_error = 0x100;
constexpr auto transfer_limit = 150s;
constexpr auto startup_limit = 5s;
constexpr auto exit_limit = 20s;
constexpr auto key_update_interval = 25ms;
// Key updates our client makes during its download.
constexpr std::size_t wanted_key_updates = 2;
constexpr std::size_t read_chunk = 64 * 1024;
constexpr std::size_t data_frame_payload = 256 * 1024;

enum class Mode { clean, loss, key_update };

struct Case {
    const char* name;
    Mode mode;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The names become test name suffixes, where GoogleTest accepts only letters, digits and
// underscores; hence "Percent" spelled out.
const Case cases[] = {{"Clean", Mode::clean}, {"Loss5Percent", Mode::loss}, {"KeyUpdate", Mode::key_update}};

// The loss is simulated inside the peer program, on what it sends and what it receives, so our
// endpoint runs unchanged in this mode. Other modes add no arguments.
std::vector<std::string> loss_args(Mode m) {
    if (m != Mode::loss) return {};
    return {"--tx-loss=0.05", "--rx-loss=0.05"};
}

// The folder and key material shared by a test and its child process. Both tests declare it before
// the `Process`, so the child is stopped before the folder is removed.
struct Files {
    TempDir dir;
    quic::test::X509Pair cert = quic::test::self_signed("localhost");
    Files() {
        std::ofstream(dir.path / "cert.pem") << cert.cert_pem;
        std::ofstream(dir.path / "key.pem") << cert.key_pem;
        // Leaves the private key accessible to its owner only. The stream above is a temporary, so
        // the file is already written and closed here.
        fs::permissions(dir.path / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(dir.path / "htdocs");
        fs::create_directories(dir.path / "download");
    }
    // The body gtlsserver serves: the same pattern our server produces.
    void write_body() {
        std::ofstream out(dir.path / "htdocs" / body_file, std::ios::binary);
        std::vector<std::uint8_t> chunk(1 << 20);
        // Writes 64 chunks of 1 MiB. Each chunk goes out whole, so `body_size` must stay a
        // multiple of the chunk size or the file would come out too long.
        for (std::uint64_t off = 0; off < body_size; off += chunk.size()) {
            h3::fill_pattern(off, chunk);
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        }
    }
};

// Filled in by the coroutines through references and checked by the test afterwards. The test
// declares it outside the block that holds the `Harness`, so it outlives all of them.
struct Outcome {
    std::string error;  // first failure, empty when none
    unsigned status = 0;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::size_t key_updates = 0;
    std::optional<ConnectionError> closed;
    std::string stats;  // the connection's counters when something failed
    // Keeps the first message, since later failures are often just consequences of it.
    void fail(std::string e) {
        if (error.empty()) error = std::move(e);
    }
};

// Reads one of the peer's unidirectional streams (control, QPACK) into the HTTP/3 layer.
net::awaitable<void> read_uni(RecvStream rx, h3::UniStreamReader reader, Outcome& out) {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        auto r = co_await rx.async_read(buf);
        // Not recorded as a failure, because the client's own close also ends these reads. The
        // request stream's coroutine reports a connection that broke too early.
        if (!r) co_return;  // the connection ended
        if (r->end) {
            if (auto f = reader.finish(); !f) out.fail(f.error().to_string());
            co_return;
        }
        // Only the first `r->bytes` bytes of the buffer belong to this read; the rest is left over
        // from earlier ones.
        if (auto f = reader.feed(std::span(buf.data(), r->bytes)); !f) {
            out.fail(f.error().to_string());
            co_return;
        }
    }
}

// Runs inside `tasks` and adds one reader per stream to that same set. `h3c`, `out` and `tasks`
// are held by reference, so `run_h3` has to shut the set down before its locals go away.
net::awaitable<void> accept_uni_streams(Connection conn, h3::Connection& h3c, Outcome& out,
                                        support::async::TaskSet<void>& tasks) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
        auto r = co_await conn.async_accept_uni();
        if (!r) co_return;
        tasks.spawn(ex, read_uni(std::move(*r), h3c.accept_uni(), out));
    }
}

// Has no exit of its own; the shutdown of the task set in `run_h3` ends it. QUIC allows a new key
// update only once the previous one is confirmed, so an attempt that is turned down is not counted
// and is repeated an interval later.
net::awaitable<void> update_keys(Connection conn, std::shared_ptr<Runtime> rt, Outcome& out) {
    for (;;) {
        co_await rt->make_timer(rt->now() + key_update_interval).wait();
        if (conn.initiate_key_update()) ++out.key_updates;
    }
}

// `answer` stores this when a write fails, so that the test can print path counters next to the
// error. The close reason is appended only if the connection has one.
std::string describe(const Connection& c) {
    const auto st = c.stats();
    const auto rtt_us = std::chrono::duration_cast<std::chrono::microseconds>(st.path.rtt).count();
    std::string s = "sent " + std::to_string(st.path.sent_packets) + " lost " +
                    std::to_string(st.path.lost_packets) + " cwnd " + std::to_string(st.path.cwnd) +
                    " rtt_us " + std::to_string(rtt_us) + " udp_tx " + std::to_string(st.udp_tx.datagrams) +
                    " udp_rx " + std::to_string(st.udp_rx.datagrams);
    if (auto r = c.close_reason()) s += " closed: " + std::string(conn::to_string(r->kind)) + " " + r->reason;
    return s;
}

// The request on an open connection: GET the body and hash it on the fly.
// With `wanted_updates`, reading waits at each part of the body until the next key update is done, so
// the updates fall inside the transfer however fast the link is (the server waits on flow control).
net::awaitable<void> get_body(Connection conn, std::uint16_t port, std::size_t wanted_updates, Outcome& out) {
    auto bi = co_await conn.async_open_bi();
    if (!bi) {
        out.fail("open request stream");
        co_return;
    }
    auto& [tx, rx] = *bi;
    const auto request = h3::encode_get_request("localhost:" + std::to_string(port), body_path);
    if (auto w = co_await tx.async_write_all(request); !w) out.fail(w.error().message());
    (void)tx.finish();
    Sha256 sha;
    // Hashes and counts just what the reader hands over as body, so the totals can be compared
    // with `body_size` and `body_sha256`. The callback refers to `sha`, which therefore has to be
    // declared first.
    h3::ResponseReader reader([&](std::span<const std::uint8_t> b) {
        sha.update(b);
        out.bytes += b.size();
    });
    std::vector<std::uint8_t> buf(read_chunk);
    const auto ex = co_await net::this_coro::executor;
    for (;;) {
        // With two wanted updates a part is 67108864 / 3 = 22369621 bytes. Reading stops at
        // 22369621 bytes until the first update is counted, and at 44739242 until the second. With
        // zero wanted the first test is false at once, and the divisor is 1.
        while (out.key_updates < wanted_updates &&
               out.bytes >= (out.key_updates + 1) * (body_size / (wanted_updates + 1))) {
            // The wait suspends this coroutine instead of blocking the thread, so `update_keys` on
            // the same executor can run and raise the count.
            net::steady_timer pause(ex, key_update_interval);
            co_await pause.async_wait(net::use_awaitable);
        }
        auto r = co_await rx.async_read(buf);
        if (!r) {
            out.fail("read: " + r.error().message());
            break;
        }
        if (r->end) {
            // The end of the stream alone does not prove a complete response; the reader decides
            // whether the message may stop here.
            if (auto f = reader.finish(); !f) out.fail(f.error().to_string());
            break;
        }
        if (auto f = reader.feed(std::span(buf.data(), r->bytes)); !f) {
            out.fail(f.error().to_string());
            break;
        }
    }
    // Also reached after a failed read, so the test can show how far the transfer got. `hex()`
    // finishes the digest and must be called once, after the last update.
    out.status = reader.response().status;
    out.sha256 = sha.hex();
}

// The response on an open connection: read the request, answer with the pattern body.
net::awaitable<void> answer(Connection conn, Outcome& out) {
    auto bi = co_await conn.async_accept_bi();
    if (!bi) {
        out.fail("accept request stream: " + bi.error().reason);
        co_return;
    }
    auto& [tx, rx] = *bi;
    h3::RequestReader request;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        auto r = co_await rx.async_read(buf);
        if (!r) {
            out.fail("read request: " + r.error().message());
            co_return;
        }
        // The answer starts only after the client has ended its side of the request stream and the
        // reader has accepted the request as complete.
        if (r->end) {
            if (auto f = request.finish(); !f) {
                out.fail(f.error().to_string());
                co_return;
            }
            break;
        }
        if (auto f = request.feed(std::span(buf.data(), r->bytes)); !f) {
            out.fail(f.error().to_string());
            co_return;
        }
    }
    auto writer = h3::pattern_response(request.request(), data_frame_payload);
    // The next piece is requested only once the previous write has completed, so the peer's flow
    // control sets the pace.
    while (!writer.done()) {
        auto w = co_await tx.async_write_all(writer.next());
        if (!w) {
            out.fail("write: " + w.error().message());
            out.stats = describe(conn);
            co_return;
        }
    }
    (void)tx.finish();
    // The server does not close by itself: a QUIC close takes effect at once and could cut off
    // data still on its way. It waits for the client's close or the idle time limit, and the test
    // checks which one came.
    out.closed = co_await conn.async_closed();
}

// One HTTP/3 exchange on an established connection: our control stream, the peer's unidirectional
// streams read alongside, then `exchange`. The side tasks end before this returns.
template <class Exchange>
net::awaitable<void> run_h3(Connection conn, h3::Role role, Outcome& out, Exchange exchange,
                            std::shared_ptr<Runtime> key_updates) {
    auto ex = co_await net::this_coro::executor;
    // `h3c` and `side` are used by reference in the spawned tasks. Any return added after the
    // first spawn has to await `side.shutdown()` first.
    h3::Connection h3c(role);
    support::async::TaskSet<void> side;
    auto ctrl = co_await conn.async_open_uni();
    if (!ctrl) {
        out.fail("open control stream");
        co_return;
    }
    // HTTP/3 wants this stream opened by each side and kept open for the life of the connection.
    // So `ctrl` stays in scope and is not finished after the preface.
    const auto preface = h3c.control_stream_preface();
    co_await ctrl->async_write_all(preface);
    // Started before the exchange so that the peer's control and QPACK streams are read while the
    // body is moving.
    side.spawn(ex, accept_uni_streams(conn, h3c, out, side));
    // A null runtime means that this side makes no key updates.
    if (key_updates) side.spawn(ex, update_keys(conn, key_updates, out));
    co_await exchange(conn);
    // The client closes because it is the side that knows when the whole response has arrived. The
    // server side has already seen the connection end inside `answer`.
    if (role == h3::Role::client) conn.close(h3_no_error, "");
    co_await side.shutdown();
}

// Our client: GET the body from gtlsserver.
net::awaitable<void> fetch(Endpoint& ep, const ClientConfig& cc, std::uint16_t port, bool key_updates,
                           Outcome& out) {
    // The name has to match the "localhost" certificate made in `Files`, although the address is a
    // plain loopback address.
    auto connecting = ep.connect(cc, wire::SocketAddrV6::from_v4({127, 0, 0, 1}, port), "localhost");
    if (!connecting) {
        out.fail(connecting.error().message);
        co_return;
    }
    auto established = co_await connecting->async_wait();
    if (!established) {
        out.fail("handshake: " + established.error().reason);
        co_return;
    }
    // Built before the co_await: g++ 12 destroys temporaries of a co_await's arguments twice.
    std::shared_ptr<Runtime> updates = key_updates ? ep.runtime() : nullptr;
    const std::size_t wanted_updates = key_updates ? wanted_key_updates : 0;
    // An ordinary lambda, not a coroutine: `get_body` takes port and count by value into its own
    // frame. Only `out` is shared by reference.
    const auto exchange = [port, wanted_updates, &out](Connection c) {
        return get_body(std::move(c), port, wanted_updates, out);
    };
    co_await run_h3(*established, h3::Role::client, out, exchange, std::move(updates));
}

// Our server: answer one GET with the pattern body, then wait for the client to close.
net::awaitable<void> serve(Endpoint& ep, Outcome& out) {
    auto in = co_await ep.async_accept();
    if (!in) {
        out.fail("no incoming connection");
        co_return;
    }
    auto accepting = in->accept();
    if (!accepting) {
        out.fail("accept: " + accepting.error().reason);
        co_return;
    }
    auto established = co_await accepting->async_wait();
    if (!established) {
        out.fail("handshake: " + established.error().reason);
        co_return;
    }
    const auto exchange = [&out](Connection c) { return answer(std::move(c), out); };
    // Null, so `update_keys` is not started; in the key update case gtlsclient makes the updates.
    std::shared_ptr<Runtime> no_updates;
    co_await run_h3(*established, h3::Role::server, out, exchange, std::move(no_updates));
}

// The certificate is self-signed, so it serves as its own trust root. Both sides must offer the
// same ALPN name, "h3", for the handshake to succeed.
std::shared_ptr<const tls::CryptoConfig> x509_client(const quic::test::X509Pair& cert) {
    tls::GnutlsSettings s;
    s.raw_public_keys = false;
    s.alpn = {"h3"};
    s.trust_roots_pem = {cert.cert_pem};
    s.send_server_name = true;
    return tls::GnutlsConfig::create(Side::client, s).value();
}

// Client authentication is off because gtlsclient is started without a certificate.
std::shared_ptr<const tls::CryptoConfig> x509_server(const quic::test::X509Pair& cert) {
    tls::GnutlsSettings s;
    s.raw_public_keys = false;
    s.credential = tls::X509Credential{cert.cert_pem, cert.key_pem};
    s.alpn = {"h3"};
    s.require_client_auth = false;
    return tls::GnutlsConfig::create(Side::server, s).value();
}

// Port 0 lets the kernel choose; the server test reads the choice back from `ep.local_addr()`.
std::unique_ptr<DatagramSocket> loopback_socket(Harness& h) {
    support::udp::BindOptions b;
    b.addr = *support::udp::SocketAddr::parse("127.0.0.1:0");
    return UdpSocket::bind(h.executor(), b).value();
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class OurClientWithGtlsserver : public testing::TestWithParam<Case> {};

TEST_P(OurClientWithGtlsserver, Downloads64MiBWithMatchingDigest) {
    if (::access(server_program, X_OK) != 0)
        SKIP_OR_FAIL_ON_CI(std::string(server_program) + " is not installed (ngtcp2-server)");
    const Mode mode = GetParam().mode;
    Files files;
    files.write_body();
    const std::uint16_t port = free_udp_port();
    std::vector<std::string> args = {"-q", "--no-quic-dump", "--no-http-dump"};
    for (auto& a : loss_args(mode)) args.push_back(a);
    // The positional arguments depend on order: address, port, key, then certificate. `-d` names
    // the folder from which the request path is served.
    for (auto a : {std::string("-d"), (files.dir.path / "htdocs").string(), std::string("127.0.0.1"),
                   std::to_string(port), (files.dir.path / "key.pem").string(),
                   (files.dir.path / "cert.pem").string()})
        args.push_back(a);
    Process server(server_program, args, files.dir.path / "server.log");
    ASSERT_TRUE(server.started());
    // UDP has no connection attempt to probe with, so the server counts as ready once its port can
    // no longer be bound. If that takes over 5 s, the assertion below prints its log.
    const auto until = std::chrono::steady_clock::now() + startup_limit;
    while (!udp_port_taken(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(udp_port_taken(port)) << read_file(files.dir.path / "server.log");

    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner block destroys the endpoint and then the harness before the results are
        // checked.
        Harness h;
        auto ep = Endpoint::create({}, nullptr, loopback_socket(h), h.runtime()).value();
        ClientConfig cc;
        cc.crypto = x509_client(files.cert);
        h.run(fetch(ep, cc, port, mode == Mode::key_update, out), transfer_limit);
    }
    const double took = seconds_since(start);
    std::cout << "[ timing ] our client <- gtlsserver, " << GetParam().name << ": " << took << " s\n";
    EXPECT_EQ(out.error, "") << "server log:\n" << read_file(files.dir.path / "server.log");
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.bytes, body_size);
    EXPECT_EQ(out.sha256, body_sha256);
    // The pauses in `get_body` put both updates inside the transfer. If they could not happen, the
    // download would stall until `transfer_limit`.
    if (mode == Mode::key_update) {
        EXPECT_GE(out.key_updates, 2u);
    }
}

// Gives names such as Modes/OurClientWithGtlsserver.Downloads64MiBWithMatchingDigest/Loss5Percent,
// which can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Modes, OurClientWithGtlsserver, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

class GtlsclientWithOurServer : public testing::TestWithParam<Case> {};

TEST_P(GtlsclientWithOurServer, Downloads64MiBWithMatchingDigest) {
    if (::access(client_program, X_OK) != 0)
        SKIP_OR_FAIL_ON_CI(std::string(client_program) + " is not installed (ngtcp2-client)");
    const Mode mode = GetParam().mode;
    Files files;
    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    std::optional<int> status;
    {
        Harness h;
        auto sc = std::make_shared<ServerConfig>();
        sc->crypto = x509_server(files.cert);
        auto ep = Endpoint::create({}, sc, loopback_socket(h), h.runtime()).value();
        // The socket is bound before the client starts, so no readiness check is needed here.
        const std::uint16_t port = ep.local_addr().port;
        // `--exit-on-all-streams-close` makes the client leave after its one download, which is
        // what releases `answer` from its wait for the close.
        std::vector<std::string> args = {"-q",         "--no-quic-dump", "--no-http-dump",
                                         "--exit-on-all-streams-close", "--download",
                                         (files.dir.path / "download").string()};
        for (auto& a : loss_args(mode)) args.push_back(a);
        // The peer starts the updates here, so `out.key_updates` stays 0 and is not checked.
        if (mode == Mode::key_update) args.push_back("--key-update=100ms");
        args.push_back("127.0.0.1");
        args.push_back(std::to_string(port));
        args.push_back("https://localhost:" + std::to_string(port) + body_path);
        Process client(client_program, args, files.dir.path / "client.log");
        ASSERT_TRUE(client.started());
        // Returns once the server has seen the connection end; only then does the wait for the
        // client's exit begin.
        h.run(serve(ep, out), transfer_limit);
        status = client.wait(exit_limit);
    }
    const double took = seconds_since(start);
    std::cout << "[ timing ] gtlsclient <- our server, " << GetParam().name << ": " << took << " s\n";
    const std::string log = read_file(files.dir.path / "client.log");
    EXPECT_EQ(out.error, "") << out.stats << "\nclient log:\n" << log;
    // Has to be fatal, as the next line dereferences the status. The same holds for `out.closed`
    // below, which is set only when `answer` runs to its end.
    ASSERT_TRUE(status.has_value()) << "gtlsclient did not exit\n" << log;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
    ASSERT_TRUE(out.closed.has_value());
    // gtlsclient sends its CONNECTION_CLOSE once and exits; its own 5 % send loss drops that packet
    // about one run in twenty, and then the server's only way out is the idle time limit.
    const bool close_lost = mode == Mode::loss && out.closed->kind == ConnectionError::Kind::timed_out;
    if (!close_lost) {
        EXPECT_EQ(out.closed->kind, ConnectionError::Kind::application_closed);
        EXPECT_EQ(out.closed->code, h3_no_error);
    }
    const auto file = files.dir.path / "download" / body_file;
    ASSERT_TRUE(fs::exists(file)) << log;
    EXPECT_EQ(fs::file_size(file), body_size);
    EXPECT_EQ(sha256_file(file), body_sha256);
}

INSTANTIATE_TEST_SUITE_P(Modes, GtlsclientWithOurServer, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quic::asio::interop
