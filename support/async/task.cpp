#include "support/async/task.hpp"

#include "support/async/strand.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace support::async::detail {

namespace {
std::atomic<TaskId> g_next_task_id{1};

// The number of tasks alive on one execution context; lives as long as the context.
class LiveTaskCount final : public asio::execution_context::service {
public:
    using key_type = LiveTaskCount;
    static inline asio::execution_context::id id;
    explicit LiveTaskCount(asio::execution_context& context) : asio::execution_context::service(context) {}
    void shutdown() override {}
    std::atomic<std::int64_t> count{0};
};

std::atomic<std::int64_t>& live_count_of(const asio::any_io_executor& ex) {
    return asio::use_service<LiveTaskCount>(asio::query(ex, asio::execution::context)).count;
}
}  // namespace

// A task spawned from another task gets a strand of its own over its parent's io_context executor.
TaskCoreBase::TaskCoreBase(const asio::any_io_executor& ex)
    : id(g_next_task_id.fetch_add(1, std::memory_order_relaxed)),
      strand(make_continuing_strand(ex)),
      live(&live_count_of(ex)) {}

void TaskCoreBase::abort(const std::shared_ptr<TaskCoreBase>& core) {
    if (core->abort_requested.exchange(true, std::memory_order_acq_rel)) return;
    // A handle dropped after its task ended (the common case at the end of a request) has nothing to
    // cancel: no hand-off at all.
    if (core->ended.load(std::memory_order_acquire)) return;
    // Cancellation signals are not thread-safe: emit on the task's own strand, after what this thread
    // is running now (a continuation, not a wake-up of another thread).
    asio::defer(core->strand, [core] {
        if (!core->finished) core->signal.emit(asio::cancellation_type::terminal);
    });
}

std::variant<Aborted, Panicked> classify_exception(bool abort_requested, std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        if (abort_requested && se.code() == asio::error::operation_aborted) return Aborted{};
        return Panicked{se.what(), e};
    } catch (const std::exception& ex) {
        return Panicked{ex.what(), e};
    } catch (...) {
        return Panicked{"unknown exception", e};
    }
}

void launch(std::shared_ptr<TaskCoreBase> core, asio::awaitable<void> body) {
    core->live->fetch_add(1, std::memory_order_acq_rel);
    auto& signal = core->signal;
    asio::co_spawn(core->strand, std::move(body),
                   asio::bind_cancellation_slot(signal.slot(), [core](std::exception_ptr) {
                       // run_task catches everything; nothing can arrive here but allocation failures
                       // of the coroutine machinery, which are dropped rather than thrown into run().
                   }));
}

}  // namespace support::async::detail

namespace support::async {

std::uint64_t live_tasks(const asio::any_io_executor& ex) {
    const std::int64_t n = detail::live_count_of(ex).load(std::memory_order_acquire);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace support::async
