// Tasks: coroutines started on an executor, with handles that abort them and report how they ended.
//
//     TaskHandle<int> h = spawn(ex, compute());   // aborts the task when `h` goes away
//     JoinResult<int> r = co_await h.join();      // Completed(value), Aborted or Panicked
//     h.detach();                                 // let it run on without a handle
//
//     TaskSet<void> tasks;                        // aborts every task when it goes away
//     tasks.spawn(ex, serve(conn));
//     while (auto r = co_await tasks.join_next()) { if (r->is_panicked()) log(r->panic().message); }
//
// Every task runs on a strand of its own (made over the given executor), so a task's code never runs on
// two threads at once. abort() is thread-safe: it emits a terminal cancellation on the task's strand,
// which ends the task at its current (or next) suspension point, whether that is a kit operation or an
// ordinary Asio operation; a task aborted before it first ran never runs. An exception that escapes a
// task is caught at the task boundary and reported as Panicked (message and exception_ptr) — it never
// reaches std::terminate or io_context::run(). The kit does not log: callers log join results.
#pragma once

#include "support/async/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace support::async {

using TaskId = std::uint64_t;

struct Aborted {};

struct Panicked {
    std::string message;       // what() of the exception, or "unknown exception"
    std::exception_ptr error;  // the exception itself
};

// How a task ended.
template <class T>
class JoinResult {
public:
    using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    JoinResult(TaskId id, value_type v) : id_(id), v_(std::in_place_index<0>, std::move(v)) {}
    JoinResult(TaskId id, Aborted a) : id_(id), v_(a) {}
    JoinResult(TaskId id, Panicked p) : id_(id), v_(std::move(p)) {}

    TaskId id() const noexcept { return id_; }
    bool is_completed() const noexcept { return v_.index() == 0; }
    bool is_aborted() const noexcept { return v_.index() == 1; }
    bool is_panicked() const noexcept { return v_.index() == 2; }

    value_type& value() & { return std::get<0>(v_); }
    value_type&& value() && { return std::get<0>(std::move(v_)); }
    const Panicked& panic() const { return std::get<2>(v_); }

    // "completed", "aborted" or "panicked: <message>"; for log lines.
    std::string to_string() const {
        if (is_completed()) return "completed";
        if (is_aborted()) return "aborted";
        return "panicked: " + panic().message;
    }

private:
    TaskId id_;
    std::variant<value_type, Aborted, Panicked> v_;
};

namespace detail {

struct TaskCoreBase {
    explicit TaskCoreBase(const boost::asio::any_io_executor& ex);

    const TaskId id;
    const boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;  // emitted only on `strand`
    std::atomic<bool> abort_requested{false};
    bool finished = false;                    // read and written on `strand`
    std::atomic<bool> ended{false};           // set once `finished` is; read anywhere
    // The live-task count of the execution context the task runs on (see live_tasks).
    std::atomic<std::int64_t>* live = nullptr;
    std::mutex m;
    bool result_ready = false;                // under m
    bool result_taken = false;                // under m
    WaitList joiners;                         // under m

    // Thread-safe. Ends the task at its next suspension point.
    static void abort(const std::shared_ptr<TaskCoreBase>& core);
};

// Aborted when the task was aborted and ended by operation_aborted; Panicked otherwise.
std::variant<Aborted, Panicked> classify_exception(bool abort_requested, std::exception_ptr e);

// co_spawns `body` on core->strand with core->signal as its cancellation slot.
void launch(std::shared_ptr<TaskCoreBase> core, boost::asio::awaitable<void> body);

template <class T>
struct TaskSetState;

template <class T>
struct TaskCore : TaskCoreBase {
    using TaskCoreBase::TaskCoreBase;
    std::optional<JoinResult<T>> result;     // under m
    std::weak_ptr<TaskSetState<T>> set;      // set before launch; then read-only

    void finish(JoinResult<T> r);
};

template <class T>
struct TaskSetState {
    std::mutex m;
    std::map<TaskId, std::shared_ptr<TaskCore<T>>> live;
    std::deque<JoinResult<T>> done;
    WaitList waiters;

    std::size_t size_locked() const { return live.size() + done.size(); }
};

template <class T>
void TaskCore<T>::finish(JoinResult<T> r) {
    if (auto s = set.lock()) {
        std::shared_ptr<TaskCore<T>> self;  // released outside the set's lock
        std::lock_guard lock(s->m);
        if (auto it = s->live.find(id); it != s->live.end()) {
            self = std::move(it->second);
            s->live.erase(it);
            s->done.push_back(std::move(r));
            s->waiters.wake_all();
        }
        return;
    }
    std::lock_guard lock(m);
    result.emplace(std::move(r));
    result_ready = true;
    joiners.wake_all();
}

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskCore<T>> core, boost::asio::awaitable<T> work) {
    std::optional<JoinResult<T>> r;
    if (core->abort_requested.load(std::memory_order_acquire)) {
        r.emplace(core->id, Aborted{});
    } else {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                r.emplace(core->id, std::monostate{});
            } else {
                r.emplace(core->id, co_await std::move(work));
            }
        } catch (...) {
            auto c = classify_exception(core->abort_requested.load(std::memory_order_acquire),
                                        std::current_exception());
            if (c.index() == 0) {
                r.emplace(core->id, Aborted{});
            } else {
                r.emplace(core->id, std::get<1>(std::move(c)));
            }
        }
    }
    core->finished = true;
    core->ended.store(true, std::memory_order_release);
    // Counted out before anyone waiting for the end wakes.
    if (core->live != nullptr) core->live->fetch_sub(1, std::memory_order_acq_rel);
    core->finish(std::move(*r));
}

template <class T>
class JoinBranch {
public:
    using value_type = JoinResult<T>;
    explicit JoinBranch(TaskCore<T>* c) : c_(c) {}
    std::optional<value_type> try_take() {
        std::lock_guard lock(c_->m);
        if (c_->result_taken) throw std::logic_error("task result already taken");
        if (!c_->result) return std::nullopt;
        c_->result_taken = true;
        std::optional<value_type> v(std::move(c_->result));
        c_->result.reset();
        return v;
    }
    bool arm(Waiter& w) {
        std::lock_guard lock(c_->m);
        if (c_->result || c_->result_taken) return true;
        c_->joiners.push_back(w);
        return false;
    }
    void disarm(Waiter& w) noexcept {
        std::lock_guard lock(c_->m);
        c_->joiners.remove(w);
    }

private:
    TaskCore<T>* c_;
};

}  // namespace detail

// Owns a running task; aborts it when destroyed (unless detached).
template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& o) noexcept {
        if (this != &o) {
            abort();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    TaskHandle(const TaskHandle&) = delete;
    ~TaskHandle() { abort(); }

    TaskId id() const noexcept { return core_ ? core_->id : 0; }
    // Thread-safe; no effect on a finished task.
    void abort() {
        if (core_) detail::TaskCoreBase::abort(core_);
    }
    // Lets the task run on; the handle becomes empty.
    void detach() noexcept { core_.reset(); }
    bool is_finished() const {
        if (!core_) return true;
        std::lock_guard lock(core_->m);
        return core_->result_ready;
    }
    bool valid() const noexcept { return core_ != nullptr; }

    // Waits for the end of the task. Call it once per task (a second call after it returned throws
    // std::logic_error). Cancellable: a cancelled join leaves task and result alone.
    boost::asio::awaitable<JoinResult<T>> join() {
        if (!core_) throw std::logic_error("join on an empty task handle");
        auto core = core_;
        detail::JoinBranch<T> b(core.get());
        co_return co_await detail::await_branch(b);
    }

    // The result if the task has ended, without waiting (and then takes it, as join() would).
    std::optional<JoinResult<T>> try_join() {
        if (!core_) throw std::logic_error("join on an empty task handle");
        return detail::JoinBranch<T>(core_.get()).try_take();
    }

    // Select branch; value JoinResult<T>.
    detail::JoinBranch<T> on_join() { return detail::JoinBranch<T>(core_.get()); }

private:
    template <class U>
    friend TaskHandle<U> spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<U>);
    explicit TaskHandle(std::shared_ptr<detail::TaskCore<T>> c) : core_(std::move(c)) {}
    std::shared_ptr<detail::TaskCore<T>> core_;
};

// Tasks started (spawn, TaskSet::spawn) on the execution context under `ex` and not yet ended: the
// tasks alive on that runtime, whoever started them. A task counts from its start, also before it
// first runs, to the end of its body (or of its abort).
std::uint64_t live_tasks(const boost::asio::any_io_executor& ex);

// Starts `work` as a task on a new strand over `ex`.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> work) {
    auto core = std::make_shared<detail::TaskCore<T>>(ex);
    detail::launch(core, detail::run_task<T>(core, std::move(work)));
    return TaskHandle<T>(std::move(core));
}

// A set of tasks whose ends are collected in the order they happen. Aborts all its tasks when
// destroyed. Thread-safe.
template <class T>
class TaskSet {
public:
    // Select branch: the next finished task's result; never ready while nothing has finished.
    class JoinNextBranch {
    public:
        using value_type = JoinResult<T>;
        explicit JoinNextBranch(detail::TaskSetState<T>* s) : s_(s) {}
        std::optional<value_type> try_take() {
            std::lock_guard lock(s_->m);
            if (s_->done.empty()) return std::nullopt;
            std::optional<value_type> v(std::move(s_->done.front()));
            s_->done.pop_front();
            return v;
        }
        bool arm(detail::Waiter& w) {
            std::lock_guard lock(s_->m);
            if (!s_->done.empty()) return true;
            s_->waiters.push_back(w);
            return false;
        }
        void disarm(detail::Waiter& w) noexcept {
            std::lock_guard lock(s_->m);
            s_->waiters.remove(w);
        }

    private:
        detail::TaskSetState<T>* s_;
    };

    TaskSet() : s_(std::make_shared<detail::TaskSetState<T>>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { abort_all(); }

    // Starts `work` as a task of the set (on a new strand over `ex`).
    TaskId spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> work) {
        auto core = std::make_shared<detail::TaskCore<T>>(ex);
        core->set = s_;
        {
            std::lock_guard lock(s_->m);
            s_->live.emplace(core->id, core);
        }
        detail::launch(core, detail::run_task<T>(core, std::move(work)));
        return core->id;
    }

    // The next task's end, in the order they finish; std::nullopt when the set is empty. Cancellable:
    // a cancelled join_next takes no result.
    boost::asio::awaitable<std::optional<JoinResult<T>>> join_next() {
        {
            std::lock_guard lock(s_->m);
            if (s_->size_locked() == 0) co_return std::nullopt;
        }
        JoinNextBranch b(s_.get());
        co_return co_await detail::await_branch(b);
    }

    std::optional<JoinResult<T>> try_join_next() { return JoinNextBranch(s_.get()).try_take(); }

    // Aborts every running task; their ends (mostly Aborted) still come through join_next().
    void abort_all() {
        std::vector<std::shared_ptr<detail::TaskCoreBase>> cores;
        {
            std::lock_guard lock(s_->m);
            cores.reserve(s_->live.size());
            for (auto& [id, core] : s_->live) cores.push_back(core);
        }
        for (auto& c : cores) detail::TaskCoreBase::abort(c);
    }

    // Aborts one task of the set; false when it is not running in the set.
    bool abort(TaskId id) {
        std::shared_ptr<detail::TaskCoreBase> core;
        {
            std::lock_guard lock(s_->m);
            auto it = s_->live.find(id);
            if (it == s_->live.end()) return false;
            core = it->second;
        }
        detail::TaskCoreBase::abort(core);
        return true;
    }

    // Tasks not yet collected by join_next (running or finished).
    std::size_t size() const {
        std::lock_guard lock(s_->m);
        return s_->size_locked();
    }
    bool empty() const { return size() == 0; }

    // Aborts everything and collects every end; returns the panics among them.
    boost::asio::awaitable<std::vector<Panicked>> shutdown() {
        abort_all();
        std::vector<Panicked> panics;
        while (auto r = co_await join_next()) {
            if (r->is_panicked()) panics.push_back(r->panic());
        }
        co_return panics;
    }

    JoinNextBranch on_join_next() { return JoinNextBranch(s_.get()); }

private:
    std::shared_ptr<detail::TaskSetState<T>> s_;
};

}  // namespace support::async
