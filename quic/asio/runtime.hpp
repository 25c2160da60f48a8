// What the driver needs from its host: somewhere to run tasks, timers and a clock.
//
// Every task of the driver (the endpoint's receive loop, one task per connection) is started through
// `Runtime::spawn`, so the host can close the runtime and wait for them. The endpoint library gives
// each endpoint its own runtime, labelled with the endpoint's short id; unlabelled ones serve tests and
// tools:
//
//     auto rt = std::make_shared<AsioRuntime>(ctx.get_executor());   // or (ex, virtual_clock.clock())
//     auto rt = std::make_shared<AsioRuntime>(ex, Clock{}, RuntimeLabel{short_id, "taln::runtime"});
//     ... endpoints and connections ...
//     rt->close();                       // cancels every task and refuses new ones
//     co_await rt->join();               // every task has ended
//
// Tasks are numbered 0, 1, 2, ... in the order of their spawn calls; each runs inside a TRACE span
// "runtime" with the fields `me` (the label) and `task_id`. A spawn after close() is dropped unrun with
// the DEBUG line "runtime closed, dropping spawned task". close() and spawn() exclude each other, so no
// task can slip in between close()'s refusal and its cancellation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/asio/socket.hpp"
#include "quic/types.hpp"
#include "support/async/cancel.hpp"
#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"

namespace quic::asio {

class Runtime {
public:
    virtual ~Runtime() = default;
    // Where the driver's tasks run; each gets a strand of its own over it.
    virtual boost::asio::any_io_executor executor() const = 0;
    // Starts a task; silently refused once the runtime is closed.
    virtual void spawn(boost::asio::awaitable<void> task) = 0;
    // A timer on the runtime's clock, armed for `deadline`.
    virtual support::async::Timer make_timer(Instant deadline) const = 0;
    // The monotonic clock.
    virtual Instant now() const = 0;
    // Wraps an operating-system UDP socket.
    virtual support::Expected<std::unique_ptr<DatagramSocket>, support::Error> wrap_udp(int native_handle) = 0;
};

// Who owns a runtime, for its log lines: `me` fills the field of that name, `target` is the log target.
struct RuntimeLabel {
    std::string me;
    std::string target = "quic::asio";
};

class AsioRuntime final : public Runtime {
public:
    explicit AsioRuntime(boost::asio::any_io_executor ex, support::async::Clock clock = {},
                         RuntimeLabel label = {});
    ~AsioRuntime() override;

    boost::asio::any_io_executor executor() const override { return ex_; }
    void spawn(boost::asio::awaitable<void> task) override;
    support::async::Timer make_timer(Instant deadline) const override;
    Instant now() const override { return clock_.now(); }
    // support::udp cannot adopt a descriptor yet: always an error (EOPNOTSUPP); bind a UdpSocket instead.
    support::Expected<std::unique_ptr<DatagramSocket>, support::Error> wrap_udp(int native_handle) override;

    const support::async::Clock& clock() const { return clock_; }
    // Refuses new tasks and cancels the running ones (each ends at its next suspension point; one that
    // has not run yet never runs).
    void close();
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }
    // Completes once every task has ended (call after close(), or when the tasks end by themselves).
    boost::asio::awaitable<void> join();
    // Tasks started and not yet ended.
    std::size_t task_count() const;
    // The number the next task will get.
    std::uint64_t task_counter() const { return task_counter_.load(std::memory_order_acquire); }
    const RuntimeLabel& label() const { return label_; }
    // "Runtime { id: .., tasks: .., cancel: .., task_counter: .. }".
    std::string debug_string() const;

private:
    void reap();

    boost::asio::any_io_executor ex_;
    support::async::Clock clock_;
    RuntimeLabel label_;
    support::async::TaskSet<void> tasks_;
    support::async::CancellationToken cancel_;
    std::atomic<std::uint64_t> task_counter_{0};
    // Held by spawn() from its closed check until the task is in `tasks_`, and by close(); so a task
    // is either in the set when close() cancels, or refused.
    std::mutex spawn_mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace quic::asio
