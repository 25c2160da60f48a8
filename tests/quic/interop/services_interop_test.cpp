// Endpoint services against Debian's gtlsclient on 127.0.0.1, through the driver: our server asks for
// address validation (Retry) and issues NEW_TOKEN, which gtlsclient stores with --token-file; and a
// client resuming with --session-file --tp-file offers 0-RTT, which our server refuses while the
// request still completes in 1-RTT.
//
// Debian's gtlsclient 0.12.1 writes its token file but cannot read it back ("Could not read token
// in"), even one it wrote after talking to gtlsserver, so its second connection carries no token. The
// stored token is therefore presented by our own client, which the server must then spare the Retry.
#include <gtest/gtest.h>
#include "ci_gate.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "../asio/fixture.hpp"
#include "h3/h3.hpp"
#include "peer.hpp"
#include "support/async/task.hpp"

#include <sodium.h>

namespace quic::asio::interop {
namespace {

namespace net = boost::asio;
namespace h3 = quic::test::h3;
using namespace std::chrono_literals;
using test::Harness;

constexpr const char* client_program = "/usr/bin/gtlsclient";
constexpr std::uint64_t body_size = 64 * 1024;
constexpr const char* body_path = "/65536";
constexpr const char* body_file = "65536";
constexpr std::uint64_t h3_no_error = 0x100;
constexpr auto run_limit = 60s;
constexpr auto exit_limit = 20s;

struct Attempt {
    bool validated = false;
    bool retried = false;
    std::uint64_t zero_rtt_dropped = 0;  // of the connection that was accepted
    std::uint64_t new_tokens = 0;        // NEW_TOKEN frames it sent
    std::string error;
};

struct Files {
    TempDir dir;
    quic::test::X509Pair cert = quic::test::self_signed("localhost");
    Files() {
        fs::create_directories(dir.path / "download");
    }
    fs::path path(const char* name) const { return dir.path / name; }
};

std::shared_ptr<const tls::CryptoConfig> x509_server(const quic::test::X509Pair& cert) {
    tls::GnutlsSettings s;
    s.raw_public_keys = false;
    s.credential = tls::X509Credential{cert.cert_pem, cert.key_pem};
    s.alpn = {"h3"};
    s.require_client_auth = false;
    return tls::GnutlsConfig::create(Side::server, s).value();
}

std::unique_ptr<DatagramSocket> loopback_socket(Harness& h) {
    support::udp::BindOptions b;
    b.addr = *support::udp::SocketAddr::parse("127.0.0.1:0");
    return UdpSocket::bind(h.executor(), b).value();
}

// Reads the peer's unidirectional streams (control, QPACK) so they do not block it.
net::awaitable<void> drain_uni(Connection conn) {
    for (;;) {
        auto rx = co_await conn.async_accept_uni();
        if (!rx) co_return;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            auto r = co_await rx->async_read(buf);
            if (!r || r->end) break;
        }
    }
}

// Answers the one GET of a connection with the pattern body and waits for the client to close.
net::awaitable<void> answer(Connection conn, Attempt& a) {
    auto ex = co_await net::this_coro::executor;
    support::async::TaskSet<void> side;
    h3::Connection h3c(h3::Role::server);
    auto ctrl = co_await conn.async_open_uni();
    if (!ctrl) {
        a.error = "open control stream";
        co_return;
    }
    const auto preface = h3c.control_stream_preface();
    co_await ctrl->async_write_all(preface);
    side.spawn(ex, drain_uni(conn));
    auto bi = co_await conn.async_accept_bi();
    if (!bi) {
        a.error = "accept request stream: " + bi.error().reason;
    } else {
        auto& [tx, rx] = *bi;
        h3::RequestReader request;
        std::vector<std::uint8_t> buf(4096);
        bool ok = true;
        for (;;) {
            auto r = co_await rx.async_read(buf);
            if (!r) {
                a.error = "read request: " + r.error().message();
                ok = false;
                break;
            }
            if (r->end) break;
            if (!request.feed(std::span(buf.data(), r->bytes))) {
                a.error = "malformed request";
                ok = false;
                break;
            }
        }
        if (ok && request.finish()) {
            auto writer = h3::pattern_response(request.request(), 16 * 1024);
            while (!writer.done()) {
                auto chunk = writer.next();
                if (!co_await tx.async_write_all(chunk)) break;
            }
            (void)tx.finish();
        }
        (void)co_await conn.async_closed();
    }
    a.zero_rtt_dropped = conn.stats().zero_rtt_dropped;
    a.new_tokens = conn.stats().frame_tx.new_token;
    co_await side.shutdown();
}

// Serves `connections` connections one after the other. With `validate`, an attempt whose address is
// not validated gets a Retry.
net::awaitable<void> serve(Endpoint& ep, int connections, bool validate, std::vector<Attempt>& attempts) {
    int served = 0;
    while (served < connections) {
        auto in = co_await ep.async_accept();
        if (!in) co_return;
        attempts.push_back({in->remote_address_validated(), false, 0, 0, {}});
        Incoming attempt = std::move(*in);
        if (validate && !attempt.remote_address_validated()) {
            auto r = attempt.retry();
            if (r) {
                attempts.back().retried = true;
                continue;
            }
            attempt = std::move(r.error());
        }
        auto accepting = attempt.accept();
        if (!accepting) {
            attempts.back().error = "accept: " + accepting.error().reason;
            co_return;
        }
        auto established = co_await accepting->async_wait();
        if (!established) {
            attempts.back().error = "handshake: " + established.error().reason;
            co_return;
        }
        co_await answer(*established, attempts.back());
        ++served;
    }
}

struct ClientRun {
    std::optional<int> status;
    std::string log;
};

// gtlsclient runs one after the other on a thread of their own, each fetching the body once.
std::vector<ClientRun> run_clients(const Files& f, std::uint16_t port, const std::vector<std::string>& extra,
                                   int runs) {
    std::vector<ClientRun> out;
    for (int i = 0; i < runs; ++i) {
        // Not quiet: the log tells whether 0-RTT was offered and what became of it.
        std::vector<std::string> args = {"--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                                         "--download", f.path("download").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("127.0.0.1");
        args.push_back(std::to_string(port));
        args.push_back("https://localhost:" + std::to_string(port) + body_path);
        const auto log = f.dir.path / ("client" + std::to_string(i) + ".log");
        ClientRun r;
        {
            Process client(client_program, args, log);
            r.status = client.wait(exit_limit);
        }
        r.log = read_file(log);
        out.push_back(std::move(r));
    }
    return out;
}

// The token of gtlsclient's token file (PEM "QUIC TOKEN"); empty when there is none.
std::vector<std::uint8_t> read_token_file(const fs::path& p) {
    const std::string text = read_file(p);
    const std::string begin = "-----BEGIN QUIC TOKEN-----", end = "-----END QUIC TOKEN-----";
    const auto b = text.find(begin), e = text.find(end);
    if (b == std::string::npos || e == std::string::npos || e < b) return {};
    const std::string body = text.substr(b + begin.size(), e - b - begin.size());
    std::vector<std::uint8_t> out(body.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), body.data(), body.size(), "\r\n", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(len);
    return out;
}

// Accepts the first attempt with a validated address; others get a Retry.
net::awaitable<void> accept_validated(Endpoint& ep, std::vector<Attempt>& attempts) {
    for (;;) {
        auto in = co_await ep.async_accept();
        if (!in) co_return;
        attempts.push_back({in->remote_address_validated(), false, 0, 0, {}});
        Incoming attempt = std::move(*in);
        if (!attempt.remote_address_validated()) {
            attempts.back().retried = attempt.retry().has_value();
            continue;
        }
        auto accepting = attempt.accept();
        if (!accepting) {
            attempts.back().error = "accept: " + accepting.error().reason;
            co_return;
        }
        auto established = co_await accepting->async_wait();
        if (!established) attempts.back().error = "handshake: " + established.error().reason;
        co_return;
    }
}

// Our client dials our server once; its token store is already filled.
net::awaitable<void> dial_once(Endpoint& server, Endpoint& client, ClientConfig cc, std::vector<Attempt>& attempts,
                               std::string& error) {
    auto ex = co_await net::this_coro::executor;
    support::async::TaskSet<void> side;
    side.spawn(ex, accept_validated(server, attempts));
    auto connecting = client.connect(cc, server.local_addr(), "localhost");
    if (!connecting) {
        error = connecting.error().message;
        co_return;
    }
    auto established = co_await connecting->async_wait();
    if (!established) error = "handshake: " + established.error().reason;
    (void)co_await side.join_next();
    if (established) established->close(0, "");
}

struct ServicesInterop : testing::Test {
    void SetUp() override {
        if (::access(client_program, X_OK) != 0)
            SKIP_OR_FAIL_ON_CI(std::string(client_program) + " is not installed (ngtcp2-client)");
    }

    // Runs our server for `runs` gtlsclient runs with the extra arguments.
    std::vector<Attempt> exchange(const std::vector<std::string>& extra, int runs, bool validate) {
        std::vector<Attempt> attempts;
        Harness h;
        auto sc = std::make_shared<ServerConfig>();
        sc->crypto = x509_server(files.cert);
        sc->token_key = quic::test::token_key(3);
        auto ep = Endpoint::create({}, sc, loopback_socket(h), h.runtime()).value();
        const std::uint16_t port = ep.local_addr().port;
        std::thread clients([&] { runs_ = run_clients(files, port, extra, runs); });
        h.run(serve(ep, runs, validate, attempts), run_limit);
        clients.join();
        for (const auto& r : runs_) {
            EXPECT_TRUE(r.status && WIFEXITED(*r.status) && WEXITSTATUS(*r.status) == 0) << r.log;
        }
        const auto file = files.path("download") / body_file;
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) == body_size);
        for (const auto& a : attempts) EXPECT_EQ(a.error, "");
        return attempts;
    }

    Files files;
    std::vector<ClientRun> runs_;
};

TEST_F(ServicesInterop, TokenStoredByGtlsclientSparesTheRetry) {
    const auto token_path = files.path("token");
    const auto attempts = exchange({"--token-file=" + token_path.string()}, 1, true);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_FALSE(attempts[0].validated);
    EXPECT_TRUE(attempts[0].retried) << "a Retry for the unvalidated address";
    EXPECT_TRUE(attempts[1].validated) << "gtlsclient came back with the Retry token";
    EXPECT_FALSE(attempts[1].retried);
    EXPECT_EQ(attempts[1].new_tokens, 1u);
    const auto token = read_token_file(token_path);
    ASSERT_FALSE(token.empty()) << "gtlsclient stored our NEW_TOKEN\n" << read_file(token_path);

    // The next connection from 127.0.0.1 presents it: validated at once, no Retry. A new server
    // endpoint with the same token key stands in for the same server.
    std::vector<Attempt> next;
    std::string error;
    {
        Harness h;
        auto sc = std::make_shared<ServerConfig>();
        sc->crypto = x509_server(files.cert);
        sc->token_key = quic::test::token_key(3);
        auto server = Endpoint::create({}, sc, loopback_socket(h), h.runtime()).value();
        auto client = Endpoint::create({}, nullptr, loopback_socket(h), h.runtime()).value();
        tls::GnutlsSettings cs;
        cs.raw_public_keys = false;
        cs.alpn = {"h3"};
        cs.trust_roots_pem = {files.cert.cert_pem};
        cs.send_server_name = true;
        ClientConfig cc;
        cc.crypto = tls::GnutlsConfig::create(Side::client, cs).value();
        cc.token_store = std::make_shared<conn::TokenStore>();
        cc.token_store->insert("localhost", token);
        h.run(dial_once(server, client, cc, next, error), run_limit);
    }
    EXPECT_EQ(error, "");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(next[0].validated);
    EXPECT_FALSE(next[0].retried);
    EXPECT_EQ(next[0].error, "");
}

TEST_F(ServicesInterop, ResumedClientsZeroRttIsRefusedAndCompletesIn1Rtt) {
    const auto session = files.path("session").string();
    const auto tp = files.path("tp").string();
    const auto attempts = exchange({"--session-file=" + session, "--tp-file=" + tp}, 2, false);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].zero_rtt_dropped, 0u) << "nothing to resume the first time";
    EXPECT_GT(attempts[1].zero_rtt_dropped, 0u) << "the resumed client offered 0-RTT\n" << runs_[1].log;
    EXPECT_NE(runs_[1].log.find("type=0RTT"), std::string::npos);
    EXPECT_NE(runs_[1].log.find("Early data was rejected by server"), std::string::npos) << runs_[1].log;
    EXPECT_EQ(runs_[0].log.find("type=0RTT"), std::string::npos);
}

}  // namespace
}  // namespace quic::asio::interop
