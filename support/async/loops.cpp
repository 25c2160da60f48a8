#include "support/async/loops.hpp"

#include "support/async/post.hpp"
#include "support/log/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace support::async {

namespace asio = boost::asio;

namespace {

constexpr char kLogTarget[] = "support::async::loops";

}  // namespace

// Marks an io_context as a loop of a runtime, so that `place_on_loop` finds the runtime from an executor.
// Only a loop makes it; the defaults are there because Asio's service lookup must be able to construct one.
class LoopMark : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit LoopMark(asio::execution_context& ctx, Loops* group = nullptr, std::size_t index = 0)
        : service(ctx), group(group), index(index) {}
    void shutdown() override {}
    Loops* const group;
    const std::size_t index;
};

// One thread runs it, which the concurrency hint tells Asio: work queued from that thread stays in its
// private queue and no other thread is ever woken for it.
class Loops::Loop : public asio::io_context {
public:
    Loop(Loops& group, std::size_t index) : asio::io_context(1), work(asio::make_work_guard(*this)) {
        asio::make_service<LoopMark>(*this, &group, index);
    }
    // Shutting down destroys the queued handlers while the memory of every loop is still there.
    using asio::io_context::shutdown;

    // Runs until stopped; a handler that throws is logged and the loop goes on.
    void drive() noexcept {
        for (;;) {
            try {
                run();
                return;
            } catch (const std::exception& e) {
                TLOG_ERROR(kLogTarget, "a handler failed: {}", e.what());
            } catch (...) {
                TLOG_ERROR(kLogTarget, "a handler failed");
            }
        }
    }

    asio::executor_work_guard<asio::io_context::executor_type> work;
    // Places held; shared with them, as a place may outlive the runtime.
    std::shared_ptr<std::atomic<unsigned>> load = std::make_shared<std::atomic<unsigned>>(0);
};

Loops::Loops(unsigned threads) {
    const unsigned n = std::max(1u, threads);
    loops_.reserve(n);
    for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>(*this, i));
}

Loops::~Loops() {
    stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    for (auto& loop : loops_) loop->shutdown();
}

asio::io_context& Loops::main() { return *loops_.front(); }

void Loops::run() {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads_.emplace_back([loop = loops_[i].get(), i] {
            const std::string name = "tolvane-loop-" + std::to_string(i);
            pthread_setname_np(pthread_self(), name.c_str());
            loop->drive();
        });
    }
    loops_.front()->drive();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void Loops::stop() {
    for (auto& loop : loops_) loop->stop();
}

LoopPlace::LoopPlace(LoopPlace&& other) noexcept
    : executor_(std::move(other.executor_)), load_(std::move(other.load_)) {}

LoopPlace& LoopPlace::operator=(LoopPlace&& other) noexcept {
    if (this != &other) {
        release();
        executor_ = std::move(other.executor_);
        load_ = std::move(other.load_);
    }
    return *this;
}

LoopPlace::~LoopPlace() { release(); }

void LoopPlace::release() noexcept {
    if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
}

LoopPlace place_on_loop(const asio::any_io_executor& ex, unsigned keep_home) {
    const auto io = detail::io_executor_of(ex);
    if (!io) return LoopPlace(ex, {});
    auto& ctx = io->context();
    if (!asio::has_service<LoopMark>(ctx)) return LoopPlace(ex, {});
    const auto& mark = asio::use_service<LoopMark>(ctx);
    const auto& loops = mark.group->loops_;
    // Two places taken at once may both see the same loop as the least loaded; the next ones even out.
    Loops::Loop* best = loops[mark.index].get();
    if (unsigned least = best->load->load(std::memory_order_relaxed); least >= keep_home) {
        for (const auto& loop : loops) {
            const unsigned load = loop->load->load(std::memory_order_relaxed);
            if (load < least) {
                least = load;
                best = loop.get();
            }
        }
    }
    best->load->fetch_add(1, std::memory_order_relaxed);
    return LoopPlace(best->get_executor(), best->load);
}

}  // namespace support::async
