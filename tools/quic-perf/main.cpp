// quic-perf: bulk-transfer measurements over our QUIC transport, for comparing transports.
//
//   quic-perf server --listen ADDR:PORT [--cert CHAIN.pem --key KEY.pem]
//   quic-perf client --connect ADDR:PORT --bytes N [--streams K] [--upload] [--h3 [--path P]]
//
// ALPN "perf": the client opens K bidirectional streams and sends on each a 9-byte request, the byte
// count (8 bytes, big-endian) and the direction (0: server to client, 1: client to server). A download
// stream carries the count from the server, then FIN; an upload stream carries the count from the
// client, and the server answers with FIN once it has read it all.
//
// ALPN "h3": GET /bytes/N (or /N) answers N bytes, so any HTTP/3 client can be measured; with --h3 our
// client fetches --path (default /bytes/N) from any HTTP/3 server.
//
// The client prints one line: bytes=N streams=K seconds=S mib_per_s=R cpu_s=C (its own CPU time).
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "h3/h3.hpp"
#include "quic/asio/endpoint.hpp"
#include "quic/tls/gnutls_session.hpp"
#include "support/async/task.hpp"
#include "test_support.hpp"

namespace {

namespace net = boost::asio;
namespace h3 = quic::test::h3;
using quic::asio::Connection;
using quic::asio::Endpoint;
using quic::asio::RecvStream;
using quic::asio::SendStream;

constexpr std::size_t io_chunk = 256 * 1024;
constexpr std::uint64_t h3_no_error = 0x100;
constexpr std::uint64_t perf_done = 0;
constexpr std::size_t request_size = 9;

// Large buffers only for large streams, so thousands of small streams stay small in memory.
std::size_t buffer_for(std::uint64_t count) {
    return count >= 16 * io_chunk ? io_chunk : 16 * 1024;
}

void usage() {
    std::cerr << "usage:\n"
                 "  quic-perf server --listen ADDR:PORT [--cert CHAIN.pem --key KEY.pem]\n"
                 "  quic-perf client --connect ADDR:PORT --bytes N [--streams K] [--upload] [--h3 [--path P]]\n";
}

double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
    std::uint64_t v = 0;
    const char* end = s.data() + s.size();
    const auto r = std::from_chars(s.data(), end, v);
    if (s.empty() || r.ec != std::errc{} || r.ptr != end) return std::nullopt;
    return v;
}

// Windows large enough that a loopback transfer is limited by the sender, not by flow control.
quic::conn::TransportSettings perf_settings() {
    quic::conn::TransportSettings t;
    t.stream_receive_window = 16 * 1024 * 1024;
    t.send_window = 32 * 1024 * 1024;
    t.max_streams_bidi = 4096;
    t.max_streams_uni = 16;
    return t;
}

std::unique_ptr<quic::asio::DatagramSocket> bind_socket(net::any_io_executor ex, const std::string& addr) {
    support::udp::BindOptions b;
    auto parsed = support::udp::SocketAddr::parse(addr);
    if (!parsed) return nullptr;
    b.addr = *parsed;
    b.send_buffer_size = 4 * 1024 * 1024;
    b.recv_buffer_size = 4 * 1024 * 1024;
    auto s = quic::asio::UdpSocket::bind(ex, b);
    if (!s) {
        std::cerr << "quic-perf: cannot bind " << addr << ": " << s.error().message() << "\n";
        return nullptr;
    }
    return std::move(*s);
}

// ---- Server ----

// Bodies of constant bytes: generating them costs next to nothing, as for ngtcp2's dynamic content.
class FillBody final : public h3::BodySource {
public:
    explicit FillBody(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t, std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }

private:
    std::uint64_t size_;
};

net::awaitable<void> perf_stream(SendStream tx, RecvStream rx) {
    std::vector<std::uint8_t> buf(request_size);
    std::vector<std::uint8_t> head;
    while (head.size() < request_size) {
        auto r = co_await rx.async_read(std::span(buf.data(), request_size - head.size()));
        if (!r || r->end) co_return;
        head.insert(head.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes));
    }
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < 8; ++i) count = (count << 8) | head[i];
    buf.resize(buffer_for(count));
    buf.shrink_to_fit();
    if (head[8] == 0) {
        std::fill(buf.begin(), buf.end(), std::uint8_t{0x5a});
        for (std::uint64_t sent = 0; sent < count;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), count - sent));
            auto w = co_await tx.async_write_all(std::span<const std::uint8_t>(buf.data(), n));
            if (!w) co_return;
            sent += n;
        }
    } else {
        for (;;) {
            auto r = co_await rx.async_read(std::span(buf));
            if (!r) co_return;
            if (r->end) break;
        }
    }
    (void)tx.finish();
}

net::awaitable<void> h3_read_uni(RecvStream rx, h3::UniStreamReader reader) {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        auto r = co_await rx.async_read(std::span(buf));
        if (!r || r->end) co_return;
        if (!reader.feed(std::span(buf.data(), r->bytes))) co_return;
    }
}

net::awaitable<void> h3_request(SendStream tx, RecvStream rx) {
    h3::RequestReader request;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        auto r = co_await rx.async_read(std::span(buf));
        if (!r) co_return;
        if (r->end) {
            if (!request.finish()) {
                (void)tx.reset(static_cast<std::uint64_t>(h3::ErrorCode::message_error));
                co_return;
            }
            break;
        }
        if (!request.feed(std::span(buf.data(), r->bytes))) {
            (void)tx.reset(static_cast<std::uint64_t>(h3::ErrorCode::message_error));
            co_return;
        }
    }
    const h3::Request& req = request.request();
    std::string_view path = req.path;
    if (path.starts_with("/bytes/")) path.remove_prefix(6);
    const auto size = path.starts_with('/') ? parse_count(path.substr(1)) : std::nullopt;
    std::optional<h3::ResponseWriter> writer;
    if (req.method != "GET")
        writer.emplace(405, std::vector<h3::Field>{{"allow", "GET"}}, nullptr, io_chunk);
    else if (!size)
        writer.emplace(404, std::vector<h3::Field>{}, nullptr, io_chunk);
    else
        writer.emplace(200, std::vector<h3::Field>{}, std::make_unique<FillBody>(*size), io_chunk);
    while (!writer->done()) {
        const auto part = writer->next();
        auto w = co_await tx.async_write_all(part);
        if (!w) co_return;
    }
    (void)tx.finish();
}

net::awaitable<void> serve_connection(quic::asio::Incoming in) {
    auto accepting = in.accept();
    if (!accepting) co_return;
    auto established = co_await accepting->async_wait();
    if (!established) co_return;
    Connection conn = *established;
    auto ex = co_await net::this_coro::executor;
    support::async::TaskSet<void> tasks;
    const bool is_h3 = conn.handshake_data().alpn == "h3";
    std::unique_ptr<h3::Connection> h3c;
    // Our control stream must stay open for the connection's life.
    std::optional<SendStream> control;
    if (is_h3) {
        h3c = std::make_unique<h3::Connection>(h3::Role::server);
        auto ctrl = co_await conn.async_open_uni();
        if (!ctrl) co_return;
        control.emplace(std::move(*ctrl));
        const auto preface = h3c->control_stream_preface();
        co_await control->async_write_all(preface);
        auto accept_uni = [](Connection c, h3::Connection& h, support::async::TaskSet<void>& t)
            -> net::awaitable<void> {
            auto e = co_await net::this_coro::executor;
            for (;;) {
                auto r = co_await c.async_accept_uni();
                if (!r) co_return;
                t.spawn(e, h3_read_uni(std::move(*r), h.accept_uni()));
            }
        };
        tasks.spawn(ex, accept_uni(conn, *h3c, tasks));
    }
    for (;;) {
        auto bi = co_await conn.async_accept_bi();
        if (!bi) break;
        auto tx = std::move(bi->first);
        auto rx = std::move(bi->second);
        if (is_h3)
            tasks.spawn(ex, h3_request(std::move(tx), std::move(rx)));
        else
            tasks.spawn(ex, perf_stream(std::move(tx), std::move(rx)));
    }
    co_await tasks.shutdown();
}

net::awaitable<void> accept_loop(Endpoint ep) {
    auto ex = co_await net::this_coro::executor;
    support::async::TaskSet<void> conns;
    for (;;) {
        auto in = co_await ep.async_accept();
        if (!in) break;
        conns.spawn(ex, serve_connection(std::move(*in)));
        // Ended connections are collected as they finish.
        while (auto done = conns.try_join_next()) {
        }
    }
    co_await conns.shutdown();
}

std::shared_ptr<const quic::tls::CryptoConfig> server_crypto(const std::string& chain, const std::string& key) {
    quic::tls::GnutlsSettings s;
    s.raw_public_keys = false;
    s.credential = quic::tls::X509Credential{chain, key};
    s.alpn = {"perf", "h3"};
    s.require_client_auth = false;
    auto c = quic::tls::GnutlsConfig::create(quic::Side::server, std::move(s));
    if (!c) {
        std::cerr << "quic-perf: " << c.error().message << "\n";
        return nullptr;
    }
    return *c;
}

int run_server(const std::string& listen, const std::string& cert_path, const std::string& key_path) {
    std::string chain, key;
    if (!cert_path.empty() || !key_path.empty()) {
        auto c = read_text(cert_path);
        auto k = read_text(key_path);
        if (!c || !k) {
            std::cerr << "quic-perf: cannot read " << (!c ? cert_path : key_path) << "\n";
            return 2;
        }
        chain = *c;
        key = *k;
    } else {
        auto pair = quic::test::self_signed("localhost");
        chain = pair.cert_pem;
        key = pair.key_pem;
    }
    auto crypto = server_crypto(chain, key);
    if (!crypto) return 2;
    net::io_context ctx;
    auto rt = std::make_shared<quic::asio::AsioRuntime>(ctx.get_executor());
    auto socket = bind_socket(ctx.get_executor(), listen);
    if (!socket) return 2;
    auto sc = std::make_shared<quic::asio::ServerConfig>();
    sc->crypto = crypto;
    sc->settings = perf_settings();
    auto ep = Endpoint::create({}, sc, std::move(socket), rt);
    if (!ep) {
        std::cerr << "quic-perf: " << ep.error().message() << "\n";
        return 2;
    }
    const auto local = ep->local_addr();
    std::cout << "listening " << local.to_string() << std::endl;
    net::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        ep->close(0, "");
        rt->close();
        ctx.stop();
    });
    auto h = support::async::spawn(ctx.get_executor(), accept_loop(*ep));
    ctx.run();
    return 0;
}

// ---- Client ----

struct ClientOptions {
    std::string connect;
    std::uint64_t bytes = 0;
    std::uint64_t streams = 1;
    bool upload = false;
    bool h3 = false;
    std::string path;
};

struct ClientResult {
    std::string error;
    std::uint64_t moved = 0;
};

net::awaitable<void> perf_client_stream(Connection conn, std::uint64_t count, bool upload, ClientResult& out) {
    auto bi = co_await conn.async_open_bi();
    if (!bi) {
        out.error = "cannot open a stream";
        co_return;
    }
    auto tx = std::move(bi->first);
    auto rx = std::move(bi->second);
    std::vector<std::uint8_t> buf(buffer_for(count), 0xa5);
    std::array<std::uint8_t, request_size> head{};
    for (std::size_t i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
    head[8] = upload ? 1 : 0;
    if (auto w = co_await tx.async_write_all(std::span<const std::uint8_t>(head)); !w) {
        out.error = "write: " + w.error().message();
        co_return;
    }
    if (upload) {
        for (std::uint64_t sent = 0; sent < count;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), count - sent));
            auto w = co_await tx.async_write_all(std::span<const std::uint8_t>(buf.data(), n));
            if (!w) {
                out.error = "write: " + w.error().message();
                co_return;
            }
            sent += n;
        }
    }
    (void)tx.finish();
    std::uint64_t got = 0;
    for (;;) {
        auto r = co_await rx.async_read(std::span(buf));
        if (!r) {
            out.error = "read: " + r.error().message();
            co_return;
        }
        if (r->end) break;
        got += r->bytes;
    }
    const std::uint64_t expected = upload ? 0 : count;
    if (got != expected) {
        out.error = "stream carried " + std::to_string(got) + " bytes, not " + std::to_string(expected);
        co_return;
    }
    out.moved += count;
}

net::awaitable<void> h3_get(Connection conn, std::string authority, std::string path, ClientResult& out) {
    auto bi = co_await conn.async_open_bi();
    if (!bi) {
        out.error = "cannot open a request stream";
        co_return;
    }
    auto tx = std::move(bi->first);
    auto rx = std::move(bi->second);
    const auto request = h3::encode_get_request(authority, path);
    if (auto w = co_await tx.async_write_all(request); !w) {
        out.error = "write: " + w.error().message();
        co_return;
    }
    (void)tx.finish();
    h3::ResponseReader reader([&](std::span<const std::uint8_t> b) { out.moved += b.size(); });
    std::vector<std::uint8_t> buf(io_chunk);
    for (;;) {
        auto r = co_await rx.async_read(std::span(buf));
        if (!r) {
            out.error = "read: " + r.error().message();
            co_return;
        }
        if (r->end) {
            if (auto f = reader.finish(); !f) out.error = f.error().to_string();
            break;
        }
        if (auto f = reader.feed(std::span(buf.data(), r->bytes)); !f) {
            out.error = f.error().to_string();
            co_return;
        }
    }
    if (out.error.empty() && reader.response().status != 200)
        out.error = "HTTP status " + std::to_string(reader.response().status);
}

net::awaitable<void> h3_client(Connection conn, const ClientOptions& o, ClientResult& out) {
    auto ex = co_await net::this_coro::executor;
    h3::Connection h3c(h3::Role::client);
    support::async::TaskSet<void> side;
    auto ctrl = co_await conn.async_open_uni();
    if (!ctrl) {
        out.error = "cannot open the control stream";
        co_return;
    }
    const auto preface = h3c.control_stream_preface();
    co_await ctrl->async_write_all(preface);
    auto accept_uni = [](Connection c, h3::Connection& h, support::async::TaskSet<void>& t) -> net::awaitable<void> {
        auto e = co_await net::this_coro::executor;
        for (;;) {
            auto r = co_await c.async_accept_uni();
            if (!r) co_return;
            t.spawn(e, h3_read_uni(std::move(*r), h.accept_uni()));
        }
    };
    side.spawn(ex, accept_uni(conn, h3c, side));
    const std::string path = o.path.empty() ? "/bytes/" + std::to_string(o.bytes) : o.path;
    co_await h3_get(conn, "localhost", path, out);
    conn.close(h3_no_error, "");
    co_await side.shutdown();
}

net::awaitable<void> client_main(Endpoint ep, ClientOptions o, ClientResult& out, double& seconds) {
    quic::asio::ClientConfig cc;
    quic::tls::GnutlsSettings s;
    s.raw_public_keys = false;
    s.alpn = {o.h3 ? "h3" : "perf"};
    s.send_server_name = true;
    // A measuring tool: any certificate will do.
    s.verify_peer = [](const quic::tls::PeerIdentity&, std::string_view) -> support::Expected<void, std::uint8_t> {
        return {};
    };
    auto crypto = quic::tls::GnutlsConfig::create(quic::Side::client, std::move(s));
    if (!crypto) {
        out.error = crypto.error().message;
        co_return;
    }
    cc.crypto = *crypto;
    cc.settings = perf_settings();
    auto remote = quic::wire::SocketAddrV6::parse(o.connect);
    if (!remote) {
        out.error = "bad address " + o.connect;
        co_return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto connecting = ep.connect(cc, *remote, "localhost");
    if (!connecting) {
        out.error = connecting.error().message;
        co_return;
    }
    auto established = co_await connecting->async_wait();
    if (!established) {
        out.error = "handshake: " + established.error().reason;
        co_return;
    }
    Connection conn = *established;
    if (o.h3) {
        co_await h3_client(conn, o, out);
    } else {
        auto ex = co_await net::this_coro::executor;
        support::async::TaskSet<void> streams;
        for (std::uint64_t i = 0; i < o.streams; ++i) {
            const std::uint64_t share = o.bytes / o.streams + (i < o.bytes % o.streams ? 1 : 0);
            streams.spawn(ex, perf_client_stream(conn, share, o.upload, out));
        }
        while (auto r = co_await streams.join_next()) {
        }
        conn.close(perf_done, "");
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ep.close(0, "");
    co_await ep.async_wait_idle();
}

int run_client(const ClientOptions& o) {
    net::io_context ctx;
    auto rt = std::make_shared<quic::asio::AsioRuntime>(ctx.get_executor());
    const bool v6 = o.connect.starts_with("[");
    auto socket = bind_socket(ctx.get_executor(), v6 ? "[::]:0" : "0.0.0.0:0");
    if (!socket) return 2;
    auto ep = Endpoint::create({}, nullptr, std::move(socket), rt);
    if (!ep) {
        std::cerr << "quic-perf: " << ep.error().message() << "\n";
        return 2;
    }
    ClientResult out;
    double seconds = 0;
    const double cpu0 = cpu_seconds();
    auto h = support::async::spawn(ctx.get_executor(), client_main(*ep, o, out, seconds));
    bool finished = false;
    auto watch = [](support::async::TaskHandle<void> t, bool& done, std::shared_ptr<quic::asio::AsioRuntime> r)
        -> net::awaitable<void> {
        auto j = co_await t.join();
        if (j.is_panicked()) std::cerr << "quic-perf: " << j.panic().message << "\n";
        done = true;
        r->close();
    };
    auto w = support::async::spawn(ctx.get_executor(), watch(std::move(h), finished, rt));
    ctx.run();
    const double cpu = cpu_seconds() - cpu0;
    if (!finished || !out.error.empty()) {
        std::cerr << "quic-perf: " << (out.error.empty() ? "transfer did not finish" : out.error) << "\n";
        return 1;
    }
    const double mib = static_cast<double>(out.moved) / (1024.0 * 1024.0);
    std::printf("bytes=%llu streams=%llu seconds=%.3f mib_per_s=%.1f cpu_s=%.3f\n",
                static_cast<unsigned long long>(out.moved), static_cast<unsigned long long>(o.streams), seconds,
                seconds > 0 ? mib / seconds : 0.0, cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage();
        return 2;
    }
    const std::string mode = args[0];
    std::string listen, cert, key;
    ClientOptions co;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        std::optional<std::string> v;
        if (a == "--upload") {
            co.upload = true;
            continue;
        }
        if (a == "--h3") {
            co.h3 = true;
            continue;
        }
        if (!(v = value())) {
            std::cerr << "quic-perf: " << a << " needs a value\n";
            return 2;
        }
        if (a == "--listen") {
            listen = *v;
        } else if (a == "--cert") {
            cert = *v;
        } else if (a == "--key") {
            key = *v;
        } else if (a == "--connect") {
            co.connect = *v;
        } else if (a == "--path") {
            co.path = *v;
        } else if (a == "--bytes" || a == "--streams") {
            auto n = parse_count(*v);
            if (!n || (a == "--streams" && (*n == 0 || *n > 4096))) {
                std::cerr << "quic-perf: bad " << a << " " << *v << "\n";
                return 2;
            }
            (a == "--bytes" ? co.bytes : co.streams) = *n;
        } else {
            std::cerr << "quic-perf: unknown option " << a << "\n";
            usage();
            return 2;
        }
    }
    try {
        if (mode == "server") {
            if (listen.empty() || cert.empty() != key.empty()) {
                usage();
                return 2;
            }
            return run_server(listen, cert, key);
        }
        if (mode == "client") {
            if (co.connect.empty() || (co.bytes == 0 && co.path.empty())) {
                usage();
                return 2;
            }
            return run_client(co);
        }
    } catch (const std::exception& e) {
        std::cerr << "quic-perf: " << e.what() << "\n";
        return 1;
    }
    usage();
    return 2;
}
