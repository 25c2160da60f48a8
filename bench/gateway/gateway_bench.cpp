// The gateway side by side with direct access and `ssh -L`, on loopback: nginx serves the files, two
// engines (device A with the loopback gateway, device B with the inbound handler and a route to nginx)
// carry the gateway path, and a private sshd with throwaway keys carries the ssh path when sshd exists.
// One line per case and path: 1 KiB GETs on one connection (rate, mean latency), on 32 connections,
// and bulk downloads; then the gateway process's RSS across 10,000 requests.
//
//     make bench-gateway        (BENCH_BULK_MIB, BENCH_BULK_COUNT, BENCH_REQUESTS override the sizes,
//                                BENCH_ONE the one-connection case's requests;
//                                BENCH_THREADS each daemon's runtime threads, by default one per CPU
//                                it may use;
//                                BENCH_CASE=one, many or bulk runs that case alone, for profiling)
//     make bench-gateway-trace  (the same bench built with hop marks: before the cases it traces
//                                BENCH_TRACE requests, 400 by default, on one connection through the
//                                gateway and prints where the time of a typical one went, hop by hop,
//                                with each thread's wake-ups, preemptions and the timer waits per
//                                request)
#include "core/control/control.hpp"
#include "core/engine/engine.hpp"
#include "core/gateway/gateway.hpp"
#include "core/shared/framing.hpp"
#include "core/stream_lifecycle/http_handler.hpp"
#include "support/async/hop_trace.hpp"
#include "support/async/loops.hpp"
#include "support/async/task.hpp"
#include "support/async/threads.hpp"
#include "support/http/client.hpp"
#include "support/http/server.hpp"
#include "taln/endpoint/endpoint.hpp"
#include "taln/protocol/protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tolvane;

// An unset or empty variable gives the fallback. Otherwise the leading digits count: "500" gives
// 500, and text that starts with no digit gives 0, not the fallback.
std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

// Binding port 0 makes the kernel pick an unused port. The acceptor closes on return, so the
// number is free but not reserved, and the caller should have it bound soon.
std::uint16_t free_port() {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Probes by connecting. A refusal lands in `ec` instead of throwing, and the probing socket closes
// on return.
bool port_open(std::uint16_t port) {
    net::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

// Tries every 50 ms and returns at the first success. The steady clock keeps the limit right even
// if the wall clock is changed meanwhile.
bool wait_port(std::uint16_t port, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (port_open(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A child process, ended (SIGTERM, then SIGKILL) when the handle goes away.
class Child {
public:
    // Forks and replaces the child with argv[0], which must be a full path because execv does not
    // search PATH. In the parent only the pid is kept; a program that cannot be run shows up
    // later, as a port that never opens.
    explicit Child(std::vector<std::string> argv, bool quiet = true) {
        pid_ = fork();
        if (pid_ == 0) {
            if (quiet) {
                FILE* null = std::fopen("/dev/null", "w");
                if (null != nullptr) {
                    // Both output streams go to /dev/null in the child alone, so a daemon's
                    // chatter does not mix with the result lines.
                    dup2(fileno(null), 1);
                    dup2(fileno(null), 2);
                }
            }
            // execv wants a null-terminated array of char pointers. They point into the strings of
            // `argv`, which must stay unchanged until the call.
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
            // copied from the parent, which exit would run and flush a second time.
            _exit(127);
        }
    }
    ~Child() {
        // After a failed fork the pid is -1, and kill with -1 would signal every process this user
        // may signal, so nothing below may run without a real child.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // 50 polls 20 ms apart give the child about one second to end by itself. With WNOHANG,
        // waitpid returns 0 while it still runs and the pid once it has been reaped.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block; it also reaps the child so that no
        // zombie stays behind.
        waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and reap the same pid twice, and by the second time the kernel may have
    // given the number to another process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = -1;
};

// Replaces the file if it exists. The stream is closed on return, so a child started afterwards
// reads the whole text.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs through the shell with its output thrown away; true means the command ended with status 0.
bool run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Finds the resident size in the process status: for "VmRSS:   5120 kB" it skips the six
// characters of the label, strtoull skips the blanks and stops at the unit, giving 5120. Without
// such a line the result is 0.
std::uint64_t rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Context switches of this process so far, all threads (the measuring client's included).
std::uint64_t context_switches() {
    // The counters only grow, so callers take one reading before and one after and use the
    // difference. Child processes such as nginx and ssh are not in RUSAGE_SELF.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<std::uint64_t>(u.ru_nvcsw) + static_cast<std::uint64_t>(u.ru_nivcsw);
}

// CPU time of this process so far, user and system, all threads (the measuring client's included), in
// seconds.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Joins whole seconds and microseconds: 2 s and 500000 us become 2.5.
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// --- the measuring client: plain keep-alive HTTP/1.1 over TCP ---

struct Target {
    // Printed in the result lines, and also compared: BENCH_ONLY selects by it and main looks up
    // "gateway" by it, so renaming a path means changing those places too.
    std::string name;
    std::uint16_t port = 0;
    std::string prefix;  // path prefix in front of the file name
};

// One GET on a kept-alive connection; the body's size, or nothing on a failure.
std::optional<std::uint64_t> get(tcp::socket& s, std::string& buf, const std::string& path) {
    // HTTP/1.1 keeps the connection open by default, so no Connection header is needed for the
    // next request to reuse it.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::system::error_code ec;
    // trace_one cuts the marks into requests at exactly this text, so the two strings must be
    // changed together.
    TOLVANE_HOP("bench client: writes the request");
    net::write(s, net::buffer(req), ec);
    if (ec) return std::nullopt;
    // read_until may read beyond the blank line. `n` counts only up to its end, and whatever came
    // after it stays in `buf`.
    std::size_t n = net::read_until(s, net::dynamic_buffer(buf), "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    std::string head = buf.substr(0, n);
    // From here `buf` holds only the part of the body that arrived together with the head.
    buf.erase(0, n);
    if (head.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    // Header names are case-insensitive, so the search runs on a lower-cased copy.
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("content-length:");
    // The length is the only way this client knows where a body ends, so an answer without one,
    // such as a chunked one, counts as a failure.
    if (at == std::string::npos) return std::nullopt;
    // 15 is the length of "content-length:"; strtoull skips the blank after it and stops at the
    // line's end.
    std::uint64_t length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    // With a length of 1024 and 300 body bytes already in `buf`, `have` starts at 300 and the loop
    // below reads the other 724. The min keeps anything beyond this body in `buf`.
    std::uint64_t have = std::min<std::uint64_t>(buf.size(), length);
    buf.erase(0, have);
    // One sink per measuring thread: clearing a fresh mebibyte on every request would be timed too.
    thread_local std::vector<char> sink(1 << 20);
    while (have < length) {
        // Each read is capped at what is still missing, so it never takes bytes of a following
        // answer. The sink is overwritten each time, so a bulk body needs no more than one
        // mebibyte of memory.
        std::size_t got = s.read_some(net::buffer(sink.data(), std::min<std::uint64_t>(sink.size(), length - have)), ec);
        if (ec) return std::nullopt;
        have += got;
    }
    TOLVANE_HOP("bench client: has the whole answer");
    return length;
}

// A refused connection gives nothing instead of an exception, so that a case can print its own
// failure line and the other cases still run.
std::optional<tcp::socket> connect(net::io_context& io, std::uint16_t port) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return std::nullopt;
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, and that wait would show up as latency.
    s.set_option(tcp::no_delay(true));
    return s;
}

// Sends the requests strictly one after the other on one connection, so the elapsed time divided
// by their number is the mean latency.
void small_one(const Target& t, std::size_t count) {
    net::io_context io;
    auto s = connect(io, t.port);
    std::string buf;
    if (!s) {
        std::printf("1 KiB GET, 1 connection   %-8s failed to connect\n", t.name.c_str());
        return;
    }
    // Twenty requests go untimed, so that the costs of the first use of the path stay out of the
    // figures.
    for (int i = 0; i < 20; ++i) (void)get(*s, buf, t.prefix + "/1k.bin");
    const std::uint64_t switches = context_switches();
    auto start = Clock::now();
    std::size_t ok = 0;
    for (std::size_t i = 0; i < count; ++i) ok += get(*s, buf, t.prefix + "/1k.bin").has_value() ? 1 : 0;
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // The rate counts successful requests while the mean and the switches divide by all of them.
    // For example, 2000 requests, all ok, in 0.5 s give 4000 req/s and a mean of 250 us.
    std::printf("1 KiB GET, 1 connection   %-8s %9.0f req/s  mean %8.1f us  %5.1f cs/req  (%zu/%zu ok)\n",
                t.name.c_str(), static_cast<double>(ok) / secs, secs * 1e6 / static_cast<double>(count),
                static_cast<double>(context_switches() - switches) / static_cast<double>(count), ok, count);
}

// Every connection gets a thread with its own io_context, blocking socket and buffer; the threads
// share only the atomic success counter. Starting the threads and connecting fall inside the timed
// span, and there is no warm-up.
void small_many(const Target& t, std::size_t count, int connections) {
    std::atomic<std::size_t> ok{0};
    std::vector<std::thread> threads;
    const std::uint64_t switches = context_switches();
    auto start = Clock::now();
    const auto n = static_cast<std::size_t>(connections);
    // 10,000 requests on 32 connections: 10000 / 32 is 312 with 16 left over, so the first 16
    // threads send 313 each and the other 16 send 312.
    for (std::size_t c = 0; c < n; ++c) {
        // The remainder goes to the first connections, so that every request asked for is made.
        threads.emplace_back([&, per = count / n + (c < count % n ? 1 : 0)] {
            net::io_context io;
            auto s = connect(io, t.port);
            // A thread that cannot connect adds nothing, so its share shows as the gap between the
            // two numbers in the last column.
            if (!s) return;
            std::string buf;
            for (std::size_t i = 0; i < per; ++i) ok += get(*s, buf, t.prefix + "/1k.bin").has_value() ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // The switches are divided by the successes, taken as at least 1, so that a run in which
    // nothing answered does not divide by zero.
    std::printf("1 KiB GET, %d connections %-8s %9.0f req/s  %5.1f cs/req  (%zu/%zu ok)\n", connections,
                t.name.c_str(), static_cast<double>(ok.load()) / secs,
                static_cast<double>(context_switches() - switches) / static_cast<double>(std::max<std::size_t>(ok.load(), 1)),
                ok.load(), count);
}

// Downloads the big file `count` times in sequence on one connection and relates this process's
// CPU time to the amount received.
void bulk(const Target& t, std::size_t mib, std::size_t count) {
    net::io_context io;
    auto s = connect(io, t.port);
    std::string buf;
    if (!s) {
        std::printf("%zu x %zu MiB download     %-8s failed to connect\n", count, mib, t.name.c_str());
        return;
    }
    std::uint64_t total = 0;
    const double cpu = process_cpu_seconds();
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        auto got = get(*s, buf, t.prefix + "/bulk.bin");
        // After a failure the position in the byte stream is unknown, so the connection is not
        // used again. The figures then cover the downloads completed so far.
        if (!got) break;
        total += *got;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double mibs = static_cast<double>(total) / (1 << 20);
    // This process's CPU: for the gateway and local paths both daemons and the measuring client, for
    // direct and ssh -L the client alone (nginx and ssh run apart).
    const double cpu_ms = (process_cpu_seconds() - cpu) * 1e3;
    // With nothing received the CPU column prints 0 instead of dividing by zero.
    std::printf("%zu x %zu MiB download     %-8s %9.1f MiB/s  (%.1f MiB in %.2f s)  %6.2f ms CPU/MiB\n", count, mib,
                t.name.c_str(), mibs / secs, mibs, secs, mibs > 0 ? cpu_ms / mibs : 0.0);
}

#if defined(TOLVANE_HOP_TRACE) && TOLVANE_HOP_TRACE
// --- the hop trace: one connection through the gateway, mark by mark ---

namespace hop = support::async::hop_trace;

// Each thread's context switches so far, voluntary (it waited and was woken: what the request path
// costs) and not (another process took the CPU: what the machine's load costs), and its time on a CPU in
// nanoseconds, by kernel thread id.
struct ThreadCounts {
    std::uint64_t waits = 0;
    std::uint64_t preempted = 0;
    std::uint64_t cpu_ns = 0;
    // Used only as a ratio of kernel time to the sum of both, so the length of a tick does not
    // matter; the precise time comes from `cpu_ns`.
    std::uint64_t user_ticks = 0, system_ticks = 0;
};
// Reads one directory per thread under /proc/self/task. The values are totals since each thread
// began, so trace_one takes a snapshot before and after and subtracts. A file that cannot be read,
// as when its thread has just ended, leaves its values at 0.
std::map<int, ThreadCounts> thread_counts() {
    std::map<int, ThreadCounts> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
        const int tid = std::atoi(entry.path().filename().c_str());
        ThreadCounts c;
        std::ifstream in(entry.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            // The match must be at position 0: "voluntary_ctxt_switches:" is also the tail of the
            // "nonvoluntary" line, and a plain search would find it in both.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                c.waits = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                c.preempted = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
        std::ifstream sched(entry.path() / "schedstat");
        // The first number in schedstat is the time spent on a CPU in nanoseconds; the rest is not
        // needed.
        sched >> c.cpu_ns;
        // User and system time, fields 14 and 15 of stat, in clock ticks.
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field is the thread's name in parentheses, which may itself hold blanks or
        // parentheses. Counting starts after the last ')' so that such a name cannot shift the
        // fields.
        if (auto close = text.rfind(')'); close != std::string::npos) {
            // Skipping the parenthesis and the blank lands on field 3, so the loop drops fields 3
            // to 13 and the next two reads are 14 and 15.
            std::istringstream fields(text.substr(close + 2));
            std::string skip;
            for (int i = 3; i < 14; ++i) fields >> skip;
            fields >> c.user_ticks >> c.system_ticks;
        }
        out[tid] = c;
    }
    return out;
}

std::string thread_comm(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Takes the vector by value because it sorts it. The index is rounded down: for five values, p =
// 0.5 gives index 2 and p = 0.9 gives 3.6, so index 3. An empty input gives 0, which is what the
// first step of a path prints.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Traces `count` requests on one connection and prints the typical request's marks: which thread took
// each, and the time since the mark before it (median and 90th percentile over the requests that took
// the same path). `names` labels the threads the bench knows.
void trace_one(const Target& t, std::size_t count, const std::map<int, std::string>& names) {
    net::io_context io;
    auto s = connect(io, t.port);
    std::string buf;
    if (!s) {
        std::printf("hop trace: failed to connect\n");
        return;
    }
    // These 200 requests run before tracing starts, so neither the marks nor the thread counts
    // contain the warm-up.
    for (int i = 0; i < 200; ++i) (void)get(*s, buf, t.prefix + "/1k.bin");
    // The two snapshots enclose the traced requests, and their difference per thread feeds the
    // last table.
    const auto before = thread_counts();
    hop::start(count * 256);
    for (std::size_t i = 0; i < count; ++i) (void)get(*s, buf, t.prefix + "/1k.bin");
    const auto marks = hop::stop();
    const auto after = thread_counts();

    std::map<int, std::string> label = names;
    // Looks up a thread's label, and for one the bench did not name builds it from the kernel's
    // thread name and id and keeps it. The returned reference stays valid because inserting into a
    // std::map does not move its entries.
    const auto name_of = [&](int tid) -> const std::string& {
        auto it = label.find(tid);
        if (it == label.end()) it = label.emplace(tid, thread_comm(tid) + " " + std::to_string(tid)).first;
        return it->second;
    };
    // Requests start at the client's write; marks before the first one belong to nothing.
    std::vector<std::vector<hop::Mark>> requests;
    for (const auto& m : marks) {
        // The new request is opened before the mark is stored, so the client's write is the first
        // mark of each. Marks that other threads make after the answer, but before the next write,
        // still count to the earlier request.
        if (std::string_view(m.point) == "bench client: writes the request") requests.emplace_back();
        if (!requests.empty()) requests.back().push_back(m);
    }
    if (requests.empty()) {
        std::printf("hop trace: no marks (is this the trace build?)\n");
        return;
    }
    // The most common path: the same marks on the same threads in the same order.
    std::map<std::vector<std::pair<std::string, int>>, std::vector<std::size_t>> paths;
    std::map<std::string, std::size_t> totals;
    for (std::size_t r = 0; r < requests.size(); ++r) {
        std::vector<std::pair<std::string, int>> key;
        for (const auto& m : requests[r]) {
            key.emplace_back(m.point, m.tid);
            ++totals[m.point];
        }
        paths[key].push_back(r);
    }
    // There is at least one request here, so `paths` is not empty and the result can be
    // dereferenced. On a tie the first path in key order wins.
    const auto common = std::max_element(paths.begin(), paths.end(),
                                         [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    std::vector<double> whole;
    // Each request holds at least its opening mark, so front and back exist. The clock values are
    // nanoseconds; dividing by 1e3 gives microseconds.
    for (const auto& r : requests) whole.push_back(static_cast<double>(r.back().ns - r.front().ns) / 1e3);
    std::printf("\nhop trace: %zu requests on one connection through the gateway, %zu distinct paths; the most common, "
                "taken by %zu, mark by mark\n",
                requests.size(), paths.size(), common->second.size());
    std::printf("  whole request (write to last mark): median %.1f us, p90 %.1f us\n", percentile(whole, 0.5),
                percentile(whole, 0.9));
    std::printf("  %4s  %-22s %9s %9s  %s\n", "step", "thread", "+us med", "+us p90", "mark");
    const auto& key = common->first;
    // All requests filed under this key have exactly key.size() marks in the same order, so index
    // i means the same step in each of them.
    for (std::size_t i = 0; i < key.size(); ++i) {
        std::vector<double> gaps;
        for (std::size_t r : common->second) {
            // The first step has no mark before it, so `gaps` stays empty and its row prints 0.0.
            if (i > 0) gaps.push_back(static_cast<double>(requests[r][i].ns - requests[r][i - 1].ns) / 1e3);
        }
        // A change of thread between two marks is flagged, because that gap includes waking the
        // other thread.
        const bool hand_off = i > 0 && key[i].second != key[i - 1].second;
        std::printf("  %4zu  %-22s %9.1f %9.1f  %s%s\n", i, name_of(key[i].second).c_str(), percentile(gaps, 0.5),
                    percentile(gaps, 0.9), hand_off ? "<- another thread: " : "", key[i].first.c_str());
    }
    std::printf("  marks per request, over all %zu requests:\n", requests.size());
    // Averages over every request, not just the common path: a mark made once in half of the
    // requests shows 0.50, one made twice in each shows 2.00.
    for (const auto& [point, n] : totals) {
        std::printf("    %6.2f  %s\n", static_cast<double>(n) / static_cast<double>(requests.size()), point.c_str());
    }
    std::printf("  per request, by thread: wake-ups (voluntary switches), preemptions (the machine's load), time on a\n"
                "  CPU (us), of which in the kernel\n");
    const auto per_request = [&](std::uint64_t n) { return static_cast<double>(n) / static_cast<double>(count); };
    // Walks the threads alive at the end. One that started during the trace has no earlier
    // snapshot and counts from zero.
    for (const auto& [tid, n] : after) {
        auto was = before.find(tid);
        const ThreadCounts old = was == before.end() ? ThreadCounts{} : was->second;
        // Threads that did nothing during the trace would only fill the table with zeros.
        if (n.waits == old.waits && n.preempted == old.preempted && n.cpu_ns == old.cpu_ns) continue;
        const auto user = static_cast<double>(n.user_ticks - old.user_ticks);
        const auto system = static_cast<double>(n.system_ticks - old.system_ticks);
        // The percentage is the kernel's share of the ticks: 3 user and 1 system give 25%. Short
        // traces may gather no ticks at all, and then it prints 0.
        std::printf("    %6.2f %6.2f %7.1f %5.0f%%  %s\n", per_request(n.waits - old.waits), per_request(n.preempted - old.preempted),
                    static_cast<double>(n.cpu_ns - old.cpu_ns) / 1e3 / static_cast<double>(count),
                    user + system > 0 ? 100.0 * system / (user + system) : 0.0, name_of(tid).c_str());
    }
    std::printf("\n");
}
#endif

// --- the two devices ---

struct Device {
    // make_device fills these fields. Members are destroyed from last to first, so the router goes
    // before the handles to the app and the engine, and the endpoint goes last.
    std::optional<taln::endpoint::Endpoint> endpoint;
    std::optional<store::Store> store;
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<control::App> app;
    std::optional<taln::protocol::Router> router;
    std::shared_ptr<support::http::Client> client;
};

// Builds one complete device on the executor it runs on. Both devices get the same parts, the
// inbound handler included; start_daemons then gives them their different roles. Failures are
// thrown and reach main through the future.
net::awaitable<Device> make_device(std::uint8_t n) {
    auto ex = co_await net::this_coro::executor;
    Device d;
    d.client = std::make_shared<support::http::Client>(ex);
    std::array<std::uint8_t, 32> seed{};
    // The key follows from `n` alone, so the ids are the same on every run, and two devices need
    // different values of `n` to be told apart.
    seed.fill(n);
    std::vector<std::string> alpns;
    // The endpoint offers this protocol name and the router below accepts it; both must use the
    // same constant for a connection to reach the handler.
    alpns.emplace_back(shared::kPeerAlpn);
    auto bound = co_await taln::endpoint::Builder::empty()
                     .preset(taln::endpoint::Minimal{})
                     .secret_key(taln_base::SecretKey::from_bytes(seed))
                     .alpns(std::move(alpns))
                     .transport_config(*engine::transport_config())
                     .port_mapping(false)  // no router discovery on the host network from a test
                     .bind_addr(*taln_base::SocketAddr::parse("127.0.0.1:0"))
                     .bind(ex);
    if (!bound) throw std::runtime_error("bind: " + bound.error().chain_string());
    d.endpoint = *bound;
    auto opened = co_await store::Store::open(std::nullopt);
    if (!opened) throw std::runtime_error("store: " + opened.error().chain_string());
    d.store = *opened;
    d.engine = engine::Engine::create(ex, *d.endpoint, *d.store, false);
    d.app = std::make_shared<control::App>(d.engine, 256);
    stream_lifecycle::HttpHandlerOptions options;
    // The handler sends its requests on through the device's own client. `options` is moved into
    // the handler below, so it must be filled completely before that.
    options.http = d.client;
    options.exchange = d.engine->exchange_answerer();
    d.router = taln::protocol::RouterBuilder(*d.endpoint)
                   .accept(std::string(shared::kPeerAlpn),
                           std::make_shared<stream_lifecycle::HttpHandler>(d.app, std::move(options)))
                   .spawn();
    co_return d;
}

struct Daemons {
    // start_daemons gives `a` the gateway, the peer entry and the local route, and `b` the route
    // to nginx.
    Device a, b;
    std::shared_ptr<support::http::Server> gateway;
    // Has the form "/" + 16 characters of B's id + "/" + 8 characters of the route hash; the file
    // name follows it directly.
    std::string prefix;
    std::string local_prefix;  // a local route of device A to the same nginx
};

// Holds the server by shared pointer in the coroutine's frame, so it stays alive for as long as it
// serves. The result is of no use to the bench and is dropped.
net::awaitable<void> serve(std::shared_ptr<support::http::Server> s) { (void)co_await s->serve(); }

// Runs on A's executor and wires the two devices together: B gets its route, A learns B's address
// and the local route, and then the gateway opens on A.
net::awaitable<std::shared_ptr<Daemons>> start_daemons(std::uint16_t nginx_port, net::any_io_executor b_executor) {
    auto ex = co_await net::this_coro::executor;
    auto d = std::make_shared<Daemons>();
    d->a = co_await make_device(1);
    // B is built on its own runtime, so its work runs on those threads; this coroutine waits for
    // it and carries on with its own executor.
    d->b = co_await net::co_spawn(b_executor, make_device(2), net::use_awaitable);
    // The remote route on B and the local one on A share this hash. The URLs differ only in the
    // device id in front of it.
    const std::string hash = "b0a7b0a7b0a7b0a7";
    d->b.app->routes().push_back({hash, "http://127.0.0.1:" + std::to_string(nginx_port), std::nullopt, std::nullopt});
    // A is handed B's id together with its bound loopback address, so it does not have to find B
    // by itself.
    std::optional<taln_base::EndpointAddr> where(std::in_place, d->b.endpoint->id());
    where->insert(taln_base::TransportAddr(d->b.endpoint->bound_addr()));
    co_await d->a.engine->upsert_peer(d->b.endpoint->id(), "manual", where);
    std::vector<control::LocalRoute> locals;
    locals.push_back({hash, "http://127.0.0.1:" + std::to_string(nginx_port)});
    co_await d->a.engine->set_local_routes(locals);
    // Uses A's own id, 8 characters of it, where the peer path further down uses 16 characters of
    // B's.
    d->local_prefix = "/" + d->a.engine->endpoint_id_text().substr(0, 8) + "/" + hash.substr(0, 8);
    // One router answers for peers and for local routes alike, which is why the "gateway" and
    // "local" targets share a port and differ only in prefix.
    auto router = gateway::router_with_local_routes(d->a.engine, d->a.client, support::http::Router());
    if (!router) throw std::runtime_error(router.error().chain_string());
    d->gateway = *support::http::Server::bind(ex, "127.0.0.1", 0, std::move(*router));
    // The server was bound to port 0, so the real port is known only now and is passed on to the
    // engine.
    d->a.engine->set_gateway_port(d->gateway->port());
    // Detached because serving lasts until main shuts the gateway down, while this coroutine has
    // to return the daemons.
    support::async::spawn(ex, serve(d->gateway)).detach();
    d->prefix = "/" + d->b.endpoint->id().to_string().substr(0, 16) + "/" + hash.substr(0, 8);
    co_return d;
}

}  // namespace

// Sets up the files, nginx, the optional ssh tunnel and the two runtimes, runs the cases over the
// chosen targets, and takes everything down again. Result lines go to stdout and failures to start
// go to stderr with status 1.
int main() {
    const std::size_t requests = env_size("BENCH_REQUESTS", 10000);
    const std::size_t bulk_mib = env_size("BENCH_BULK_MIB", 100);
    const std::size_t bulk_count = env_size("BENCH_BULK_COUNT", 5);

    // The process id in the name keeps two benches running at the same time out of each other's
    // files.
    fs::path dir = fs::temp_directory_path() / ("tolvane-bench-gateway-" + std::to_string(getpid()));
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "nginx");
    write_file(dir / "www" / "1k.bin", std::string(1024, 'k'));
    {
        std::ofstream out(dir / "www" / "bulk.bin", std::ios::binary);
        // The file is written from one repeated mebibyte, so its full size is never held in this
        // process's memory, whose RSS is reported later.
        std::string mib(1 << 20, 'b');
        for (std::size_t i = 0; i < bulk_mib; ++i) out << mib;
    }

    // nginx on loopback.
    const std::uint16_t nginx_port = free_port();
    // "daemon off" keeps nginx the direct child, so that Child can signal and reap it. The high
    // keepalive_requests lets one connection carry a whole run instead of being closed partway,
    // and with no access log direct requests are not charged for logging.
    write_file(dir / "nginx.conf",
               "daemon off;\nworker_processes 1;\npid " + (dir / "nginx.pid").string() +
                   ";\nerror_log " + (dir / "nginx" / "error.log").string() +
                   ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n keepalive_requests 1000000;\n"
                   " client_body_temp_path " + (dir / "nginx").string() + ";\n server {\n  listen 127.0.0.1:" +
                   std::to_string(nginx_port) + ";\n  root " + (dir / "www").string() + ";\n }\n}\n");
    Child nginx({"/usr/sbin/nginx", "-c", (dir / "nginx.conf").string(), "-p", (dir / "nginx").string()});
    if (!wait_port(nginx_port, std::chrono::seconds(10))) {
        std::fprintf(stderr, "bench-gateway: nginx did not start (is it installed? scripts/install-deps)\n");
        return 1;
    }

    // sshd on loopback with throwaway keys, and ssh -L to nginx.
    std::optional<Child> sshd, tunnel;
    // 0 means that the ssh path is not measured. Each failure below sets it back to 0, and only a
    // nonzero port becomes a target.
    std::uint16_t ssh_local = 0;
    if (fs::exists("/usr/sbin/sshd") && fs::exists("/usr/bin/ssh")) {
        const std::uint16_t sshd_port = free_port();
        ssh_local = free_port();
        // sshd builds that use this as their privilege separation directory refuse to start when
        // it is missing.
        fs::create_directories("/run/sshd");
        const auto host_key = dir / "host_key";
        const auto user_key = dir / "user_key";
        // The empty passphrase lets ssh use the key without asking, which BatchMode requires.
        bool keys = run_quiet("ssh-keygen -q -t ed25519 -N '' -f " + host_key.string()) &&
                    run_quiet("ssh-keygen -q -t ed25519 -N '' -f " + user_key.string());
        // The public half of the throwaway user key becomes sshd's list of accepted keys, so the
        // tunnel can log in with the private half.
        fs::copy_file(user_key.string() + ".pub", dir / "authorized_keys");
        fs::permissions(dir / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write);
        // StrictModes is off because sshd may otherwise reject a key file below a temporary
        // directory that others can write to. Root may log in by key, which the fallback user name
        // below relies on.
        write_file(dir / "sshd_config", "Port " + std::to_string(sshd_port) +
                                            "\nListenAddress 127.0.0.1\nHostKey " + host_key.string() +
                                            "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                                            "\nPidFile " + (dir / "sshd.pid").string() +
                                            "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                            "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n");
        if (keys) {
            // -D keeps sshd in the foreground; otherwise it would detach and the handle would hold
            // the pid of a process already gone.
            sshd.emplace(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", (dir / "sshd_config").string()});
            if (wait_port(sshd_port, std::chrono::seconds(10))) {
                const char* user = std::getenv("USER");
                // -N only forwards and runs no remote command. BatchMode makes ssh fail instead of
                // waiting at a prompt, and the /dev/null host file keeps the throwaway host key
                // out of the user's own list.
                tunnel.emplace(std::vector<std::string>{
                    "/usr/bin/ssh", "-N", "-i", user_key.string(), "-o", "StrictHostKeyChecking=no", "-o",
                    "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-p", std::to_string(sshd_port), "-L",
                    std::to_string(ssh_local) + ":127.0.0.1:" + std::to_string(nginx_port),
                    std::string(user != nullptr ? user : "root") + "@127.0.0.1"});
                // ssh opens its local port only after logging in, so an open port shows that the
                // key was accepted as well.
                if (!wait_port(ssh_local, std::chrono::seconds(10))) ssh_local = 0;
            } else {
                ssh_local = 0;
            }
        } else {
            ssh_local = 0;
        }
    }
    if (ssh_local == 0) std::printf("ssh -L: not measured (no sshd here, or it did not start)\n");

    // The two daemons, each on a runtime of its own with as many threads as the embedded daemon would run
    // here (BENCH_THREADS overrides), as two daemons on one machine would be.
    const auto runtime_threads = static_cast<unsigned>(env_size("BENCH_THREADS", support::async::runtime_thread_count()));
    std::printf("runtime threads: %u per daemon\n", runtime_threads);
    // Held in optionals so that the end of main can destroy the runtimes at a chosen moment, after
    // the daemons that use them.
    std::optional<support::async::Loops> runtime_a(std::in_place, runtime_threads);
    std::optional<support::async::Loops> runtime_b(std::in_place, runtime_threads);
#if defined(TOLVANE_HOP_TRACE) && TOLVANE_HOP_TRACE
    // Written by the driver threads and read here for the labels of the trace. start_daemons has
    // by then completed work on both loops, so both ids are set.
    std::atomic<int> tid_a{0}, tid_b{0};
    std::thread driver_a([&] {
        tid_a = hop::this_thread_id();
        runtime_a->run();
    });
    std::thread driver_b([&] {
        tid_b = hop::this_thread_id();
        runtime_b->run();
    });
#else
    std::thread driver_a([&] { runtime_a->run(); });
    std::thread driver_b([&] { runtime_b->run(); });
#endif
    // Used on the failure path and at the normal end. Both loops are told to stop before either is
    // joined, and the joins are required: destroying a std::thread that is still joinable ends the
    // program.
    const auto stop_runtime = [&] {
        runtime_a->stop();
        runtime_b->stop();
        driver_a.join();
        driver_b.join();
    };
    std::shared_ptr<Daemons> daemons;
    try {
        // Blocks this thread until the coroutine has finished on A's loop. An exception thrown
        // inside it comes out of get(), which is how a failed bind or store reaches the handler
        // below.
        daemons = net::co_spawn(runtime_a->main(), start_daemons(nginx_port, runtime_b->main().get_executor()),
                                net::use_future)
                      .get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-gateway: the daemons did not start: %s\n", e.what());
        stop_runtime();
        return 1;
    }

    std::vector<Target> targets;
    targets.push_back({"direct", nginx_port, ""});
    // The gateway's port and prefix exist only once start_daemons has returned, so the list cannot
    // be built earlier.
    targets.push_back({"gateway", daemons->gateway->port(), daemons->prefix});
    if (ssh_local != 0) targets.push_back({"ssh -L", ssh_local, ""});
    // The gateway's own share: the same nginx as a local route, without the peer connection.
    targets.push_back({"local", daemons->gateway->port(), daemons->local_prefix});

    // BENCH_ONLY=name keeps one path (direct, gateway, ssh -L or local), for profiling it alone.
    if (const char* only = std::getenv("BENCH_ONLY"); only != nullptr && *only != '\0') {
        // The name must match exactly, blank included for "ssh -L". An unknown name leaves no
        // targets, and the cases then print nothing.
        std::erase_if(targets, [&](const Target& t) { return t.name != only; });
    }
    const char* only_case = std::getenv("BENCH_CASE");
    const std::string wanted = only_case != nullptr ? only_case : "";
    // An unset or empty BENCH_CASE runs all the cases.
    const auto runs = [&](std::string_view name) { return wanted.empty() || wanted == name; };
    // At most 2000 by default, because one connection is the slow case: 10,000 requests give 2000,
    // and 500 give 500. BENCH_ONE overrides either.
    const std::size_t one = env_size("BENCH_ONE", std::min<std::size_t>(requests, 2000));
#if defined(TOLVANE_HOP_TRACE) && TOLVANE_HOP_TRACE
    // BENCH_ONLY may have removed the gateway, so it is searched for and the trace is skipped when
    // it is gone.
    if (const auto gw = std::find_if(targets.begin(), targets.end(), [](const Target& t) { return t.name == "gateway"; });
        gw != targets.end()) {
        std::map<int, std::string> names{{hop::this_thread_id(), "bench client"},
                                         {tid_a.load(), "device A, main loop"},
                                         {tid_b.load(), "device B, main loop"}};
        trace_one(*gw, env_size("BENCH_TRACE", 400), names);
    }
#endif
    if (runs("one")) {
        for (const auto& t : targets) small_one(t, one);
    }
    if (runs("many")) {
        for (const auto& t : targets) small_many(t, requests, 32);
    }
    if (runs("bulk")) {
        for (const auto& t : targets) bulk(t, bulk_mib, bulk_count);
    }

    // Looked up after the filter for the same reason: it may have been removed.
    const auto gateway = std::find_if(targets.begin(), targets.end(), [](const Target& t) { return t.name == "gateway"; });
    // Only a full run reports memory. The cases have gone before, so the first reading already
    // contains what the daemons keep once warm, and growth beyond it points to memory held per
    // request. The figure covers this whole process: both daemons and the client.
    if (wanted.empty()) {
        const std::uint64_t before = rss_kib();
        if (gateway != targets.end()) small_many(*gateway, requests, 8);
        const std::uint64_t after = rss_kib();
        std::printf("gateway RSS over %zu requests: %llu KiB -> %llu KiB\n", requests,
                    static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
    }

    // The order matters. The gateway stops first, then the loops are stopped and joined so that no
    // thread still runs daemon code, then the daemons are destroyed, and the runtimes last,
    // because the daemons' objects hold their executors.
    daemons->gateway->shutdown();
    stop_runtime();
    daemons.reset();
    runtime_a.reset();
    runtime_b.reset();
    std::error_code ignored;
    // With the error code a file that cannot be removed does not throw at the very end.
    fs::remove_all(dir, ignored);
    // The children are ended on return, in reverse order of declaration: the tunnel, then sshd,
    // then nginx.
    return 0;
}
