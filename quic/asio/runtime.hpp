// What the driver needs from its host: somewhere to run tasks, timers and a clock.
//
// Every task of the driver (the endpoint's receive loop, one task per connection) is started through
// `Runtime::spawn`, so the host can close the runtime and wait for them. The endpoint library gives
// each endpoint its own runtime; `AsioRuntime` is a plain one over an executor, for tests and tools:
//
//     auto rt = std::make_shared<AsioRuntime>(ctx.get_executor());   // or (ex, virtual_clock.clock())
//     ... endpoints and connections ...
//     rt->close();                       // aborts every task and refuses new ones
//     co_await rt->join();               // every task has ended
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/asio/socket.hpp"
#include "quic/types.hpp"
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

class AsioRuntime final : public Runtime {
public:
    explicit AsioRuntime(boost::asio::any_io_executor ex, support::async::Clock clock = {});
    ~AsioRuntime() override;

    boost::asio::any_io_executor executor() const override { return ex_; }
    void spawn(boost::asio::awaitable<void> task) override;
    support::async::Timer make_timer(Instant deadline) const override;
    Instant now() const override { return clock_.now(); }
    // support::udp cannot adopt a descriptor yet: always an error (EOPNOTSUPP); bind a UdpSocket instead.
    support::Expected<std::unique_ptr<DatagramSocket>, support::Error> wrap_udp(int native_handle) override;

    const support::async::Clock& clock() const { return clock_; }
    // Refuses new tasks and aborts the running ones.
    void close();
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }
    // Completes once every task has ended (call after close(), or when the tasks end by themselves).
    boost::asio::awaitable<void> join();
    // Tasks started and not yet ended.
    std::size_t task_count() const;

private:
    void reap();

    boost::asio::any_io_executor ex_;
    support::async::Clock clock_;
    support::async::TaskSet<void> tasks_;
    std::atomic<bool> closed_{false};
};

}  // namespace quic::asio
