// A daemon process killed with SIGKILL in the middle of pins, then started again on the same folder:
// its key is the same, every pin it acknowledged is still listed, and the peer database passes SQLite's
// integrity check. Then SIGTERM ends it with status 0. The daemons run in child processes over an
// endpoint on 127.0.0.1.
#include "ci_gate.hpp"
#include "tests/core/daemon/loopback_engine.hpp"

#include "support/json/json.hpp"
#include "taln_base/key.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The daemon of a child process: prints "{id} {api port} {token}" on `ready_fd` once ready; exits 0
// after an orderly stop (SIGTERM), 1 when the run fails.
[[noreturn]] void serve_in_child(const std::filesystem::path& dir, int ready_fd) {
    // The loop is built after the fork, so its descriptors belong to the child alone and are not
    // shared with the test process.
    boost::asio::io_context io;
    daemon::DaemonOptions options;
    options.daemon_dir = dir;
    options.no_discovery = true;
    // Needed for the last step of the test: without a handler SIGTERM would end the process by its
    // default action, and the parent would see a signal death instead of exit status 0.
    options.handle_signals = true;
    auto [tx, rx] = support::async::oneshot<daemon::Ready>();
    // This coroutine holds the receiving half and passes Ready on to the parent as one line. The
    // newline matters: start_child reads until it finds one.
    boost::asio::co_spawn(
        io,
        [rx = std::move(rx), ready_fd]() mutable -> boost::asio::awaitable<void> {
            auto ready = co_await rx.recv();
            // No Ready came, so nothing is written. The parent notices when this process exits and
            // the pipe reaches its end.
            if (!ready) co_return;
            const std::string line =
                ready->endpoint_id + " " + std::to_string(ready->api_port) + " " + ready->control_token + "\n";
            (void)!::write(ready_fd, line.data(), line.size());
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [options = std::move(options), tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
            daemon::RunHooks hooks;
            hooks.start_engine = daemon_test::loopback_engine();
            auto run = daemon::run_daemon(std::move(options), std::move(tx), http::Router(), std::move(hooks));
            auto done = co_await std::move(run);
            // _exit skips the flushing of stdio buffers along with destructors and exit handlers,
            // so buffered output has to be flushed by hand first.
            std::fflush(nullptr);
            ::_exit(done ? 0 : 1);
        },
        boost::asio::detached);
    // The daemon's coroutine leaves through _exit, so run() returning means the loop ran out of
    // work before the daemon finished. Status 2 keeps that apart from a failed run, which gives 1.
    io.run();
    ::_exit(2);
}

// What the parent knows of a daemon process. An empty id means that no ready line was read.
struct Child {
    pid_t pid = -1;
    std::string id;
    std::uint16_t api_port = 0;
    std::string token;
};

// Forks a daemon on `dir` and waits (at most 20 s) for its ready line.
Child start_child(const std::filesystem::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    Child child;
    child.pid = ::fork();
    // Zero marks the child. serve_in_child does not return, so the child never runs on into the
    // rest of the test.
    if (child.pid == 0) {
        ::close(fds[0]);
        serve_in_child(dir, fds[1]);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end, so a child that dies early shows up as a
    // read of 0 bytes at once instead of after the full wait.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        // The short poll keeps the loop coming back to its deadline even when nothing arrives. The
        // line may also come in pieces, hence the appending.
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // With an empty line the extraction fails and the fields keep their defaults. The caller finds
    // out by checking that the id has 64 characters.
    std::istringstream in(line);
    in >> child.id >> child.api_port >> child.token;
    return child;
}

// One request on a fresh loopback connection; the status (0 when the daemon is unreachable) and body.
std::pair<int, std::string> raw_request(std::uint16_t port, const std::string& method, const std::string& path,
                                        const std::string& token) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is reported as status 0, which the pinning thread takes as the sign
    // that the daemon is gone.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {0, ""};
    }
    // "Connection: close" is what ends the read loop below, as the length of the answer is not
    // parsed. The send uses MSG_NOSIGNAL because writing to a daemon that was just killed would
    // otherwise raise SIGPIPE in the test process.
    const std::string request = method + " /built-in/v1/daemon" + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n"
                                "Authorization: Bearer " + token + "\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An answer cut off inside its head counts as unreachable. In "HTTP/1.1 200" the status starts
    // at offset 9 and the text is 12 characters long, which is why shorter answers are refused
    // before substr and stoi.
    const auto end = all.find("\r\n\r\n");
    if (all.size() < 12 || end == std::string::npos) return {0, ""};
    return {std::stoi(all.substr(9, 3)), all.substr(end + 4)};
}

// Gives the same valid public key for the same n, and a different seed for each n from 0 to 65535,
// since the low and high bytes go into separate places. For n = 300 (0x012c) seed[0] is 0x2c and
// seed[1] is 0x01.
std::string peer_key(int n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = static_cast<std::uint8_t>(n & 0xff);
    seed[1] = static_cast<std::uint8_t>(n >> 8);
    seed[31] = 0x5a;
    return taln_base::SecretKey::from_bytes(seed).public_key().to_string();
}

TEST(DaemonKill, NothingAcknowledgedIsLostAndTheDatabaseIsWhole) {
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
        SKIP_OR_FAIL_ON_CI("sqlite3 missing");
    }
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char templ[] = "/tmp/daemon-kill-XXXXXX";
    const std::filesystem::path dir = std::filesystem::path(::mkdtemp(templ)) / "taln";

    Child first = start_child(dir);
    ASSERT_EQ(first.id.size(), 64U) << "the first daemon did not become ready";

    // Pins go on back to back; the daemon is killed while they flow.
    std::vector<std::string> acked;
    // Read by the main thread while the pinner runs, hence atomic. `acked` has no lock: it belongs
    // to the pinner until join and is read after that.
    std::atomic<int> sent{0};
    std::thread pinner([&] {
        // The loop normally ends through status 0 after the kill; the upper bound merely keeps it
        // finite.
        for (int n = 1; n < 5000; ++n) {
            const std::string id = peer_key(n);
            const auto [status, body] = raw_request(first.api_port, "PUT", "/peers/" + id, first.token);
            sent = n;
            if (status == 0) return;
            // A pin counts only once its answer was read. One that was stored but whose answer was
            // lost in the kill is not in `acked`, though it may be listed later.
            if (status == 200 && body.find("\"ok\":true") != std::string::npos) acked.push_back(id);
        }
    });
    while (sent < 40) std::this_thread::sleep_for(1ms);
    ::kill(first.pid, SIGKILL);
    pinner.join();
    int status = 0;
    ::waitpid(first.pid, &status, 0);
    // Confirms that the signal ended a live daemon, and not that it had already exited by itself.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(acked.size(), 40U);

    // The port and token come from the new ready line; the first daemon's values are not used
    // again.
    Child second = start_child(dir);
    ASSERT_EQ(second.id, first.id) << "the key changed";
    const auto [list_status, list_body] = raw_request(second.api_port, "GET", "/peers", second.token);
    ASSERT_EQ(list_status, 200);
    std::set<std::string> listed;
    const support::json::Value list = support::json::Value::parse(list_body);
    for (const auto& peer : list["peers"]) {
        listed.insert(peer["endpointId"].get<std::string>());
    }
    // The comparison goes one way: acknowledged pins must be listed, while extra listed pins are
    // allowed, because the kill can fall between storing a pin and answering.
    std::size_t missing = 0;
    for (const auto& id : acked) missing += listed.count(id) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0U) << "of " << acked.size() << " acknowledged pins";

    // SIGTERM: the closing sequence, status 0.
    const auto term_at = std::chrono::steady_clock::now();
    ::kill(second.pid, SIGTERM);
    ::waitpid(second.pid, &status, 0);
    // Leaves room for the five seconds after which the daemon abandons an endpoint close that
    // hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - term_at, 6s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Runs after the daemon has been reaped, so it reads what was left on disk. SQLite answers a
    // whole database with the single line "ok".
    const std::string check = "sqlite3 '" + (dir / "peers.db").string() + "' 'PRAGMA integrity_check;'";
    FILE* out = ::popen(check.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    ::pclose(out);
    EXPECT_TRUE(read);
    EXPECT_EQ(std::string(line), "ok\n");
    // The parent is the folder mkdtemp made; `dir` is the "taln" folder beneath it.
    std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
