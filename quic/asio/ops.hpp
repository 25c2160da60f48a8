// The machinery under every awaitable of the driver: an operation is a step that runs under its
// owner's lock (a connection's or the endpoint's). A step that cannot finish now waits in the owner's
// list under a key ("stream 4 readable", "accept") and is tried again when the owner's state changes
// for that key. A finished operation's handler runs on its associated executor, after the lock is
// released. Terminal (and partial or total) cancellation takes the operation out of the list under the
// lock and ends it with operation_aborted and the step's "cancelled" result.
//
// A step type provides
//     using result_type = R;
//     bool attempt(std::optional<R>& out);   // under the lock: true once finished, with out set
//     void cancelled(std::optional<R>& out); // under the lock: the result to report with the abort
// and the completion signature of every operation is void(boost::system::error_code, R), where the
// error is operation_aborted after cancellation and empty otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "support/async/hop_trace.hpp"
#include "support/async/post.hpp"
#include "support/async/recycle.hpp"

namespace quic::asio::detail {

class Hub;

class OpBase {
public:
    virtual ~OpBase() = default;
    // Under the owner's lock: true once the operation has its result.
    virtual bool attempt() = 0;
    // Under the owner's lock: the operation is cancelled; set the result to report.
    virtual void cancelled() = 0;
    // Without locks: hands the result to the handler's executor. `here`: the caller holds no lock of
    // its own and lets a handler of another strand that this thread's io_context runs run at once.
    virtual void deliver(bool here) = 0;

protected:
    // Set when the operation finished in its first attempt, still inside its initiation.
    bool immediate_ = false;

private:
    friend class Hub;
    OpBase* prev_ = nullptr;
    OpBase* next_ = nullptr;
    std::uint64_t key_ = 0;
    bool linked_ = false;
    std::shared_ptr<OpBase> self_;  // the wait list's reference
    std::shared_ptr<Hub> hub_;      // set while linked, for cancellation
};

// Bounds completions run inline, one inside the other: a loop whose operations all finish at once
// goes through the scheduler now and then instead of growing the stack.
class InlineDepth {
public:
    InlineDepth() noexcept { ++depth_; }
    ~InlineDepth() { --depth_; }
    InlineDepth(const InlineDepth&) = delete;
    InlineDepth& operator=(const InlineDepth&) = delete;
    // Whether a handler bound to `ex` may run here and now: `ex` is a strand (a task's, or one over a
    // type-erased executor) that this thread is running, and few completions are already nested.
    static bool allowed(const boost::asio::any_io_executor& ex) noexcept;
    // Whether a handler bound to `ex` may be dispatched from here: `ex` is a strand over an io_context
    // that this thread runs, it is not the strand running here, and few completions are already nested.
    static bool may_dispatch(const boost::asio::any_io_executor& ex) noexcept;

private:
    static thread_local unsigned depth_;
};

// Operations that finished under a lock; they are delivered when this goes away. Declare it before the
// lock guard, so that the lock is released first.
class Completions {
public:
    Completions() = default;
    // For a caller that holds no lock at the delivery and lets the handlers run in its turn: a handler
    // on another strand of this thread's io_context runs at once (dispatched), not in a later turn of
    // the scheduler.
    explicit Completions(bool run_here) : here_(run_here) {}
    Completions(const Completions&) = delete;
    Completions& operator=(const Completions&) = delete;
    ~Completions() { deliver(); }
    void add(std::shared_ptr<OpBase> op) {
        // A step usually finishes an operation or two: those need no heap.
        if (inline_count_ < inline_.size())
            inline_[inline_count_++] = std::move(op);
        else
            more_.push_back(std::move(op));
    }
    void deliver();
    bool empty() const { return inline_count_ == 0; }

private:
    std::array<std::shared_ptr<OpBase>, 4> inline_;
    std::size_t inline_count_ = 0;
    std::vector<std::shared_ptr<OpBase>> more_;
    bool here_ = false;
};

// The owner of waiting operations: a connection or the endpoint.
class Hub : public std::enable_shared_from_this<Hub> {
public:
    virtual ~Hub();

    // The lock every step of this owner runs under.
    std::mutex m;

    // Runs the first attempt of `op` under the lock; it finishes or waits under `key`. Then runs the
    // owner's settle() and, after unlocking, its after_step() when after_step_due() asked for it.
    static void start(const std::shared_ptr<Hub>& hub, std::shared_ptr<OpBase> op, std::uint64_t key);
    // Cancels a waiting operation; nothing when it already finished.
    static void cancel(const std::weak_ptr<OpBase>& op);

    // Under the lock: tries again the operations waiting under `key`, or under any key.
    void wake(std::uint64_t key, Completions& done);
    void wake_all(Completions& done);
    std::size_t waiting() const { return waiting_; }

    // Default executor for handlers that have none of their own.
    virtual boost::asio::any_io_executor executor() const = 0;

protected:
    // Under the lock, after every step started from a handle: the owner's bookkeeping (events).
    virtual void settle(Completions&) {}
    // Under the lock, after settle(): whether this step needs its after_step(). `may_move_timers` is
    // false for steps that only take from or add to the owner's streams and queues (every operation's
    // start and cancel): such a step brings no timer forward without also leaving something to send.
    virtual bool after_step_due(bool /*may_move_timers*/) { return true; }
    // Without the lock, after a step started from a handle: the owner follows it up (wakes its task,
    // or does the task's work itself).
    virtual void after_step() {}

private:
    struct List {
        OpBase* head = nullptr;
        OpBase* tail = nullptr;
    };
    void link(std::shared_ptr<OpBase> op, std::uint64_t key);
    void unlink(OpBase& op, Completions& done);
    void retry(List& list, Completions& done);

    // Lists that empty stay in the table, so a key waited on again and again costs no allocation;
    // they are swept once they outnumber the busy ones.
    void sweep_empty();

    std::unordered_map<std::uint64_t, List> lists_;
    std::size_t empty_lists_ = 0;
    std::size_t waiting_ = 0;
};

struct CancelHandler {
    std::weak_ptr<OpBase> op;
    void operator()(boost::asio::cancellation_type type) const {
        if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                     boost::asio::cancellation_type::total)) != boost::asio::cancellation_type::none)
            Hub::cancel(op);
    }
};

template <class Step, class Handler>
class Op final : public OpBase {
public:
    using result_type = typename Step::result_type;
    using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>>(),
        boost::asio::execution::outstanding_work.tracked))>;

    Op(Step step, Handler h, const boost::asio::any_io_executor& io)
        : io_(io),
          step_(std::move(step)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(h, io),
                                    boost::asio::execution::outstanding_work.tracked)),
          h_(std::move(h)) {}

    bool attempt() override { return step_.attempt(result_); }
    void cancelled() override {
        ec_ = boost::asio::error::operation_aborted;
        step_.cancelled(result_);
    }
    void deliver(bool here) override {
        const boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h_, io_);
        // An operation that finished inside its own initiation, started from the strand its handler
        // runs on, completes there and then, as a dispatch would: a read of bytes already received or
        // a write the connection takes at once costs no trip through the scheduler.
        if (immediate_ && InlineDepth::allowed(ex)) {
            TOLVANE_HOP("quic op: completes in place");
            InlineDepth depth;
            std::move(h_)(ec_, std::move(*result_));
            return;
        }
        // Finished by another strand's step on this thread (a receipt): the handler runs now, in its own
        // strand, where a post would cost the loop a turn (and its look at the sockets) first.
        if (here && InlineDepth::may_dispatch(ex)) {
            TOLVANE_HOP("quic op: done later, completion dispatched");
            InlineDepth depth;
            boost::asio::dispatch(ex, boost::asio::bind_allocator(
                                          support::async::RecycleAllocator<void>(),
                                          [h = std::move(h_), ec = ec_, r = std::move(*result_)]() mutable {
                                              std::move(h)(ec, std::move(r));
                                          }));
            return;
        }
        // Posted to the handler's own executor; work_ counts until the post is queued.
        TOLVANE_HOP(immediate_ ? "quic op: done at once, completion queued" : "quic op: done later, completion queued");
        support::async::detail::post_recycled(ex, [h = std::move(h_), ec = ec_, r = std::move(*result_)]() mutable {
            std::move(h)(ec, std::move(r));
        });
    }

private:
    boost::asio::any_io_executor io_;
    Step step_;
    WorkExecutor work_;
    Handler h_;
    boost::system::error_code ec_;
    std::optional<result_type> result_;
};

// Starts the operation of `step` on `hub`, waiting under `key` until the step finishes.
template <class Step, class Token>
auto async_run(std::shared_ptr<Hub> hub, std::uint64_t key, Step step, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, typename Step::result_type)>(
        [](auto handler, std::shared_ptr<Hub> hub, std::uint64_t key, Step step) {
            using H = std::decay_t<decltype(handler)>;
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            // Operations start and end at every read and write: their blocks are recycled per thread.
            auto op = std::allocate_shared<Op<Step, H>>(support::async::RecycleAllocator<Op<Step, H>>(),
                                                        std::move(step), std::move(handler), hub->executor());
            if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{op});
            Hub::start(hub, std::move(op), key);
        },
        token, std::move(hub), key, std::move(step));
}

}  // namespace quic::asio::detail
