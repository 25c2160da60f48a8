// Our client against an independent QUIC server: Debian's gtlsserver on 127.0.0.1, started by the
// test with a certificate made at test time. A blocking UDP loop drives the sans-I/O core.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include "ci_gate.hpp"
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quic/endpoint/endpoint.hpp"
#include "quic/tls/gnutls_session.hpp"
#include "test_support.hpp"

// Runs gtlsserver as a child process and completes one QUIC handshake with it per test parameter.
// The fixture writes a fresh certificate and key into a temporary directory, ServerProcess starts
// the server on them, and dial() then drives an endpoint and its connection over a plain UDP
// socket. What dial() learned comes back as an Outcome, which the test checks against the
// certificate and the server's arguments. The directory has to outlive the server, because the
// key, the certificate and the server's log all live there.
extern char** environ;

namespace quic {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* server_program = "/usr/sbin/gtlsserver";
// Bounds the whole loop in dial(), the linger included: a handshake confirmed 9.7 s in would not
// complete its 500 ms and would be reported as unconfirmed.
constexpr auto handshake_limit = 10s;
constexpr auto startup_limit = 5s;
constexpr std::uint64_t h3_no_error = 0x100;
// Time the connection stays up after confirmation, so the server's post-handshake data is handled.
constexpr auto linger = 500ms;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/quic-interop-XXXXXX";
        // mkdtemp writes the final name into its argument, hence a writable array. On failure path
        // stays empty, which SetUp() asserts against and the destructor skips.
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Returns a bound descriptor that the caller must close, or -1. Port 0 lets the kernel pick a free
// port. With a given port, failure to bind is what tells ServerProcess that the port is taken.
int udp_socket_on_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// gtlsserver bound to 127.0.0.1 on a free port, stopped when this goes away.
class ServerProcess {
public:
    ServerProcess(const fs::path& dir, const std::vector<std::string>& extra_args) {
        // Binding to port 0 finds a free port. The probe must be closed again before the spawn, or
        // the server could not bind that port itself.
        const int probe = udp_socket_on_loopback(0);
        port_ = local_port(probe);
        ::close(probe);
        std::vector<std::string> args = {"gtlsserver",     "-q", "--no-quic-dump",
                                         "--no-http-dump", "-d", dir.string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        for (const auto& a : {std::string("127.0.0.1"), std::to_string(port_), (dir / "key.pem").string(),
                              (dir / "cert.pem").string()})
            args.push_back(a);
        std::vector<char*> argv;
        // The pointers refer into args, so they are taken only once args is complete: a later
        // push_back could move the strings. args must also live until posix_spawn returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir / "server.log").string();
        // Order matters: stdout is opened on the log first, then duplicated onto stderr, so both
        // streams end up in server.log.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // With pid_ at -1 the wait below, running() and the destructor all leave the process calls
        // alone.
        if (posix_spawn(&pid_, server_program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Ready once its port is taken.
        const auto until = Clock::now() + startup_limit;
        // A successful bind means the server has not taken the port yet, so the socket is closed
        // at once and tried again 20 ms later. Running out of time is not reported here.
        while (pid_ > 0 && Clock::now() < until) {
            const int fd = udp_socket_on_loopback(port_);
            if (fd < 0) break;
            ::close(fd);
            std::this_thread::sleep_for(20ms);
        }
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // With WNOHANG, waitpid returns 0 while the child has not exited yet.
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// error stays empty when the connection gave no close reason, so a plain timeout shows only as
// confirmed being false.
struct Outcome {
    bool confirmed = false;
    std::optional<conn::ConnectionError> error;
    std::string alpn;
    tls::PeerIdentity peer;
    std::optional<wire::TransportParameters> peer_params;
};

// Dials 127.0.0.1:port and runs until the handshake is confirmed or fails, then closes.
Outcome dial(std::uint16_t port, const test::X509Pair& cert) {
    Outcome out;
    tls::GnutlsSettings s;
    s.raw_public_keys = false;
    s.alpn = {"h3"};
    // The certificate is self-signed, so it serves as its own trust root.
    s.trust_roots_pem = {cert.cert_pem};
    s.send_server_name = true;
    auto crypto = tls::GnutlsConfig::create(Side::client, s);
    EXPECT_TRUE(crypto);
    if (!crypto) return out;
    endpoint::ClientConfig cc;
    cc.crypto = *crypto;

    const int fd = udp_socket_on_loopback(0);
    EXPECT_GE(fd, 0);
    endpoint::Endpoint ep(endpoint::EndpointConfig{});
    const auto remote = wire::SocketAddrV6::from_v4({127, 0, 0, 1}, port);
    auto nc = ep.connect(Clock::now(), cc, remote, "localhost");
    EXPECT_TRUE(nc);
    if (!nc) return out;
    auto& c = *nc->connection;
    conn::TxBuffer tx(2048);
    std::vector<std::uint8_t> rx(65536);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Sends datagrams until the connection has none left, then hands its pending events to the
    // endpoint, which routes incoming datagrams in the loop below.
    const auto flush = [&] {
        while (auto t = c.poll_transmit(Clock::now(), tx, 1)) {
            ::sendto(fd, tx.contents(t->size).data(), t->size, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
        }
        while (auto e = c.poll_endpoint_event()) ep.handle_event(nc->handle, *e);
    };
    const auto deadline = Clock::now() + handshake_limit;
    bool closing = false;
    std::optional<Instant> confirmed_at;
    while (Clock::now() < deadline && c.state() != conn::State::drained) {
        flush();
        if (c.is_handshake_confirmed() && !confirmed_at) confirmed_at = Clock::now();
        const bool lingered = confirmed_at && Clock::now() - *confirmed_at >= linger;
        if (!closing && (lingered || c.close_reason())) {
            // The results are copied before close(), so nothing the local close does to the
            // connection's state can show up in them.
            out.confirmed = c.is_handshake_confirmed();
            out.error = c.close_reason();
            out.alpn.assign(c.alpn().begin(), c.alpn().end());
            out.peer = c.peer_identity();
            out.peer_params = c.peer_transport_parameters();
            c.close(Clock::now(), h3_no_error, "");
            closing = true;
            flush();
            break;
        }
        int wait_ms = 50;
        if (auto t = c.next_timeout()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now()).count();
            // Sleeps until the next timer, but 50 ms at most, so that the linger and the deadline
            // are also checked. A timer 200 ms away gives 50, one 7 ms away gives 7, and one
            // already past gives 0.
            wait_ms = static_cast<int>(std::clamp<long>(left, 0, 50));
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) > 0) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, rx.data(), rx.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                conn::RecvMeta meta;
                std::array<std::uint8_t, 4> ip{};
                std::memcpy(ip.data(), &from.sin_addr, 4);
                meta.remote = wire::SocketAddrV6::from_v4(ip, ntohs(from.sin_port));
                auto ev =
                    ep.on_datagram(Clock::now(), meta, std::span(rx.data(), static_cast<std::size_t>(n)), tx);
                // The endpoint sees each datagram first, and the connection gets it only if the
                // endpoint answers Routed.
                if (std::holds_alternative<endpoint::Routed>(ev))
                    c.on_datagram(Clock::now(), meta, std::span(rx.data(), static_cast<std::size_t>(n)));
            }
        }
        if (auto t = c.next_timeout(); t && *t <= Clock::now()) c.on_timeout(Clock::now());
    }
    // Reached without closing when the deadline passed or the connection drained; confirmed then
    // keeps its initial false.
    if (!closing) out.error = c.close_reason();
    ::close(fd);
    return out;
}

class GtlsServerInterop : public testing::TestWithParam<std::vector<std::string>> {
protected:
    void SetUp() override {
        if (::access(server_program, X_OK) != 0)
            SKIP_OR_FAIL_ON_CI(std::string(server_program) + " is not installed (ngtcp2-server)");
        ASSERT_FALSE(dir_.path.empty());
        cert_ = test::self_signed("localhost");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the server reads it. The key file must likewise exist before its permissions can be
        // narrowed.
        std::ofstream(dir_.path / "cert.pem") << cert_.cert_pem;
        std::ofstream(dir_.path / "key.pem") << cert_.key_pem;
        fs::permissions(dir_.path / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
    }
    std::string server_log() const {
        std::ifstream in(dir_.path / "server.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TempDir dir_;
    test::X509Pair cert_;
};

TEST_P(GtlsServerInterop, OurClientCompletesTheHandshake) {
    ServerProcess server(dir_.path, GetParam());
    ASSERT_TRUE(server.running()) << server_log();
    const Outcome o = dial(server.port(), cert_);
    ASSERT_FALSE(o.error) << conn::to_string(o.error->kind) << " code " << o.error->code << ": "
                          << o.error->reason << "\nserver log:\n"
                          << server_log();
    ASSERT_TRUE(o.confirmed) << "server log:\n" << server_log();
    EXPECT_EQ(o.alpn, "h3");
    EXPECT_EQ(o.peer.kind, tls::PeerIdentity::Kind::x509);
    ASSERT_FALSE(o.peer.certificates.empty());
    EXPECT_EQ(o.peer.certificates[0], cert_.cert_der);
    ASSERT_TRUE(o.peer_params);
    // A server names the source connection ID of its Retry in the transport parameters only if it
    // sent one, so the field must be present with -V and absent without it.
    const bool retry = std::find(GetParam().begin(), GetParam().end(), "-V") != GetParam().end();
    EXPECT_EQ(o.peer_params->retry_source_connection_id.has_value(), retry);
}

INSTANTIATE_TEST_SUITE_P(Modes, GtlsServerInterop,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-V"}),
                         [](const auto& info) {
                             // The empty argument list becomes Plain and {"-V"} becomes Retry.
                             // Names must be unique within the suite, so another argument list
                             // needs a name of its own here.
                             return info.param.empty() ? std::string("Plain") : std::string("Retry");
                         });

}  // namespace
}  // namespace quic
