#include "quic/asio/driver.hpp"

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <variant>

#include <boost/asio/defer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/hop_trace.hpp"
#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"

namespace quic::asio::detail {

namespace net = boost::asio;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The socket's view of a transmit the core wrote into `buf`.
Transmit socket_transmit(const conn::Transmit& t, const conn::TxBuffer& buf) {
    Transmit out;
    out.destination = t.destination;
    out.ecn = t.ecn;
    out.contents = buf.contents(t.size);
    if (t.segment_size && *t.segment_size < t.size) out.segment_size = t.segment_size;
    out.src_ip = t.source_ip;
    return out;
}

std::uint64_t accept_key(stream::Dir d) { return d == stream::Dir::bi ? key_accept_bi : key_accept_uni; }
std::uint64_t open_key(stream::Dir d) { return d == stream::Dir::bi ? key_open_bi : key_open_uni; }

}  // namespace

// ---- TxPool ----

std::unique_ptr<conn::TxBuffer> TxPool::acquire() {
    {
        std::lock_guard lock(m_);
        if (!free_.empty()) {
            auto b = std::move(free_.back());
            free_.pop_back();
            return b;
        }
    }
    return std::make_unique<conn::TxBuffer>(capacity_);
}

void TxPool::release(std::unique_ptr<conn::TxBuffer> b) {
    std::lock_guard lock(m_);
    free_.push_back(std::move(b));
}

// ---- ConnShared ----

ConnShared::ConnShared(std::shared_ptr<EndpointShared> endpoint, endpoint::ConnHandle h,
                       std::unique_ptr<conn::Connection> c)
    : ep(std::move(endpoint)),
      handle(h),
      side(c->side()),
      stable_id(c->stable_id()),
      conn(std::move(c)),
      path_events(support::async::broadcast<conn::PathEvent>(path_event_capacity).first),
      nat_events(support::async::broadcast<conn::NatEvent>(path_event_capacity).first) {}

net::any_io_executor ConnShared::executor() const { return ep->runtime->executor(); }

Instant ConnShared::now() const { return ep->runtime->now(); }

void ConnShared::settle(Completions& done) {
    conn::Connection& c = *conn;
    while (auto e = c.poll_event()) {
        std::visit(Overloaded{
                       [&](const conn::HandshakeCompleted&) { wake(key_handshake, done); },
                       [&](const conn::HandshakeConfirmed&) {},
                       [&](const conn::ConnectionLost&) {},  // close_reason() below covers it
                       [&](const stream::StreamOpened& o) { wake(accept_key(o.dir), done); },
                       [&](const stream::StreamAvailable& o) { wake(open_key(o.dir), done); },
                       [&](const stream::StreamReadable& r) {
                           wake(stream_key(r.id.value, key_stream_read), done);
                       },
                       [&](const stream::StreamWritable& w) {
                           wake(stream_key(w.id.value, key_stream_write), done);
                       },
                       [&](const stream::StreamStopped& s) {
                           wake(stream_key(s.id.value, key_stream_write), done);
                           wake(stream_key(s.id.value, key_stream_stopped), done);
                       },
                       [&](const stream::StreamFinished& f) {
                           wake(stream_key(f.id.value, key_stream_stopped), done);
                       },
                       [&](const stream::DatagramReceived&) { wake(key_datagram, done); },
                       [&](const conn::ObservedAddressReceived&) { wake(key_observed, done); },
                       [&](const conn::PathEventsReady&) {
                           while (auto p = c.poll_path_event())
                               if (path_events) (void)path_events->send(std::move(*p));
                       },
                       [&](const conn::NatEventsReady&) {
                           while (auto n = c.poll_nat_event())
                               if (nat_events) (void)nat_events->send(std::move(*n));
                       },
                   },
                   *e);
    }
    if (!alpn_seen && !c.alpn().empty()) {
        alpn_seen = true;
        wake(key_handshake, done);
    }
    if (!closed_seen.load(std::memory_order_relaxed) && c.close_reason())
        closed_seen.store(true, std::memory_order_release);
    if (!lost_seen && (c.close_reason() || task_ended)) {
        lost_seen = true;
        // Events raised while closing are passed on first; then the sequence ends.
        while (auto p = c.poll_path_event())
            if (path_events) (void)path_events->send(std::move(*p));
        path_events.reset();
        while (auto n = c.poll_nat_event())
            if (nat_events) (void)nat_events->send(std::move(*n));
        nat_events.reset();
        wake_all(done);
    }
    // Connection-ID changes go to the routing table; the endpoint's lock comes after ours.
    std::optional<conn::EndpointEvent> first = c.poll_endpoint_event();
    if (first) {
        std::lock_guard lock(ep->m);
        ep->core.handle_event(handle, *first);
        while (auto e = c.poll_endpoint_event()) ep->core.handle_event(handle, *e);
    }
}

bool ConnShared::after_step_due(bool may_move_timers) {
    if (task_looking) return false;
    const conn::Connection& c = *conn;
    bool due = c.wants_transmit();
    if (!due && may_move_timers) due = timer_before_task_wakes();
    if (due) {
        task_looking = true;
        look_here.store(c.stream_count() <= max_streams_to_look_here, std::memory_order_relaxed);
    } else {
        wake_skipped = true;
    }
    return due;
}

bool ConnShared::timer_before_task_wakes() const {
    const auto next = conn->next_timeout();
    return next && (!task_wakes_at || *next < *task_wakes_at);
}

std::optional<conn::Transmit> ConnShared::look_once(Instant now, conn::TxBuffer& buf, Completions& done) {
    conn::Connection& c = *conn;
    task_looking = true;  // also for a step's look: a look of the task's meanwhile may have dropped it
    if (auto to = c.next_timeout(); to && *to <= now) c.on_timeout(now);
    auto t = c.poll_transmit(now, buf, ep->max_segments);
    settle(done);
    return t;
}

void ConnShared::after_step() {
    if (look_here.load(std::memory_order_relaxed)) {
        look();
    } else {
        TOLVANE_HOP("quic: a step wakes the task");
        task_wake.notify_one();
    }
}

void ConnShared::look() noexcept {
    bool task_needed = true;
    std::unique_ptr<conn::TxBuffer> buf;
    std::unique_ptr<Sender> sender;
    try {
        buf = ep->tx_pool.acquire();
        for (std::size_t sent = 0;; ++sent) {
            std::optional<conn::Transmit> t;
            {
                Completions done;
                std::lock_guard lock(m);
                // An ended task sends nothing more; a parked transmit goes first, from the task, and
                // so does a long burst.
                bool stop = task_ended || parked || sent == max_transmits_per_step;
                if (task_ended) task_needed = false;
                if (!stop) {
                    t = look_once(now(), *buf, done);
                    if (!t) {
                        stop = true;
                        // The task sleeps on unless it must arm an earlier timer, or end.
                        if (conn->state() != conn::State::drained && !timer_before_task_wakes()) {
                            task_looking = false;
                            wake_skipped = true;
                            task_needed = false;
                        }
                    }
                }
                if (stop) {
                    if (sender && !step_sender) step_sender = std::move(sender);
                    break;
                }
                if (!sender) sender = std::move(step_sender);
            }
            if (!sender) sender = ep->socket->create_sender();  // another step's look holds ours
            TOLVANE_HOP("quic: a step sends");
            auto r = sender->try_send(socket_transmit(*t, *buf));
            if (!r) {
                // The datagrams count as lost; recovery resends what matters.
                TLOG_DEBUG("quic::asio", "send to {} failed: {}", t->destination.to_string(), r.error().to_string());
            } else if (*r == SendStatus::would_block) {
                std::lock_guard lock(m);
                parked.emplace(Parked{std::move(buf), *t});
                if (!step_sender) step_sender = std::move(sender);
                break;
            }
        }
    } catch (...) {
        // Whatever was polled counts as lost; the task takes over.
        task_needed = true;
    }
    if (buf) ep->tx_pool.release(std::move(buf));
    if (task_needed) {
        TOLVANE_HOP("quic: a step wakes the task");
        task_wake.notify_one();
    }
}

// ---- EndpointShared ----

EndpointShared::EndpointShared(endpoint::EndpointConfig config,
                               std::shared_ptr<const endpoint::ServerConfig> server,
                               std::unique_ptr<DatagramSocket> sock, std::shared_ptr<Runtime> rt)
    : runtime(std::move(rt)),
      socket(std::move(sock)),
      max_segments(std::clamp<std::size_t>(socket->max_transmit_segments(), 1, max_segments_per_transmit)),
      tx_pool(max_segments * tx_segment_capacity),
      core(std::move(config), server),
      accepting(server != nullptr) {}

std::shared_ptr<ConnShared> EndpointShared::adopt(endpoint::NewConnection nc) {
    auto self = std::static_pointer_cast<EndpointShared>(shared_from_this());
    auto s = std::make_shared<ConnShared>(self, nc.handle, std::move(nc.connection));
    bool closing;
    {
        std::lock_guard lock(m);
        conns.emplace(s->handle, s);
        closing = closed;
    }
    runtime->spawn(run_connection(s));
    // The endpoint closed between creating the connection and registering it.
    if (closing) s->locked_step([&](conn::Connection& c) { c.close(s->now(), 0, ""); });
    return s;
}

void EndpointShared::remove(const ConnShared& s) {
    Completions done;
    std::lock_guard lock(m);
    // The drained event normally did this already; a task ended by its runtime leaves routes behind.
    core.handle_event(s.handle, conn::EndpointEvent{conn::EndpointEvent::Kind::drained, {}});
    conns.erase(s.handle);
    check_idle(done);
}

void EndpointShared::check_idle(Completions& done) {
    if (!conns.empty()) return;
    wake(key_idle, done);
    if (closed || users == 0) request_stop();
}

void EndpointShared::request_stop() {
    if (stop_requested) return;
    stop_requested = true;
    if (!receive_ex) return;  // the task sees the flag when it starts
    auto self = std::static_pointer_cast<EndpointShared>(shared_from_this());
    net::post(*receive_ex, [self] { self->stop_signal.emit(net::cancellation_type::terminal); });
}

void EndpointShared::close_all(std::uint64_t code, std::string_view reason) {
    std::vector<std::shared_ptr<ConnShared>> list;
    {
        Completions done;
        std::lock_guard lock(m);
        closed = true;
        accepting = false;
        for (auto& in : incoming) core.ignore(std::move(in));
        incoming.clear();
        wake(key_accept, done);
        list.reserve(conns.size());
        for (auto& [h, s] : conns) list.push_back(s);
        check_idle(done);
    }
    for (auto& s : list) {
        s->locked_step([&](conn::Connection& c) { c.close(s->now(), code, reason); });
    }
}

void EndpointShared::send_answer(const conn::Transmit& t) {
    if (!verdict_sender) verdict_sender = socket->create_sender();
    if (auto r = verdict_sender->try_send(socket_transmit(t, verdict_tx)); !r)
        TLOG_DEBUG("quic::asio", "answer to {} failed: {}", t.destination.to_string(), r.error().to_string());
}

// ---- The connection task ----

namespace {

net::awaitable<void> send_transmit(Sender& tx, const conn::Transmit& t, const conn::TxBuffer& buf) {
    const Transmit out = socket_transmit(t, buf);
    for (;;) {
        auto r = tx.try_send(out);
        if (!r) {
            // The datagrams count as lost; recovery resends what matters.
            TLOG_DEBUG("quic::asio", "send to {} failed: {}", t.destination.to_string(), r.error().to_string());
            co_return;
        }
        if (*r == SendStatus::sent) co_return;
        auto w = co_await tx.async_wait_writable();
        if (!w) {
            TLOG_DEBUG("quic::asio", "waiting to send failed: {}", w.error().to_string());
            co_return;
        }
    }
}

void finish_connection(const std::shared_ptr<ConnShared>& s) {
    {
        Completions done;
        std::lock_guard lock(s->m);
        s->task_ended = true;
        // A task ended from outside (its runtime closed) leaves the connection open: close it here, so
        // every handle sees a reason. Nothing is sent any more.
        if (!s->conn->close_reason()) s->conn->close(s->now(), 0, "");
        s->settle(done);
        s->wake_all(done);
    }
    s->ep->remove(*s);
}

}  // namespace

net::awaitable<void> run_connection(std::shared_ptr<ConnShared> s) {
    EndpointShared& ep = *s->ep;
    try {
        auto sender = ep.socket->create_sender();
        auto timer = ep.runtime->make_timer(ep.runtime->now());
        timer.disarm();
        bool woken = true;
        for (;;) {
            bool drained = false;
            std::optional<Instant> deadline;
            bool parked;
            {
                std::lock_guard lock(s->m);
                parked = s->parked.has_value();
            }
            if (parked) {
                // Steps only ask whether one is parked, and poll nothing until it is gone: it is
                // read here without the lock, and leaves before anything polled after it.
                co_await send_transmit(*sender, s->parked->transmit, *s->parked->buf);
                std::unique_ptr<conn::TxBuffer> sent_buf;
                {
                    std::lock_guard lock(s->m);
                    sent_buf = std::move(s->parked->buf);
                    s->parked.reset();
                }
                ep.tx_pool.release(std::move(sent_buf));
            }
            auto buf = ep.tx_pool.acquire();
            std::size_t sent = 0;
            for (;;) {
                std::optional<conn::Transmit> t;
                {
                    Completions done;
                    std::lock_guard lock(s->m);
                    conn::Connection& c = *s->conn;
                    const Instant now = ep.runtime->now();
                    // Steps from here on are seen by the looks that follow, up to the last one below.
                    t = s->look_once(now, *buf, done);
                    if (!t) {
                        deadline = c.next_timeout();
                        drained = c.state() == conn::State::drained;
                        // While steps arrive, the task looks again within an ACK delay at the latest:
                        // a packet received meanwhile then needs no wake-up just to start its ACK
                        // timer, which is due no earlier than that. The first look that finds the
                        // connection quiet drops the bound, so an idle connection sleeps on.
                        if ((woken || s->wake_skipped) && !drained && c.max_ack_delay() > Duration::zero()) {
                            const Instant bound = now + c.max_ack_delay();
                            if (!deadline || bound < *deadline) deadline = bound;
                        }
                        s->wake_skipped = false;
                        s->task_wakes_at = deadline;
                        s->task_looking = false;
                    }
                }
                if (!t) break;
                TOLVANE_HOP("quic: the task sends");
                co_await send_transmit(*sender, *t, *buf);
                // A turn for whatever else is queued; this thread then takes the sending up again.
                if (++sent % max_transmits_per_turn == 0)
                    co_await net::defer(co_await net::this_coro::executor, net::use_awaitable);
            }
            ep.tx_pool.release(std::move(buf));
            if (drained) break;
            if (deadline)
                timer.reset_at(*deadline);
            else
                timer.disarm();
            const auto r = co_await support::async::select_biased(s->task_wake.notified(), timer.on_elapsed());
            woken = r.index() == 0;
            TOLVANE_HOP(woken ? "quic: the task runs, woken" : "quic: the task runs, on its timer");
        }
    } catch (const std::exception& e) {
        // Aborted by the runtime, or a fault: either way the connection ends here.
        TLOG_DEBUG("quic::asio", "connection {} task ended: {}", s->stable_id, e.what());
    }
    finish_connection(s);
}

// ---- The receive task ----

namespace {

// Holds one connection's lock across consecutive datagrams for it.
class Current {
public:
    explicit Current(EndpointShared& ep) : ep_(ep) {}
    ~Current() { release(); }
    void switch_to(std::shared_ptr<ConnShared> s) {
        if (s == s_) return;
        release();
        s_ = std::move(s);
        lock_ = std::unique_lock(s_->m);
    }
    void feed(Instant now, const conn::RecvMeta& meta, std::span<std::uint8_t> datagram) {
        // The connection may ask the endpoint for connection IDs meanwhile.
        std::lock_guard lock(ep_.m);
        s_->conn->on_datagram(now, meta, datagram);
    }
    void release() {
        if (!s_) return;
        bool due;
        {
            // Delivered once the lock is released, when the receive task holds no lock: a read or an
            // accept that these datagrams finished goes on at once on this thread, in its own strand.
            Completions done(true);
            s_->settle(done);
            due = s_->after_step_due(true);
            lock_.unlock();
        }
        // Sending after a receipt (ACKs that opened the window, answers) stays the task's: the
        // receive task serves every connection of the endpoint.
        if (due) {
            TOLVANE_HOP("quic: a receipt wakes the task");
            s_->task_wake.notify_one();
        }
        s_.reset();
    }

private:
    EndpointShared& ep_;
    std::shared_ptr<ConnShared> s_;
    std::unique_lock<std::mutex> lock_;
};

void respond(Sender& tx, const conn::Transmit& t, const conn::TxBuffer& buf) {
    // Stateless answers are best effort: a full socket buffer drops them.
    if (auto r = tx.try_send(socket_transmit(t, buf)); !r)
        TLOG_DEBUG("quic::asio", "answer to {} failed: {}", t.destination.to_string(), r.error().to_string());
}

void dispatch(EndpointShared& ep, std::span<RecvSlot> slots, Sender& tx, conn::TxBuffer& response) {
    const Instant now = ep.runtime->now();
    Current current(ep);
    for (RecvSlot& slot : slots) {
        if (slot.len == 0) continue;
        conn::RecvMeta meta;
        meta.remote = slot.source;
        meta.local_ip = slot.dst_ip;
        meta.ecn = slot.ecn.value_or(0);
        const std::size_t stride = slot.stride == 0 ? slot.len : slot.stride;
        for (std::size_t off = 0; off < slot.len; off += stride) {
            auto datagram = slot.buffer.subspan(off, std::min(stride, slot.len - off));
            std::shared_ptr<ConnShared> target;
            {
                Completions done;
                std::lock_guard lock(ep.m);
                auto ev = ep.core.on_datagram(now, meta, datagram, response);
                if (auto* r = std::get_if<endpoint::Routed>(&ev)) {
                    if (auto it = ep.conns.find(r->handle); it != ep.conns.end()) target = it->second;
                } else if (auto* in = std::get_if<endpoint::NewIncoming>(&ev)) {
                    if (ep.accepting && !ep.closed && ep.incoming.size() < max_pending_incoming) {
                        ep.incoming.push_back(std::move(in->incoming));
                        ep.wake(key_accept, done);
                    } else {
                        ep.core.ignore(std::move(in->incoming));
                    }
                } else if (auto* resp = std::get_if<endpoint::Respond>(&ev)) {
                    respond(tx, resp->transmit, response);
                }
            }
            if (!target) continue;
            TOLVANE_HOP("quic: datagram received");
            current.switch_to(std::move(target));
            current.feed(now, meta, datagram);
        }
    }
}

// Every connection closes at once: the network is gone.
void network_down(EndpointShared& ep) {
    std::vector<std::shared_ptr<ConnShared>> list;
    {
        std::lock_guard lock(ep.m);
        for (auto& [h, s] : ep.conns) list.push_back(s);
    }
    for (auto& s : list) s->locked_step([&](conn::Connection& c) { c.close(s->now(), 0, "network down"); });
}

}  // namespace

namespace {

net::awaitable<void> receive_loop(std::shared_ptr<EndpointShared> ep) {
    std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[recv_batch_size * recv_buffer_size]);
    std::array<RecvSlot, recv_batch_size> slots;
    for (std::size_t i = 0; i < recv_batch_size; ++i)
        slots[i].buffer = std::span(storage.get() + i * recv_buffer_size, recv_buffer_size);
    conn::TxBuffer response(tx_segment_capacity);
    auto tx = ep->socket->create_sender();
    for (;;) {
        auto n = co_await ep->socket->async_receive(slots);
        if (!n) {
            // A socket over several transports reports its own error, caused by the system's.
            bool network_is_down = false;
            for (const support::Error* e = &n.error(); e != nullptr && !network_is_down; e = e->source()) {
                const auto code = e->error_code();
                network_is_down = code && code->value() == ENETDOWN;
            }
            if (network_is_down) {
                TLOG_WARN("quic::asio", "network down; closing every connection: {}", n.error().to_string());
                network_down(*ep);
                co_return;
            }
            TLOG_DEBUG("quic::asio", "receive failed: {}", n.error().to_string());
            co_await ep->runtime->make_timer(ep->runtime->now() + receive_error_pause).wait();
            continue;
        }
        dispatch(*ep, std::span(slots.data(), *n), *tx, response);
    }
}

}  // namespace

net::awaitable<void> run_endpoint(std::shared_ptr<EndpointShared> ep) {
    const auto ex = co_await net::this_coro::executor;
    {
        std::lock_guard lock(ep->m);
        if (ep->stop_requested) co_return;
        ep->receive_ex = ex;
    }
    // The loop runs as a child with a signal of our own, so the endpoint can end it; the runtime's
    // abort of this task is passed on to it. Both emit on this task's strand.
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.slot().is_connected())
        cs.slot().assign([ep](net::cancellation_type t) { ep->stop_signal.emit(t); });
    try {
        co_await net::co_spawn(ex, receive_loop(ep),
                               net::bind_cancellation_slot(ep->stop_signal.slot(), net::use_awaitable));
    } catch (const std::exception& e) {
        TLOG_DEBUG("quic::asio", "receive task ended: {}", e.what());
    }
}

}  // namespace quic::asio::detail
