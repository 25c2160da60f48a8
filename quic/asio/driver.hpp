// Inside the driver: the state an endpoint and its connections share between the endpoint's receive
// task, one task per connection, and the handles in the application's hands.
//
// Locks: a connection's mutex (its Hub::m) guards its sans-I/O Connection and its waiting operations;
// the endpoint's mutex guards the sans-I/O Endpoint, the connection table and the accept queue. When
// both are held, the connection's is taken first. A connection's datagram processing runs under both,
// because the Connection asks the Endpoint for new connection IDs from there.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/asio/ops.hpp"
#include "quic/asio/runtime.hpp"
#include "quic/asio/socket.hpp"
#include "quic/conn/connection.hpp"
#include "quic/endpoint/endpoint.hpp"
#include <boost/asio/cancellation_signal.hpp>
#include "support/async/broadcast.hpp"
#include "support/async/notify.hpp"

namespace quic::asio::detail {

// Wait keys of a connection's operations.
inline constexpr std::uint64_t key_closed = 0;
inline constexpr std::uint64_t key_handshake = 1;
inline constexpr std::uint64_t key_accept_bi = 2;
inline constexpr std::uint64_t key_accept_uni = 3;
inline constexpr std::uint64_t key_open_bi = 4;
inline constexpr std::uint64_t key_open_uni = 5;
inline constexpr std::uint64_t key_datagram = 6;
inline constexpr std::uint64_t key_observed = 7;
inline constexpr std::uint64_t key_stream_read = 0, key_stream_write = 1, key_stream_stopped = 2;
constexpr std::uint64_t stream_key(std::uint64_t stream_id, std::uint64_t what) {
    return ((stream_id + 1) << 3) | what;
}
// Wait keys of the endpoint's operations.
inline constexpr std::uint64_t key_accept = 0;
inline constexpr std::uint64_t key_idle = 1;

// Path events retained for receivers that fall behind; older ones become a Lagged notice.
inline constexpr std::size_t path_event_capacity = 64;

// Transmits a connection task sends before it lets other work of its thread run.
inline constexpr std::size_t max_transmits_per_turn = 32;
// Transmits a step sends on its caller's thread; a longer burst is left to the connection task.
inline constexpr std::size_t max_transmits_per_step = 16;
// Open streams up to which a step sends what it left on its caller's thread. With more, steps of
// other streams are likely queued behind it, and the task's later look lets them share packets.
inline constexpr std::size_t max_streams_to_look_here = 8;
// Client Initials waiting for accept(); more are dropped (the client retries).
inline constexpr std::size_t max_pending_incoming = 256;
// Pause after a receive error that is not "network down", so a persistent error cannot spin.
inline constexpr std::chrono::milliseconds receive_error_pause{10};
// Largest datagram the core writes into a transmit buffer, per segment.
inline constexpr std::size_t tx_segment_capacity = 1500;

// Send buffers, one per connection task while it sends; a handful serve the whole endpoint.
class TxPool {
public:
    explicit TxPool(std::size_t capacity) : capacity_(capacity) {}
    std::unique_ptr<conn::TxBuffer> acquire();
    void release(std::unique_ptr<conn::TxBuffer> b);

private:
    std::mutex m_;
    std::size_t capacity_;
    std::vector<std::unique_ptr<conn::TxBuffer>> free_;
};

struct EndpointShared;

struct ConnShared final : Hub {
    ConnShared(std::shared_ptr<EndpointShared> endpoint, endpoint::ConnHandle h,
               std::unique_ptr<conn::Connection> c);

    const std::shared_ptr<EndpointShared> ep;
    const endpoint::ConnHandle handle;
    const Side side;
    const std::uint64_t stable_id;
    std::unique_ptr<conn::Connection> conn;  // under m
    support::async::Notify task_wake;        // wakes the connection task
    // Under m: the task looks at the connection again before it sleeps (it was woken, or it is still
    // sending), so a step needs no wake-up of its own.
    bool task_looking = true;
    // Under m, while the task sleeps: when it looks again by itself (none: only when woken).
    std::optional<Instant> task_wakes_at;
    // Under m: a step since the task last looked left it asleep, counting on task_wakes_at.
    bool wake_skipped = false;
    bool task_ended = false;                 // under m
    // What a step polled but the socket would not take. Set by that step under m; the task sends it
    // before anything else and then clears it under m. While it is set, steps poll nothing.
    struct Parked {
        std::unique_ptr<conn::TxBuffer> buf;
        conn::Transmit transmit;
    };
    std::optional<Parked> parked;
    // Under m: the sender steps use on their callers' threads, lent to one step at a time.
    std::unique_ptr<Sender> step_sender;
    // Set by the step that takes the look: whether it looks itself (see after_step).
    std::atomic<bool> look_here{false};
    bool lost_seen = false;                  // under m: waiters were told of the close
    bool alpn_seen = false;                  // under m
    // Set under m by the settle that first sees a close reason, and never cleared: while false, the
    // connection is open, which callers asking on every request learn without taking m.
    std::atomic<bool> closed_seen{false};
    // Path events for every subscriber; reset (ending the sequence) once the connection is closed.
    std::optional<support::async::BroadcastSender<conn::PathEvent>> path_events;
    std::optional<support::async::BroadcastSender<conn::NatEvent>> nat_events;  // likewise

    boost::asio::any_io_executor executor() const override;
    Instant now() const;
    // Under m: events to waiters, connection-ID changes to the endpoint's routing table.
    void settle(Completions& done) override;
    // Under m: whether the task must look at the connection now. A step that queued nothing to send
    // and brought no timer before the task's own wake-up leaves it asleep: waking it would cost a trip
    // through the scheduler (and at more threads a context switch) for a look that finds nothing.
    bool after_step_due(bool may_move_timers) override;
    // Without m, holding the look after_step_due() handed over: on a connection of few streams, sends
    // what the step left to send from the caller's thread, as the task would; that spares the task a
    // wake-up and the caller a hand-off. Otherwise wakes the task.
    void after_step() override;
    // Under m: one look at the connection, the task's or a step's: due timers fire, one transmit is
    // polled into `buf`, events are settled. Marks the task as looking (see task_looking).
    std::optional<conn::Transmit> look_once(Instant now, conn::TxBuffer& buf, Completions& done);
    // Under m: whether the connection's next timer comes before the task's own wake-up.
    bool timer_before_task_wakes() const;
    // The step's own look. The task is woken only for what it alone does: a timer brought forward, a
    // socket that would block, a long burst, the end.
    void look() noexcept;

    // One step on the connection from a handle: f(conn) under the lock, then settle and a wake-up
    // when the task must look.
    template <class F>
    auto locked_step(F&& f) -> decltype(f(std::declval<conn::Connection&>())) {
        return step(true, std::forward<F>(f));
    }
    // The same for a step that only acts on streams (finish, reset, stop, a dropped handle): it moves
    // no timer, so only what it leaves to send can call for the task.
    template <class F>
    auto stream_step(F&& f) -> decltype(f(std::declval<conn::Connection&>())) {
        return step(false, std::forward<F>(f));
    }
    template <class F>
    auto step(bool may_move_timers, F&& f) -> decltype(f(std::declval<conn::Connection&>())) {
        using R = decltype(f(std::declval<conn::Connection&>()));
        if constexpr (std::is_void_v<R>) {
            bool due;
            {
                Completions done;
                std::lock_guard lock(m);
                f(*conn);
                settle(done);
                due = after_step_due(may_move_timers);
            }
            if (due) after_step();
        } else {
            std::optional<R> r;
            bool due;
            {
                Completions done;
                std::lock_guard lock(m);
                r.emplace(f(*conn));
                settle(done);
                due = after_step_due(may_move_timers);
            }
            if (due) after_step();
            return std::move(*r);
        }
    }
    // A read-only look under the lock.
    template <class F>
    auto inspect(F&& f) -> decltype(f(std::declval<const conn::Connection&>())) {
        std::lock_guard lock(m);
        return f(static_cast<const conn::Connection&>(*conn));
    }
};

struct EndpointShared final : Hub {
    EndpointShared(endpoint::EndpointConfig config, std::shared_ptr<const endpoint::ServerConfig> server,
                   std::unique_ptr<DatagramSocket> socket, std::shared_ptr<Runtime> runtime);

    const std::shared_ptr<Runtime> runtime;
    const std::unique_ptr<DatagramSocket> socket;
    const std::size_t max_segments;
    TxPool tx_pool;
    // Ends the receive task: emitted on `receive_ex`, the receive task's strand.
    boost::asio::cancellation_signal stop_signal;

    // Under m:
    endpoint::Endpoint core;
    bool accepting;  // a server configuration is set
    std::unordered_map<endpoint::ConnHandle, std::shared_ptr<ConnShared>> conns;
    std::deque<endpoint::Incoming> incoming;
    bool closed = false;
    std::size_t users = 0;  // Endpoint handles
    bool stop_requested = false;
    std::optional<boost::asio::any_io_executor> receive_ex;  // set once the receive task runs
    // Stateless answers the application's verdicts send (refuse, retry).
    std::unique_ptr<Sender> verdict_sender;
    conn::TxBuffer verdict_tx{tx_segment_capacity};

    boost::asio::any_io_executor executor() const override { return runtime->executor(); }

    // Registers a new connection and starts its task. Called without locks.
    std::shared_ptr<ConnShared> adopt(endpoint::NewConnection nc);
    // The connection task has ended.
    void remove(const ConnShared& s);
    // Under m: stops the receive task once nothing is left for it to do; wakes wait_idle.
    void check_idle(Completions& done);
    // Under m: ends the receive task.
    void request_stop();
    // Closes every connection with the code and reason; stops accepting. Called without locks.
    void close_all(std::uint64_t code, std::string_view reason);
    // Under m: sends a stateless answer from verdict_tx, best effort.
    void send_answer(const conn::Transmit& t);
};

// The receive task and the connection task.
boost::asio::awaitable<void> run_endpoint(std::shared_ptr<EndpointShared> ep);
boost::asio::awaitable<void> run_connection(std::shared_ptr<ConnShared> s);

}  // namespace quic::asio::detail
