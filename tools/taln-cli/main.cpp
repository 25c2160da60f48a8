// taln-cli: an endpoint on the command line.
//
//   taln-cli id --key FILE
//       the endpoint id of a secret key file (64 hex digits) in every text form; a missing FILE is
//       created first with a new key (owner-only)
//   taln-cli listen [--key FILE] [--bind ADDR] --alpn A [--alpn B ...]
//       an echo handler per ALPN; prints "READY <id> <addr>", then "BOUND <addr>" for every address it
//       is bound to (IPv4 and IPv6 sockets have ports of their own); closes orderly on SIGTERM or SIGINT
//   taln-cli connect --id ID [--addr ADDR ...] --alpn A [--send TEXT] [--bind ADDR]
//       dials the endpoint by its id, with the socket addresses or relay URLs given, sends TEXT (or
//       standard input), prints "CONNECTED remote=<id> alpn=<a>" and then the reply; on failure the
//       error with its causes, and exit code 1
//
// Relays, port mapping and address lookup are off, so nothing leaves the machine; `--relay URL` (any
// number, with listen and connect) or TALN_RELAY_URLS (comma-separated relay URLs, which wins) switches
// relays on with those servers. Logs go to standard error (SPDLOG_LEVEL).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/codec/codec.hpp"
#include "support/log/log.hpp"
#include "taln/endpoint/connection.hpp"
#include "taln/endpoint/endpoint.hpp"
#include "taln/protocol/protocol.hpp"
#include "taln/socket/socket.hpp"


// g++ 12 sees Asio's coroutine frames (aligned_new, then the frame's own delete) as a mismatched
// new/delete pair; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace net = boost::asio;
using taln::endpoint::Builder;
using taln::endpoint::Connection;
using taln::endpoint::Endpoint;

constexpr std::size_t kChunk = 64 * 1024;

struct Args {
    std::vector<std::string> relays;
    std::string command;
    std::optional<std::string> key, bind, id, send;
    std::vector<std::string> addrs, alpns;
};

int usage() {
    std::cerr << "usage: taln-cli id --key FILE\n"
                 "       taln-cli listen [--key FILE] [--bind ADDR] --alpn A [--alpn B ...]\n"
                 "       taln-cli connect --id ID [--addr ADDR ...] --alpn A [--send TEXT] [--bind ADDR]\n";
    return 2;
}

std::optional<Args> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Args a;
    a.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (flag == "--key") a.key = value;
        else if (flag == "--bind") a.bind = value;
        else if (flag == "--id") a.id = value;
        else if (flag == "--addr") a.addrs.push_back(value);
        else if (flag == "--send") a.send = value;
        else if (flag == "--alpn") a.alpns.push_back(value);
        else if (flag == "--relay") a.relays.push_back(value);
        else return std::nullopt;
    }
    return a;
}

support::Expected<taln_base::SecretKey, std::string> read_key(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text)) return support::unexpected("cannot read key file " + path);
    std::array<std::uint8_t, 32> seed{};
    if (text.size() != 64 || !support::codec::hex_decode_to(text, seed))
        return support::unexpected("key file " + path + " does not hold 64 hex digits");
    return taln_base::SecretKey::from_bytes(seed);
}

// A new key in a new file at `path`: created owner-only, never over an existing file or through a link.
support::Expected<taln_base::SecretKey, std::string> create_key(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return support::unexpected("cannot create key file " + path + ": " + std::strerror(errno));
    const auto key = taln_base::SecretKey::generate();
    auto seed = key.to_bytes();
    std::array<char, 65> text{};
    support::codec::hex_encode_to(seed, text.data());
    text[64] = '\n';
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    explicit_bzero(seed.data(), seed.size());
    explicit_bzero(text.data(), text.size());
    if (!ok) {
        ::unlink(path.c_str());
        return support::unexpected("cannot write key file " + path + ": " + std::strerror(err));
    }
    return key;
}

// Nothing leaves the machine: no relays (unless --relay or TALN_RELAY_URLS names some), no port mapping, no
// address lookup.
Builder local_builder(const Args& a, std::optional<taln_base::SecretKey> key) {
    auto b = Builder::empty().preset(taln::endpoint::Minimal{}).port_mapping(false);
    if (key) b = std::move(b).secret_key(*key);
    std::vector<taln_relay::RelayConfig> relays;
    for (const auto& text : a.relays) {
        if (auto url = taln_base::RelayUrl::from_str(text)) relays.push_back({*url, std::nullopt, std::nullopt});
        else std::cerr << "Warning: ignoring relay " << text << ": not a relay URL\n";
    }
    if (!relays.empty()) b = std::move(b).relay_mode(taln::endpoint::RelayChoice::custom_map(taln_relay::RelayMap(std::move(relays))));
    if (auto env = taln::endpoint::relays::from_env()) {
        b = std::move(b).relay_mode(taln::endpoint::RelayChoice::custom_map(std::move(*env)));
    }
    if (a.bind) {
        auto addr = taln_base::SocketAddr::parse(*a.bind);
        if (addr) b = std::move(b).bind_addr(*addr);
    }
    return b;
}

// Echoes every bidirectional stream back to its sender, chunk by chunk.
class Echo final : public taln::protocol::ProtocolHandler {
public:
    std::string debug_string() const override { return "Echo"; }

    net::awaitable<support::Expected<void, support::Error>> accept(Connection conn) override {
        for (;;) {
            auto stream = co_await conn.inner().async_accept_bi();
            if (!stream) co_return support::Expected<void, support::Error>{};  // the peer closed
            auto ex = co_await net::this_coro::executor;
            support::async::spawn(ex, echo(std::move(stream->first), std::move(stream->second))).detach();
        }
    }

private:
    static net::awaitable<void> echo(quic::asio::SendStream tx, quic::asio::RecvStream rx) {
        std::vector<std::uint8_t> buf(kChunk);
        for (;;) {
            auto r = co_await rx.async_read(std::span(buf));
            if (!r) co_return;
            if (r->bytes > 0 && !co_await tx.async_write_all(std::span(buf.data(), r->bytes))) co_return;
            if (r->end) break;
        }
        (void)tx.finish();
        (void)co_await tx.async_stopped();
    }
};

net::awaitable<int> run_listen(Args a, std::optional<taln_base::SecretKey> key) {
    auto ex = co_await net::this_coro::executor;
    // Installed before READY, so a signal right after it is ours to handle.
    net::signal_set signals(ex, SIGTERM, SIGINT);
    auto bound = co_await local_builder(a, key).bind(ex);
    if (!bound) {
        std::cerr << "Error: " << bound.error().chain_string() << "\n";
        co_return 1;
    }
    Endpoint ep = *bound;
    taln::protocol::RouterBuilder rb(ep);
    for (const auto& alpn : a.alpns) rb = std::move(rb).accept(alpn, std::make_shared<Echo>());
    auto router = std::move(rb).spawn();
    std::cout << "READY " << ep.id().to_string() << " " << ep.bound_addr().to_string() << "\n";
    // Each IP socket, IPv4 first: without --bind, IPv4 and IPv6 listen on ports of their own.
    if (const auto& socket = ep.socket()) {
        for (const auto& local : socket->local_addrs_watch.get()) {
            if (const auto* ip = local.ip()) std::cout << "BOUND " << ip->to_string() << "\n";
        }
    }
    std::cout << std::flush;

    auto r = co_await support::async::select_biased(
        support::async::on_await(signals.async_wait(net::use_awaitable)), router.token().on_cancelled());
    (void)r;
    co_await router.shutdown();
    co_return 0;
}

// What the client sends: a text given up front, or standard input as it comes.
struct Source {
    std::optional<std::string> text;  // none: stream standard input
};

net::awaitable<void> write_source(quic::asio::SendStream tx, Source source) {
    if (source.text) {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(source.text->data()), source.text->size());
        if (!bytes.empty() && !co_await tx.async_write_all(bytes)) co_return;
    } else {
        auto ex = co_await net::this_coro::executor;
        net::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
        std::vector<std::uint8_t> buf(kChunk);
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n =
                co_await in.async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
            if (n > 0 && !co_await tx.async_write_all(std::span(buf.data(), n))) co_return;
            if (ec) break;  // end of input
        }
    }
    (void)tx.finish();
    (void)co_await tx.async_stopped();
}

net::awaitable<int> echo_exchange(Connection& conn, Source source) {
    auto stream = co_await conn.inner().async_open_bi();
    if (!stream) {
        std::cerr << "Error: " << taln::endpoint::connection_error(stream.error()).chain_string() << "\n";
        co_return 1;
    }
    auto ex = co_await net::this_coro::executor;
    auto writer = support::async::spawn(ex, write_source(std::move(stream->first), std::move(source)));
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
        auto r = co_await stream->second.async_read(std::span(buf));
        if (!r) {
            std::cerr << "Error: reading the reply failed\n";
            co_return 1;
        }
        if (r->bytes > 0 && std::fwrite(buf.data(), 1, r->bytes, stdout) != r->bytes) co_return 1;
        if (r->end) break;
    }
    std::fflush(stdout);
    (void)co_await writer.join();
    co_return 0;
}

net::awaitable<int> run_connect(Args a) {
    if (!a.id || a.alpns.size() != 1) co_return usage();
    auto remote_id = taln_base::PublicKey::from_str(*a.id);
    if (!remote_id) {
        std::cerr << "Error: " << remote_id.error().chain_string() << "\n";
        co_return 1;
    }
    taln_base::EndpointAddr remote(*remote_id);
    bool v6 = false;
    for (const auto& text : a.addrs) {
        if (auto ip = taln_base::SocketAddr::parse(text)) {
            if (remote.ip_addrs().empty()) v6 = ip->is_v6();  // the first IP address picks the family
            remote.insert(taln_base::TransportAddr(*ip));
        } else if (auto url = taln_base::RelayUrl::from_str(text)) {
            remote.insert(taln_base::TransportAddr(*url));
        } else {
            std::cerr << "Error: invalid address " << text << " (neither a socket address nor a relay URL)\n";
            co_return 1;
        }
    }
    // Pipes and terminals are streamed as they come; a file is read whole.
    Source source;
    struct stat st {};
    if (a.send) {
        source.text = *a.send;
    } else if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        source.text.emplace(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }

    auto ex = co_await net::this_coro::executor;
    if (!a.bind) a.bind = v6 ? "[::]:0" : "0.0.0.0:0";
    auto bound = co_await local_builder(a, std::nullopt).bind(ex);
    if (!bound) {
        std::cerr << "Error: " << bound.error().chain_string() << "\n";
        co_return 1;
    }
    Endpoint ep = *bound;
    int code = 0;
    {
        auto connecting = co_await ep.connect(remote, a.alpns.front());
        std::optional<Connection> conn;
        if (!connecting) {
            std::cerr << "Error: " << connecting.error().chain_string() << "\n";
            code = 1;
        } else if (auto c = co_await connecting->wait(); !c) {
            std::cerr << "Error: " << c.error().chain_string() << "\n";
            code = 1;
        } else {
            conn = std::move(*c);
        }
        if (conn) {
            std::cout << "CONNECTED remote=" << conn->remote_id().to_string() << " alpn=" << conn->alpn() << std::endl;
            code = co_await echo_exchange(*conn, std::move(source));
            conn->close(0, "done");
        }
    }
    co_await ep.close();
    co_return code;
}

int run(net::awaitable<int> main_task) {
    net::io_context ctx(1);
    auto task = support::async::spawn(ctx.get_executor(), std::move(main_task));
    ctx.run();
    auto r = task.try_join();
    if (!r || !r->is_completed()) {
        std::cerr << "Error: " << (r ? r->to_string() : "did not finish") << "\n";
        return 1;
    }
    return r->value();
}

}  // namespace

int main(int argc, char** argv) {
    support::log::install();
    auto args = parse(argc, argv);
    if (!args) return usage();
    if (args->command == "id") {
        if (!args->key) return usage();
        struct stat st {};
        if (::lstat(args->key->c_str(), &st) != 0 && errno == ENOENT) {
            auto created = create_key(*args->key);
            if (!created) {
                std::cerr << "Error: " << created.error() << "\n";
                return 1;
            }
            std::cerr << "created a new secret key in " << *args->key << "\n";
        }
        auto key = read_key(*args->key);
        if (!key) {
            std::cerr << "Error: " << key.error() << "\n";
            return 1;
        }
        const auto id = key->public_key();
        std::cout << "hex " << id.to_string() << "\n"
                  << "base32 " << support::codec::base32_encode(id.as_bytes()) << "\n"
                  << "z32 " << id.encode_z32() << "\n"
                  << "short " << id.short_form().to_string() << "\n";
        return 0;
    }
    if (args->command == "listen") {
        if (args->alpns.empty()) return usage();
        std::optional<taln_base::SecretKey> key;
        if (args->key) {
            auto k = read_key(*args->key);
            if (!k) {
                std::cerr << "Error: " << k.error() << "\n";
                return 1;
            }
            key = *k;
        }
        return run(run_listen(*args, key));
    }
    if (args->command == "connect") return run(run_connect(*args));
    return usage();
}
