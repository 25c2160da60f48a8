/*
 * Runs test coroutines either on real worker threads or on a virtual clock stepped by the calling
 * thread, and builds the endpoint pairs they use. A test makes a harness, creates a client and a
 * server on its runtime and hands a coroutine to run(), which blocks until it ends and turns a
 * timeout or an exception into a test failure. The endpoints talk over loopback UDP or over a
 * memory network, where a send goes straight into the destination port's queue and wakes its
 * reader. On destruction the harness closes the runtime and waits for its tasks before it stops
 * the threads.
 */
#include "fixture.hpp"

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quic::asio::test {

// ---- Harness ----

Harness::Harness(Mode mode, int threads) : mode_(mode) {
    // No thread runs the context in this mode; handlers make progress only while `vc_` drives it
    // from the calling thread.
    if (mode_ == Mode::virtual_time) {
        rt_ = std::make_shared<AsioRuntime>(ctx_.get_executor(), vc_.clock());
        return;
    }
    rt_ = std::make_shared<AsioRuntime>(ctx_.get_executor());
    // The work guard must exist before the threads start, because run() returns as soon as a
    // context has nothing to do.
    work_.emplace(ctx_.get_executor());
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Harness::~Harness() {
    rt_->close();
    if (mode_ == Mode::virtual_time) {
        // join() is a coroutine and needs the context driven to finish; the 10 minutes are
        // virtual. Releasing the runtime can queue more handlers, so the ready ones are run once
        // more.
        auto h = support::async::spawn(ctx_.get_executor(), rt_->join());
        vc_.run_until(ctx_, [&] { return h.is_finished(); }, 10min);
        rt_.reset();
        vc_.run_ready(ctx_);
        return;
    }
    {
        std::promise<void> joined;
        auto f = joined.get_future();
        // The lambda captures nothing and takes the runtime by value, since a coroutine's frame
        // keeps its parameters but not the closure's captures.
        auto join = [](std::shared_ptr<AsioRuntime> rt, std::promise<void>& p) -> net::awaitable<void> {
            co_await rt->join();
            p.set_value();
        };
        auto h = support::async::spawn(ctx_.get_executor(), join(rt_, joined));
        if (f.wait_for(10s) != std::future_status::ready)
            ADD_FAILURE() << "runtime tasks did not end: " << rt_->task_count() << " left";
        h.detach();
    }
    rt_.reset();
    // Dropping the guard lets run() return in each thread; joining first would block forever.
    work_.reset();
    for (auto& t : threads_) t.join();
}

void Harness::run(net::awaitable<void> aw, std::chrono::nanoseconds limit) {
    if (mode_ == Mode::virtual_time) {
        auto h = support::async::spawn(ctx_.get_executor(), std::move(aw));
        if (!vc_.run_until(ctx_, [&] { return h.is_finished(); }, limit)) {
            ADD_FAILURE() << "test task did not finish in virtual time";
            throw std::runtime_error("timeout");
        }
        auto r = h.try_join();
        if (r && r->is_panicked()) {
            ADD_FAILURE() << "test task panicked: " << r->panic().message;
            throw std::runtime_error("panic");
        }
        return;
    }
    // The promise is shared because a timeout unwinds this function while the coroutine may still
    // be running and about to set it.
    auto done = std::make_shared<std::promise<std::string>>();
    auto f = done->get_future();
    auto guarded = [](net::awaitable<void> body,
                      std::shared_ptr<std::promise<std::string>> p) -> net::awaitable<void> {
        std::string err;
        try {
            co_await std::move(body);
        } catch (const std::exception& e) {
            // An empty string stands for success, so an exception with an empty message needs a
            // text of its own.
            err = e.what();
            if (err.empty()) err = "exception";
        }
        p->set_value(err);
    };
    auto h = support::async::spawn(ctx_.get_executor(), guarded(std::move(aw), done));
    if (f.wait_for(limit) != std::future_status::ready) {
        h.abort();
        ADD_FAILURE() << "test task did not finish in time";
        throw std::runtime_error("timeout");
    }
    h.detach();
    if (auto err = f.get(); !err.empty()) {
        ADD_FAILURE() << "test task threw: " << err;
        throw std::runtime_error(err);
    }
}

// With a virtual clock, a zero duration still runs the handlers that are ready, without moving
// time.
void Harness::settle(std::chrono::nanoseconds d) {
    if (mode_ == Mode::virtual_time) {
        vc_.run_ready(ctx_);
        if (d > 0ns) vc_.advance(ctx_, d);
        return;
    }
    std::this_thread::sleep_for(d);
}

// ---- In-memory network ----

wire::SocketAddrV6 mem_addr(std::uint8_t host, std::uint16_t port) {
    return wire::SocketAddrV6::from_v4({10, 0, 0, host}, port);
}

// Shared by the network's map, the socket and its senders. `m` guards `queue` and `fail`; `addr`
// and `opts` are set before the port is published and not changed afterwards.
struct MemNet::Port {
    struct Datagram {
        wire::SocketAddrV6 from;
        std::vector<std::uint8_t> bytes;
    };
    wire::SocketAddrV6 addr;
    MemOptions opts;
    std::mutex m;
    std::deque<Datagram> queue;
    std::optional<int> fail;
    support::async::Notify readable;
    std::atomic<std::uint64_t> attempts{0};
};

namespace {

class MemSender final : public Sender {
public:
    MemSender(std::shared_ptr<MemNet> net, std::shared_ptr<MemNet::Port> port)
        : net_(std::move(net)), port_(std::move(port)) {}

    support::Expected<SendStatus, support::Error> try_send(const Transmit& t) override {
        // With block_every = 3, attempts 3, 6 and 9 are turned away with nothing sent, and the
        // retry, attempt 4, goes through. Zero turns this off. The count belongs to the port, so
        // all its senders share it.
        const auto n = port_->attempts.fetch_add(1) + 1;
        if (port_->opts.block_every && n % port_->opts.block_every == 0) {
            net_->stats.would_blocks.fetch_add(1);
            return SendStatus::would_block;
        }
        net_->stats.sends.fetch_add(1);
        // One transmit may hold several datagrams: 2500 bytes with a segment size of 1200 are
        // delivered as 1200, 1200 and 100.
        const std::size_t seg = t.segment_size.value_or(t.contents.size());
        for (std::size_t off = 0; off < t.contents.size(); off += seg)
            net_->deliver(port_->addr, t.destination,
                          t.contents.subspan(off, std::min(seg, t.contents.size() - off)));
        return SendStatus::sent;
    }
    net::awaitable<support::Expected<void, support::Error>> async_wait_writable() override {
        // A block is only simulated, so there is nothing to wait for; one trip through the
        // executor makes the caller yield before it retries.
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
        co_return support::Expected<void, support::Error>{};
    }

private:
    std::shared_ptr<MemNet> net_;
    std::shared_ptr<MemNet::Port> port_;
};

class MemSocket final : public DatagramSocket {
public:
    MemSocket(std::shared_ptr<MemNet> net, std::shared_ptr<MemNet::Port> port)
        : net_(std::move(net)), port_(std::move(port)) {}

    net::awaitable<support::Expected<std::size_t, support::Error>> async_receive(
        std::span<RecvSlot, recv_batch_size> slots) override {
        for (;;) {
            // Taken before the queue is checked, so the waiter already exists if a datagram
            // arrives between the unlock and the wait.
            auto waiting = port_->readable.notified();
            {
                std::lock_guard lock(port_->m);
                // A set failure goes ahead of queued datagrams and is cleared, so it is reported
                // once and the queue is kept for the next call.
                if (port_->fail) {
                    const int err = *port_->fail;
                    port_->fail.reset();
                    co_return support::unexpected(support::Error::from_errno(err));
                }
                if (!port_->queue.empty()) co_return fill(slots);
            }
            // The lock is released by now: deliver() needs it to push, and the coroutine may
            // resume on another thread, which must not unlock a mutex it didn't lock.
            co_await waiting.wait();
        }
    }
    wire::SocketAddrV6 local_addr() const override { return port_->addr; }
    bool may_fragment() const override { return false; }
    std::size_t max_receive_segments() const override { return port_->opts.coalesce ? 64 : 1; }
    std::size_t max_transmit_segments() const override { return port_->opts.transmit_segments; }
    std::unique_ptr<Sender> create_sender() const override { return std::make_unique<MemSender>(net_, port_); }

private:
    // Caller holds the port's lock.
    std::size_t fill(std::span<RecvSlot, recv_batch_size> slots) {
        std::size_t n = 0;
        auto& q = port_->queue;
        while (n < slots.size() && !q.empty()) {
            RecvSlot& s = slots[n];
            auto d = std::move(q.front());
            q.pop_front();
            std::memcpy(s.buffer.data(), d.bytes.data(), d.bytes.size());
            s.len = d.bytes.size();
            s.stride = d.bytes.size();
            s.source = d.from;
            s.dst_ip = port_->addr.ip;
            s.ecn.reset();
            std::size_t count = 1;
            // Receive offload: equal-size datagrams of one source, the last one possibly shorter.
            while (port_->opts.coalesce && !q.empty() && q.front().from == s.source && count < 64 &&
                   q.front().bytes.size() <= s.stride && s.len + q.front().bytes.size() <= s.buffer.size()) {
                // The reader splits a slot by its stride, so only the last piece may be shorter.
                // Queued sizes 1200, 1200, 500, 1200 give one slot of 2900 bytes with stride 1200,
                // and the fourth datagram starts the next slot.
                const bool last = q.front().bytes.size() < s.stride;
                std::memcpy(s.buffer.data() + s.len, q.front().bytes.data(), q.front().bytes.size());
                s.len += q.front().bytes.size();
                q.pop_front();
                ++count;
                if (last) break;
            }
            if (count > 1) net_->stats.coalesced_slots.fetch_add(1);
            auto prev = net_->stats.max_stride_count.load();
            // Keeps a running maximum: a failed exchange reloads `prev`, and the loop ends once
            // the stored value is at least `count`.
            while (count > prev && !net_->stats.max_stride_count.compare_exchange_weak(prev, count)) {
            }
            ++n;
        }
        return n;
    }

    std::shared_ptr<MemNet> net_;
    std::shared_ptr<MemNet::Port> port_;
};

}  // namespace

std::unique_ptr<DatagramSocket> MemNet::socket(const wire::SocketAddrV6& addr, MemOptions opts) {
    auto p = std::make_shared<Port>();
    p->addr = addr;
    p->opts = opts;
    {
        std::lock_guard lock(m_);
        // Binding an address again replaces the map entry; the older socket keeps its port but
        // gets no new datagrams.
        ports_[addr] = p;
    }
    return std::make_unique<MemSocket>(shared_from_this(), std::move(p));
}

void MemNet::fail_receive(const wire::SocketAddrV6& addr, int err) {
    std::shared_ptr<Port> p;
    {
        std::lock_guard lock(m_);
        // Throws if no socket was ever bound to this address.
        p = ports_.at(addr);
    }
    {
        std::lock_guard lock(p->m);
        p->fail = err;
    }
    p->readable.notify_one();
}

void MemNet::set_filter(std::function<bool(const wire::SocketAddrV6&, const wire::SocketAddrV6&)> drop) {
    std::lock_guard lock(m_);
    drop_ = std::move(drop);
}

void MemNet::deliver(const wire::SocketAddrV6& from, const wire::SocketAddrV6& to,
                     std::span<const std::uint8_t> d) {
    std::shared_ptr<Port> p;
    {
        std::lock_guard lock(m_);
        // The filter runs with `m_` held, so one that calls set_filter() or fail_receive() would
        // lock it a second time.
        if (drop_ && drop_(from, to)) return;
        auto it = ports_.find(to);
        if (it == ports_.end()) return;
        // The port is copied out so that the network's lock is released before the port's lock is
        // taken.
        p = it->second;
    }
    stats.datagrams.fetch_add(1);
    {
        std::lock_guard lock(p->m);
        p->queue.push_back({from, {d.begin(), d.end()}});
    }
    p->readable.notify_one();
}

// ---- Endpoint pairs ----

Pair make_pair(Harness& h, const PairOptions& o) {
    static const auto server_key = quic::test::raw_key(1);
    static const auto client_key = quic::test::raw_key(2);
    Pair p;
    auto sc = std::make_shared<ServerConfig>();
    sc->crypto = quic::test::raw_server(server_key, o.alpn);
    sc->settings = o.server_settings;
    sc->token_key = o.token_key;
    p.client_config.crypto = quic::test::raw_client(client_key, server_key, o.alpn);
    p.client_config.settings = o.client_settings;

    std::unique_ptr<DatagramSocket> ss, cs;
    if (o.memory) {
        p.net = std::make_shared<MemNet>();
        ss = p.net->socket(mem_addr(1, 443), o.mem);
        cs = p.net->socket(mem_addr(2, 5000), o.mem);
    } else {
        support::udp::BindOptions b;
        b.addr = *support::udp::SocketAddr::parse("127.0.0.1:0");
        auto s1 = UdpSocket::bind(h.executor(), b);
        auto s2 = UdpSocket::bind(h.executor(), b);
        if (!s1 || !s2) throw std::runtime_error("cannot bind loopback sockets");
        ss = std::move(*s1);
        cs = std::move(*s2);
    }
    // Loopback sockets bind to port 0 and the system picks the port, so the address is read back
    // from the socket, and before the socket is moved into the endpoint.
    p.server_addr = ss->local_addr();
    p.server = Endpoint::create({}, sc, std::move(ss), h.runtime()).value();
    p.client = Endpoint::create({}, nullptr, std::move(cs), h.runtime()).value();
    return p;
}

// The pair is held by reference and must outlive the coroutine. Failures are thrown, so they
// surface through Harness::run().
net::awaitable<std::pair<Connection, Connection>> connect_pair(Pair& p) {
    auto connecting = p.client->connect(p.client_config, p.server_addr, "server").value();
    auto in = co_await p.server->async_accept();
    if (!in) throw std::runtime_error("no incoming connection");
    auto accepting = in->accept().value();
    auto c = co_await connecting.async_wait();
    auto s = co_await accepting.async_wait();
    if (!c || !s) throw std::runtime_error("handshake failed");
    co_return std::pair<Connection, Connection>(std::move(*c), std::move(*s));
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> v(n);
    // A zero state would stay zero through the shifts below. The added 1 makes seed 0 start from
    // 1, whose first byte comes out as 0x41; the same seed gives the same bytes each time.
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

}  // namespace quic::asio::test
