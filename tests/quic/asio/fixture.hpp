// Test harness of the driver: an io_context run in virtual time or on threads, endpoint pairs over
// loopback UDP or over an in-memory network whose sockets can coalesce datagrams (like receive
// offload), refuse sends with would_block, and fail receives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "quic/asio/endpoint.hpp"
#include "support/async/clock.hpp"
#include "support/async/notify.hpp"
#include "support/async/task.hpp"
#include "test_support.hpp"

namespace quic::asio::test {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Assertions inside coroutines, which cannot use ASSERT_*.
#define CO_ASSERT_TRUE(cond)                            \
    do {                                                \
        if (!(cond)) {                                  \
            ADD_FAILURE() << "expected true: " #cond;   \
            co_return;                                  \
        }                                               \
    } while (0)

// Runs coroutines on an io_context: in virtual time on the test's thread, or in real time on n threads.
class Harness {
public:
    enum class Mode { virtual_time, threads };
    explicit Harness(Mode mode = Mode::threads, int threads = 1);
    ~Harness();
    Harness(const Harness&) = delete;

    net::any_io_executor executor() { return ctx_.get_executor(); }
    const std::shared_ptr<AsioRuntime>& runtime() const { return rt_; }
    support::async::VirtualClock& clock() { return vc_; }
    bool is_virtual() const { return mode_ == Mode::virtual_time; }

    // Runs `aw` as a task until it ends; fails the test (and throws) on a panic or after `limit`.
    void run(net::awaitable<void> aw, std::chrono::nanoseconds limit = 20s);
    // Virtual time: lets everything ready run and time advance by `d`. Threads: sleeps `d`.
    void settle(std::chrono::nanoseconds d = 0ns);

private:
    Mode mode_;
    net::io_context ctx_;
    support::async::VirtualClock vc_;
    std::shared_ptr<AsioRuntime> rt_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// ---- In-memory network ----

struct MemOptions {
    bool coalesce = false;         // hand equal-size datagrams from one source to one slot, with a stride
    std::size_t block_every = 0;   // every n-th send attempt answers would_block (0: never)
    std::size_t transmit_segments = 1;
};

struct MemStats {
    std::atomic<std::uint64_t> sends{0}, would_blocks{0}, datagrams{0}, coalesced_slots{0}, max_stride_count{0};
};

class MemNet : public std::enable_shared_from_this<MemNet> {
public:
    std::unique_ptr<DatagramSocket> socket(const wire::SocketAddrV6& addr, MemOptions opts = {});
    // The next receive of the socket at `addr` fails with this errno.
    void fail_receive(const wire::SocketAddrV6& addr, int err);
    // Datagrams for `addr` are dropped while this returns true.
    void set_filter(std::function<bool(const wire::SocketAddrV6& from, const wire::SocketAddrV6& to)> drop);
    MemStats stats;

    struct Port;
    void deliver(const wire::SocketAddrV6& from, const wire::SocketAddrV6& to, std::span<const std::uint8_t> d);

private:
    std::mutex m_;
    std::map<wire::SocketAddrV6, std::shared_ptr<Port>> ports_;
    std::function<bool(const wire::SocketAddrV6&, const wire::SocketAddrV6&)> drop_;
};

wire::SocketAddrV6 mem_addr(std::uint8_t host, std::uint16_t port);

// ---- Endpoint pairs ----

struct PairOptions {
    conn::TransportSettings server_settings{};
    conn::TransportSettings client_settings{};
    bool memory = false;  // in-memory network instead of loopback UDP
    MemOptions mem{};
    std::vector<std::string> alpn = {"test/1"};
    std::shared_ptr<const crypto::TokenKey> token_key;  // the server's; enables Retry and NEW_TOKEN
};

struct Pair {
    std::optional<Endpoint> server, client;
    ClientConfig client_config;
    wire::SocketAddrV6 server_addr;
    std::shared_ptr<MemNet> net;  // memory pairs
};

Pair make_pair(Harness& h, const PairOptions& o = {});

// Connects the client to the server and accepts: {client connection, server connection}.
net::awaitable<std::pair<Connection, Connection>> connect_pair(Pair& p);

// Deterministic bytes for stream checks.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint64_t seed);

}  // namespace quic::asio::test
