// Engines on loopback for the engine tests: each node is an endpoint bound on 127.0.0.1 with the peer
// ALPN, an in-memory peer store and an engine over both, serving its peers' streams: the address
// exchange through the engine's answering hook, and a few test paths.
#pragma once

#include "ci_gate.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/peer_stream.hpp"
#include "core/stream_lifecycle/http_handler.hpp"
#include "core/shared/exchange.hpp"
#include "core/shared/framing.hpp"
#include "support/async/task.hpp"
#include "taln/endpoint/connection.hpp"
#include "taln/endpoint/endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tolvane::engine::test {

namespace net = boost::asio;
using namespace std::chrono_literals;

// An io_context run by one thread for the whole test; `prepare` runs first on that thread (for
// example to enter a network namespace, where that thread's sockets are then made).
class Loop {
public:
    explicit Loop(std::function<void()> prepare = {})
        : work_(net::make_work_guard(ctx_)), thread_([this, prepare = std::move(prepare)] {
              if (prepare) prepare();
              ctx_.run();
          }) {}
    ~Loop() {
        work_.reset();
        ctx_.stop();
        thread_.join();
    }
    net::any_io_executor executor() { return ctx_.get_executor(); }

    template <class T>
    T run(net::awaitable<T> work, std::chrono::seconds limit = 60s) {
        if constexpr (std::is_void_v<T>) {
            auto future = net::co_spawn(ctx_, std::move(work), net::use_future);
            wait(future, limit);
            future.get();
        } else {
            // Held in an optional: the future's value need not be default-constructible.
            auto wrapped = [](net::awaitable<T> w) -> net::awaitable<std::optional<T>> { co_return co_await std::move(w); };
            auto future = net::co_spawn(ctx_, wrapped(std::move(work)), net::use_future);
            wait(future, limit);
            return std::move(*future.get());
        }
    }

private:
    template <class F>
    static void wait(F& future, std::chrono::seconds limit) {
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "timed out";
            throw std::runtime_error("timed out");
        }
    }

    net::io_context ctx_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::thread thread_;
};

// A network namespace of the test's own: `lo` up, then each of `setup` run inside it ("ip netns exec").
// Removed again with the object. Needs root.
class TestNetns {
public:
    TestNetns(const std::string& prefix, const std::vector<std::string>& setup)
        : name_(prefix + "-" + std::to_string(::getpid())) {
        (void)run("ip netns del " + name_);
        ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up");
        for (const auto& command : setup) ok_ = ok_ && run("ip netns exec " + name_ + " " + command);
    }
    ~TestNetns() { (void)run("ip netns del " + name_); }
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    bool ok() const { return ok_; }
    // Moves the calling thread into the namespace for good (the test's loop thread).
    bool enter() const {
        int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0) ::close(ns);
        return entered;
    }

private:
    static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
    std::string name_;
    bool ok_ = false;
};

// Why a namespace test cannot run here (not root), or nothing. Under CI=true such a test fails instead.
inline std::optional<std::string> netns_unavailable() {
    if (::geteuid() != 0) return std::string("needs root to create a network namespace (CI runs as root)");
    return std::nullopt;
}

inline taln_base::SecretKey node_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return taln_base::SecretKey::from_bytes(seed);
}

// A wall clock the test moves: starts at the real time.
struct TestWall {
    std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>(store::system_wall_ms());
    store::WallClock clock() const {
        return [ms = ms] { return ms->load(); };
    }
    void advance(std::uint64_t d) const { ms->fetch_add(d); }
};

inline EngineOptions options_at(const TestWall& wall) {
    EngineOptions o;
    o.wall_ms = wall.clock();
    return o;
}

// What a node's peers did on its streams.
struct Served {
    std::atomic<int> exchanges{0};
    std::atomic<int> requests{0};
    std::atomic<std::uint64_t> upload_bytes{0};
    std::atomic<bool> upload_exact{false};

    // How exchanges are answered: none, by the engine; kSilent, never; else these raw bytes.
    static constexpr std::string_view kSilent = "<silent>";
    void answer_exchanges_with(std::optional<std::string> raw) {
        std::lock_guard lock(m);
        exchange_answer = std::move(raw);
    }
    std::optional<std::string> exchange_override() {
        std::lock_guard lock(m);
        return exchange_answer;
    }

    // The body "/manifest.json" is answered with (status 200); none: 404.
    void answer_manifest_with(std::optional<std::string> body) {
        std::lock_guard lock(m);
        manifest = std::move(body);
    }
    std::optional<std::string> manifest_body() {
        std::lock_guard lock(m);
        return manifest;
    }

private:
    std::mutex m;
    std::optional<std::string> exchange_answer;
    std::optional<std::string> manifest;
};

struct Node {
    taln::endpoint::Endpoint endpoint;
    store::Store store;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Served> served = std::make_shared<Served>();
    support::async::TaskHandle<void> acceptor;

    taln_base::PublicKey id() const { return endpoint.id(); }
    taln_base::EndpointAddr direct_addr() const {
        taln_base::EndpointAddr a(endpoint.id());
        a.insert(taln_base::TransportAddr(endpoint.bound_addr()));
        return a;
    }
};

// The byte at offset i of a test body: a pattern that shows lost, repeated or reordered pieces.
inline char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 31 + (i >> 16)) & 0xff); }

// A request body of `size` pattern bytes in 64 KiB pieces.
class PatternBody final : public support::http::BodySource {
public:
    explicit PatternBody(std::uint64_t size) : size_(size) {}
    net::awaitable<support::Expected<std::optional<std::string>, support::Error>> next() override {
        if (at_ >= size_) co_return std::optional<std::string>();
        std::string piece(std::min<std::uint64_t>(65536, size_ - at_), '\0');
        for (auto& c : piece) c = pattern_byte(at_++);
        co_return std::optional<std::string>(std::move(piece));
    }

private:
    std::uint64_t size_;
    std::uint64_t at_ = 0;
};

inline net::awaitable<void> write_text(quic::asio::SendStream& send, std::string_view text) {
    (void)co_await send.async_write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads an upload to its end and checks it against the pattern.
inline net::awaitable<void> take_upload(std::shared_ptr<quic::asio::RecvStream> recv, std::string leftover,
                                        std::shared_ptr<Served> served) {
    std::uint64_t at = 0;
    bool exact = true;
    auto check = [&](const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) exact = exact && p[i] == pattern_byte(at++);
    };
    check(leftover.data(), leftover.size());
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto r = co_await recv->async_read(std::span(buf));
        if (!r) {
            exact = false;
            break;
        }
        if (r->end) break;
        check(reinterpret_cast<const char*>(buf.data()), r->bytes);
    }
    served->upload_bytes = at;
    served->upload_exact = exact;
}

// Test paths: "/.tolvane/addr" (the exchange), "/big?n=BYTES" (the upload is checked while BYTES of the
// pattern go back), "/manifest.json" (the body set with `answer_manifest_with`), "/silent" (reads the
// request, never answers), "/empty" (finishes at once), "/nohead" (70,000 bytes without a blank line),
// anything else 404.
inline net::awaitable<void> serve_stream(std::shared_ptr<Engine> engine, std::shared_ptr<Served> served,
                                         std::string remote_id, quic::asio::SendStream send,
                                         quic::asio::RecvStream recv) {
    std::string buffer;
    std::vector<std::uint8_t> piece(8192);
    std::size_t end = std::string::npos;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        auto r = co_await recv.async_read(std::span(piece));
        if (!r || r->end) co_return;
        buffer.append(reinterpret_cast<const char*>(piece.data()), r->bytes);
    }
    auto head = shared::parse_http_head(std::string_view(buffer).substr(0, end));
    std::string leftover = buffer.substr(end + 4);
    const std::string path = head.path.substr(0, head.path.find('?'));
    if (path == shared::kExchangePath) {
        served->exchanges++;
        if (auto raw = served->exchange_override()) {
            if (*raw == Served::kSilent) {
                (void)co_await recv.async_read_to_end(1 << 20);
                (void)co_await send.async_stopped();
                co_return;
            }
            co_await write_text(send, *raw);
            (void)send.finish();
            (void)co_await send.async_stopped();
            co_return;
        }
        stream_lifecycle::QuicExchangeStream stream(send, recv);
        co_await shared::answer_exchange(stream, head.headers, std::move(leftover), remote_id,
                                         engine->exchange_answerer());
        (void)co_await send.async_stopped();
        co_return;
    }
    served->requests++;
    if (path == "/silent") {
        (void)co_await recv.async_read_to_end(1 << 20);
        (void)co_await send.async_stopped();
        co_return;
    }
    if (auto manifest = served->manifest_body(); manifest && path == "/manifest.json") {
        co_await write_text(send, fmt::format("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                              "content-length: {}\r\n\r\n",
                                              manifest->size()));
        co_await write_text(send, *manifest);
        (void)send.finish();
        (void)co_await send.async_stopped();
        co_return;
    }
    if (path == "/empty") {
        (void)send.finish();
        (void)co_await send.async_stopped();
        co_return;
    }
    if (path == "/nohead") {
        co_await write_text(send, std::string(70'000, 'x'));
        (void)send.finish();
        (void)co_await send.async_stopped();
        co_return;
    }
    if (path == "/big") {
        const std::uint64_t n = std::stoull(head.path.substr(head.path.find("n=") + 2));
        auto shared_recv = std::make_shared<quic::asio::RecvStream>(std::move(recv));
        auto upload = support::async::spawn(co_await net::this_coro::executor, take_upload(shared_recv, std::move(leftover), served));
        co_await write_text(send, "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n\r\n");
        std::string chunk;
        for (std::uint64_t at = 0; at < n;) {
            chunk.resize(std::min<std::uint64_t>(1 << 20, n - at));
            for (auto& c : chunk) c = pattern_byte(at++);
            co_await write_text(send, chunk);
        }
        (void)send.finish();
        (void)co_await upload.join();
        (void)co_await send.async_stopped();
        co_return;
    }
    co_await write_text(send, "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n");
    (void)send.finish();
    (void)co_await send.async_stopped();
}

inline net::awaitable<void> serve_connection(std::shared_ptr<Engine> engine, std::shared_ptr<Served> served,
                                             taln::endpoint::Connection conn) {
    auto ex = co_await net::this_coro::executor;
    const std::string remote = conn.remote_id().to_string();
    for (;;) {
        auto s = co_await conn.inner().async_accept_bi();
        if (!s) co_return;
        support::async::spawn(ex, serve_stream(engine, served, remote, std::move(s->first), std::move(s->second)))
            .detach();
    }
}

inline net::awaitable<void> accept_loop(taln::endpoint::Endpoint ep, std::weak_ptr<Engine> weak,
                                        std::shared_ptr<Served> served) {
    auto ex = co_await net::this_coro::executor;
    while (auto incoming = co_await ep.accept()) {
        auto accepting = std::move(*incoming).accept();
        if (!accepting) continue;
        auto conn = co_await accepting->wait();
        auto engine = weak.lock();
        if (!conn || !engine) continue;
        support::async::spawn(ex, serve_connection(engine, served, std::move(*conn))).detach();
    }
}

// A node on 127.0.0.1; with `relay`, that relay is its only one (its home, once connected).
inline net::awaitable<Node> make_node(std::uint8_t n, EngineOptions options, bool nat_traversal = true,
                                      std::optional<taln_base::RelayUrl> relay = std::nullopt) {
    auto ex = co_await net::this_coro::executor;
    std::vector<std::string> alpns;
    alpns.emplace_back(shared::kPeerAlpn);
    auto builder = taln::endpoint::Builder::empty()
                       .preset(taln::endpoint::Minimal{})
                       .secret_key(node_key(n))
                       .alpns(std::move(alpns))
                       .transport_config(*transport_config())
                       .port_mapping(false)  // no router discovery on the host network from a test
                       .bind_addr(*taln_base::SocketAddr::parse("127.0.0.1:0"));
    if (relay) {
        std::vector<taln_relay::RelayConfig> relays;
        relays.push_back(taln_relay::RelayConfig{*relay, std::nullopt, std::nullopt});
        builder = std::move(builder).relay_mode(taln::endpoint::RelayChoice::custom_map(taln_relay::RelayMap(relays)));
    }
    auto bound = co_await std::move(builder).bind(ex);
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().chain_string());
    auto opened = co_await store::Store::open(std::nullopt);
    if (!opened) throw std::runtime_error("store failed: " + opened.error().chain_string());
    Node node{*bound, *opened, nullptr, std::make_shared<Served>(), {}};
    node.engine = Engine::create(ex, node.endpoint, node.store, nat_traversal, std::move(options));
    node.acceptor = support::async::spawn(ex, accept_loop(node.endpoint, node.engine, node.served));
    co_return node;
}

inline net::awaitable<void> close_node(Node& node) {
    node.acceptor.abort();
    co_await node.endpoint.close();
    (void)co_await node.store.shutdown();
}

}  // namespace tolvane::engine::test
