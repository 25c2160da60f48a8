// A multi-threaded runtime made of one event loop per worker thread. For implementation files only (it
// brings in Asio).
//
//     support::async::Loops runtime(support::async::runtime_thread_count());
//     asio::co_spawn(runtime.main(), run(), asio::detached);   // run() calls runtime.stop() at its end
//     runtime.run();                                            // drives the main loop on this thread
//
// Why not one io_context run by every worker: there, the thread that waited in epoll hands each I/O
// completion to the shared queue and wakes another worker to wait in its place, so every network event
// of a request costs a thread wake-up and a context switch, and a single request's latency grows with
// the number of threads. Here each loop is an io_context that exactly one thread runs: a task and what it
// spawns stay on their loop, and independent connections are spread over the loops (`place_on_loop`) so
// that they run in parallel.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace support::async {

// A place on a loop for one connection: the loop's executor, counted toward that loop's load while the
// place is held (it may outlive the runtime).
class LoopPlace {
public:
    LoopPlace() = default;
    LoopPlace(LoopPlace&& other) noexcept;
    LoopPlace& operator=(LoopPlace&& other) noexcept;
    ~LoopPlace();

    const boost::asio::any_io_executor& executor() const { return executor_; }

private:
    friend LoopPlace place_on_loop(const boost::asio::any_io_executor& ex, unsigned keep_home);
    LoopPlace(boost::asio::any_io_executor executor, std::shared_ptr<std::atomic<unsigned>> load)
        : executor_(std::move(executor)), load_(std::move(load)) {}
    void release() noexcept;

    boost::asio::any_io_executor executor_;
    std::shared_ptr<std::atomic<unsigned>> load_;
};

class Loops {
public:
    // `threads` loops (at least one), each to be run by a thread of its own.
    explicit Loops(unsigned threads);
    // Stops every loop, joins the threads, then takes apart the work still queued on each loop while
    // every loop still exists (queued work may hold sockets and timers of other loops).
    ~Loops();
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    // The loop that `run()` drives on its caller's thread.
    boost::asio::io_context& main();

    // Starts a thread for each other loop and runs the main loop on this thread until `stop()`. A
    // handler that throws is logged and its loop goes on. Call once.
    void run();
    // Ends `run()` and the other loops' threads soon. Thread-safe; may be called from a handler.
    void stop();

private:
    class Loop;
    friend LoopPlace place_on_loop(const boost::asio::any_io_executor& ex, unsigned keep_home);

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
};

// A place on the loop of the runtime that runs `ex`: `ex`'s own loop while it holds fewer than
// `keep_home` places, else the loop with the fewest places held, ties going to `ex`'s own. A few
// connections stay on the thread of what accepted them, with the rest of their requests' work, so that
// no request pays a hand-off between threads; many share the runtime's threads. On no such runtime (a
// plain io_context, as tests use), `ex` itself, counted nowhere.
LoopPlace place_on_loop(const boost::asio::any_io_executor& ex, unsigned keep_home = 1);

}  // namespace support::async
