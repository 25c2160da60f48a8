// Sequential 1 KiB GETs on loopback nginx: through `support::http::Client` (send, then the whole body)
// and as a bare keep-alive request/response on one socket, so the client's own cost per request shows
// as the difference. Also 32 requests in flight through one client.
//
//     build/bench/http_client/bench_http_client
//     BENCH_REQUESTS (default 5000), BENCH_THREADS (client runtime threads, default 2),
//     BENCH_ONLY=raw|client|curl|parallel|curl-parallel runs one case (curl: the
//     same requests kept on libcurl by a name override) (for strace -c -f or perf).
#include "support/http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Unset or empty keeps the fallback; otherwise the leading digits are taken, so "200" gives 200.
std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

// The whole name must match, so "curl" does not also run "curl-parallel". Unset or empty runs
// every case.
bool wanted(const char* name) {
    const char* only = std::getenv("BENCH_ONLY");
    return only == nullptr || *only == '\0' || std::string(only) == name;
}

// The kernel picks the port, and the acceptor gives it up again on return so that nginx can bind
// it.
std::uint16_t free_port() {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// 200 tries with 50 ms between them wait about ten seconds. Each try uses a new socket, since one
// whose connect has failed should not be used again.
bool wait_port(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        net::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Rate and mean both use all the requests sent, failed ones included: 5000 in one second print
// 5000 req/s and 200 us.
void report(const char* name, std::size_t ok, std::size_t count, Clock::duration took) {
    double secs = std::chrono::duration<double>(took).count();
    std::printf("%-28s %9.0f req/s  mean %7.1f us  (%zu/%zu ok)\n", name, static_cast<double>(count) / secs,
                secs * 1e6 / static_cast<double>(count), ok, count);
}

// The floor: one blocking socket, the request written whole, the head and the body read.
void raw(std::uint16_t port, std::size_t count) {
    net::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Keeps Nagle's algorithm from delaying the small requests, which would raise the floor the
    // client is compared with.
    s.set_option(tcp::no_delay(true));
    const std::string req = "GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string buf;
    // Does one request and answer. The body is known to be 1024 bytes, so the length header is not
    // parsed, which keeps this path as cheap as possible.
    auto one = [&] {
        boost::system::error_code ec;
        net::write(s, net::buffer(req), ec);
        std::size_t n = net::read_until(s, net::dynamic_buffer(buf), "\r\n\r\n", ec);
        if (ec) return false;
        // The status has to be checked before the next line drops the head from the buffer.
        const bool good = buf.rfind("HTTP/1.1 200", 0) == 0;
        buf.erase(0, n);
        // Only the missing part is read: if 300 body bytes came with the head, 724 remain. If the
        // whole body is there, no read is made.
        if (buf.size() < 1024) net::read(s, net::dynamic_buffer(buf), net::transfer_exactly(1024 - buf.size()), ec);
        if (ec) return false;
        buf.erase(0, 1024);
        return good;
    };
    // Fifty untimed requests keep first-use costs out of the result.
    for (int i = 0; i < 50; ++i) (void)one();
    std::size_t ok = 0;
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) ok += one() ? 1 : 0;
    report("raw keep-alive socket", ok, count, Clock::now() - start);
}

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::strtoul(url.c_str() + url.rfind(':') + 1, nullptr, 10));
}

// Sends its requests one after another and returns how many were right. `url` is a copy in the
// coroutine's frame, but `client` is a reference, so the caller must wait for the loop before
// destroying the client.
net::awaitable<std::size_t> client_loop(support::http::Client& client, std::string url, std::size_t count,
                                        bool curl) {
    std::size_t ok = 0;
    for (std::size_t i = 0; i < count; ++i) {
        support::http::ClientRequest request{.url = url};
        // A name override keeps the request on libcurl, for comparison.
        if (curl) request.resolve = {{"127.0.0.1", port_of(url), {"127.0.0.1"}}};
        auto res = co_await client.send(std::move(request));
        if (!res) continue;
        // Reading the body is part of what is measured; the limit of 1 MiB is far above the
        // expected 1024 bytes.
        auto text = co_await res->text(1 << 20);
        if (text && res->status == 200 && text->size() == 1024) ++ok;
    }
    co_return ok;
}

// Runs `in_flight` loops at once on one client, driven by `threads` threads, while the calling
// thread only waits for the results.
void through_client(std::uint16_t port, std::size_t count, std::size_t threads, std::size_t in_flight, bool curl) {
    net::io_context io;
    // Without the guard, run() would return as soon as no work was queued, and the threads would
    // be gone before the first request.
    auto work = net::make_work_guard(io);
    std::vector<std::thread> runners;
    for (std::size_t i = 0; i < threads; ++i) runners.emplace_back([&] { io.run(); });
    {
        // The inner scope destroys the client while the io threads are still running, before the
        // guard is released.
        support::http::Client client(io.get_executor());
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/1k.bin";
        auto run = [&](std::size_t per) {
            std::vector<std::future<std::size_t>> loops;
            // All loops are started before the first get(), so they overlap; waiting inside this
            // loop would run them one by one.
            for (std::size_t k = 0; k < in_flight; ++k) {
                loops.push_back(net::co_spawn(io, client_loop(client, url, per, curl), net::use_future));
            }
            std::size_t ok = 0;
            for (auto& f : loops) ok += f.get();
            return ok;
        };
        (void)run(50);
        // The warm-up of 50 requests per loop has finished completely before the clock starts.
        auto start = Clock::now();
        // The division rounds down, so 5000 requests with 32 in flight become 156 per loop, and
        // the report is given 4992 as the count.
        std::size_t ok = run(count / in_flight);
        std::string name = std::string(curl ? "libcurl" : "client") +
                           (in_flight == 1 ? ", sequential" : ", " + std::to_string(in_flight) + " in flight");
        report(name.c_str(), ok, count / in_flight * in_flight, Clock::now() - start);
    }
    // Releasing the guard lets run() return once the remaining work is done, and only then can the
    // joins finish.
    work.reset();
    for (auto& t : runners) t.join();
}

}  // namespace

int main() {
    const std::size_t count = env_size("BENCH_REQUESTS", 5000);
    const std::size_t threads = env_size("BENCH_THREADS", 2);
    fs::path dir = fs::temp_directory_path() / ("tolvane-bench-http-client-" + std::to_string(getpid()));
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "nginx");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // nginx starts.
    std::ofstream(dir / "www" / "1k.bin", std::ios::binary) << std::string(1024, 'k');
    const std::uint16_t port = free_port();
    // "daemon off" makes the forked pid nginx itself, so that the signal and the wait at the end
    // reach it. keepalive_requests is raised so that one connection lasts for a whole case.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
        << (dir / "nginx" / "error.log").string()
        << ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n keepalive_requests 1000000;\n"
        << " server {\n  listen 127.0.0.1:" << port << ";\n  root " << (dir / "www").string() << ";\n }\n}\n";
    // The fork comes before any case starts threads, so the child is copied from a single-threaded
    // process.
    pid_t nginx = fork();
    if (nginx == 0) {
        execl("/usr/sbin/nginx", "nginx", "-c", (dir / "nginx.conf").c_str(), "-p", (dir / "nginx").c_str(),
              static_cast<char*>(nullptr));
        // Runs only if nginx could not be executed; _exit leaves out the exit handlers and buffers
        // inherited from the parent.
        _exit(127);
    }
    // A code is kept instead of returning early, so that the child is reaped and the directory
    // removed in both outcomes.
    int rc = 0;
    if (!wait_port(port)) {
        std::fprintf(stderr, "bench-http-client: nginx did not start (is it installed? scripts/install-deps)\n");
        rc = 1;
    } else {
        if (wanted("raw")) raw(port, count);
        if (wanted("client")) through_client(port, count, threads, 1, false);
        if (wanted("curl")) through_client(port, count, threads, 1, true);
        if (wanted("parallel")) through_client(port, count, threads, 32, false);
        if (wanted("curl-parallel")) through_client(port, count, threads, 32, true);
    }
    kill(nginx, SIGTERM);
    // Waits until nginx is gone, so that its files are not removed while it still writes them.
    waitpid(nginx, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rc;
}
