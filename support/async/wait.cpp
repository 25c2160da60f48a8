#include "support/async/wait.hpp"

#include "support/async/post.hpp"
#include "support/async/recycle.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace support::async::detail {

// ---- WaitList

void WaitList::push_back(Waiter& w) noexcept {
    w.prev = tail_;
    w.next = nullptr;
    if (tail_) {
        tail_->next = &w;
    } else {
        head_ = &w;
    }
    tail_ = &w;
    w.linked = true;
}

void WaitList::remove(Waiter& w) noexcept {
    if (!w.linked) return;
    if (w.prev) {
        w.prev->next = w.next;
    } else {
        head_ = w.next;
    }
    if (w.next) {
        w.next->prev = w.prev;
    } else {
        tail_ = w.prev;
    }
    w.prev = w.next = nullptr;
    w.linked = false;
}

bool WaitList::wake_one() noexcept {
    Waiter* w = head_;
    if (!w) return false;
    remove(*w);
    w->target->wake();
    return true;
}

void WaitList::wake_all() noexcept {
    while (wake_one()) {
    }
}

// The type-erased completion handler of a waiting coroutine, with the outstanding work it holds.
struct AsyncEvent::HandlerBox {
    virtual ~HandlerBox() = default;
    // Destroys and frees the box.
    virtual void destroy() noexcept = 0;
    // Posts the handler to its own executor (never runs it inline) and deletes the box.
    virtual void post_and_release() noexcept = 0;
    asio::cancellation_slot slot;
};

// ---- The posted completion of a wake.
//
// A strand whose context shuts down destroys what is posted to it at once, inside the post. A wake
// posts while it holds its primitive's lock, and destroying the handler destroys the waiting coroutine,
// whose unlinking takes that same lock: the thread would deadlock on itself. So a completion destroyed
// without having run passes its handler on to the strand's underlying executor, which only queues it
// and destroys it later, outside any lock.

// The executor under any strands (a strand is where posts can be destroyed inline; a task spawned from
// a task runs on a strand of its parent's strand); others as they are.
template <class Ex>
asio::any_io_executor unstranded(const Ex& ex) {
    asio::any_io_executor any(ex);
    for (;;) {
        if (auto* s = any.template target<asio::strand<asio::any_io_executor>>()) {
            asio::any_io_executor inner = s->get_inner_executor();
            any = std::move(inner);
        } else if (auto* s = any.template target<asio::strand<asio::io_context::executor_type>>()) {
            return s->get_inner_executor();
        } else {
            return any;
        }
    }
}

template <class H, class Fallback>
class PostedCompletion {
public:
    PostedCompletion(H h, asio::cancellation_slot slot, Fallback fallback)
        : handler_(std::move(h)), slot_(slot), fallback_(std::move(fallback)) {}
    PostedCompletion(PostedCompletion&& o) noexcept
        : handler_(std::move(o.handler_)), slot_(o.slot_), fallback_(std::move(o.fallback_)),
          pending_(std::exchange(o.pending_, false)) {}
    PostedCompletion& operator=(PostedCompletion&&) = delete;

    ~PostedCompletion() {
        if (!pending_) return;
        try {
            asio::post(fallback_, [h = std::move(handler_)]() mutable { (void)h; });
        } catch (...) {
            // Out of memory: the handler goes here and now.
        }
    }

    void operator()() {
        pending_ = false;
        // Our cancellation handler points at the event; it must not outlive the wait.
        if (slot_.is_connected()) slot_.clear();
        std::move(handler_)();
    }

private:
    H handler_;
    asio::cancellation_slot slot_;
    Fallback fallback_;
    bool pending_ = true;
};

// ---- WaitService: destroys coroutines still waiting when their execution context shuts down.
// Without it, a waiting coroutine owns (through its completion handler, stored in its own frame) the
// frame itself, and would leak.

class WaitService final : public asio::execution_context::service {
public:
    using key_type = WaitService;
    static inline asio::execution_context::id id;

    explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // Returns false when the context is shutting down (the wait must not start).
    bool add(AsyncEvent& ev) {
        std::lock_guard lock(m_);
        if (shut_down_) return false;
        ev.svc_prev_ = nullptr;
        ev.svc_next_ = head_;
        if (head_) head_->svc_prev_ = &ev;
        head_ = &ev;
        ev.service_ = this;
        return true;
    }

    void remove(AsyncEvent& ev) {
        std::lock_guard lock(m_);
        if (ev.service_ != this) return;
        if (ev.svc_prev_) {
            ev.svc_prev_->svc_next_ = ev.svc_next_;
        } else {
            head_ = ev.svc_next_;
        }
        if (ev.svc_next_) ev.svc_next_->svc_prev_ = ev.svc_prev_;
        ev.svc_prev_ = ev.svc_next_ = nullptr;
        ev.service_ = nullptr;
    }

private:
    void shutdown() override {
        std::vector<AsyncEvent::HandlerBox*> handlers;
        {
            std::lock_guard lock(m_);
            shut_down_ = true;
            for (AsyncEvent* ev = head_; ev;) {
                AsyncEvent* next = ev->svc_next_;
                // Claim the event so that no wake completes it any more.
                if (ev->state_.exchange(AsyncEvent::fired, std::memory_order_acq_rel) == AsyncEvent::armed) {
                    handlers.push_back(std::exchange(ev->handler_, nullptr));
                }
                ev->service_ = nullptr;
                ev->svc_prev_ = ev->svc_next_ = nullptr;
                ev = next;
            }
            head_ = nullptr;
        }
        // Destroying the handlers destroys the suspended coroutine frames (and the events in them).
        for (auto* h : handlers) h->destroy();
    }

    std::mutex m_;
    AsyncEvent* head_ = nullptr;
    bool shut_down_ = false;
};

// ---- AsyncEvent

template <class H>
struct AsyncEvent::HandlerImpl final : HandlerBox {
    explicit HandlerImpl(H&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {
        slot = asio::get_associated_cancellation_slot(handler);
    }

    // Waits come and go at every turn of a task's loop: their boxes are recycled per thread.
    using Alloc = RecycleAllocator<HandlerImpl>;
    static HandlerImpl* create(H&& h) {
        Alloc a;
        HandlerImpl* p = a.allocate(1);
        try {
            return new (p) HandlerImpl(std::move(h));
        } catch (...) {
            a.deallocate(p, 1);
            throw;
        }
    }
    void destroy() noexcept override {
        this->~HandlerImpl();
        Alloc().deallocate(this, 1);
    }

    void post_and_release() noexcept override {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::move(handler);
        auto s = slot;
        auto w = std::move(work);
        destroy();
        try {
            auto fallback = unstranded(ex);
            post_recycled(ex, PostedCompletion<H, decltype(fallback)>(std::move(h), s, std::move(fallback)));
        } catch (...) {
            // Posting fails only when memory runs out; the waiter then stays suspended until its
            // context shuts down. Nothing better can be done inside a wake.
        }
    }

    H handler;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<H&>()),
                          asio::execution::outstanding_work.tracked)) work;
};

struct AsyncEvent::CancelHandler {
    AsyncEvent* ev;
    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        ev->cancelled_.store(true, std::memory_order_release);
        ev->wake();
    }
};

AsyncEvent::~AsyncEvent() {
    // An armed event lives in the frame its own handler owns, so it can only go away once the handler
    // was completed or taken by WaitService::shutdown; handler_ is null here.
    if (service_) service_->remove(*this);
}

void AsyncEvent::reset() noexcept {
    state_.store(idle, std::memory_order_release);
    cancelled_.store(false, std::memory_order_release);
}

void AsyncEvent::wake() noexcept {
    if (state_.exchange(fired, std::memory_order_acq_rel) == armed) complete();
}

void AsyncEvent::arm(HandlerBox* box, WaitService* service) {
    handler_ = box;
    // A context that is already shutting down does not take the wait; it then simply waits unguarded.
    if (service) service->add(*this);
    if (box->slot.is_connected()) box->slot.template emplace<CancelHandler>(CancelHandler{this});
    int expected = idle;
    if (!state_.compare_exchange_strong(expected, armed, std::memory_order_acq_rel)) {
        // Woken before we got here: complete at once (posted, never inline).
        complete();
    }
}

void AsyncEvent::complete() noexcept {
    if (service_) service_->remove(*this);
    if (HandlerBox* box = std::exchange(handler_, nullptr)) box->post_and_release();
}

asio::awaitable<bool> AsyncEvent::wait() {
    auto ex = co_await asio::this_coro::executor;
    WaitService* service = nullptr;
    try {
        auto& ctx = asio::query(ex, asio::execution::context);
        service = &asio::use_service<WaitService>(ctx);
    } catch (...) {
        service = nullptr;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, service](auto handler) {
            arm(HandlerImpl<decltype(handler)>::create(std::move(handler)), service);
        },
        asio::use_awaitable);
    co_return cancelled_.load(std::memory_order_acquire);
}

// ---- ThreadEvent

void ThreadEvent::wake() noexcept {
    std::lock_guard lock(m_);
    woken_ = true;
    cv_.notify_one();
}

void ThreadEvent::wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
}

// ---- helpers

void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {
// Operations completed without waiting before a kit operation yields once.
constexpr unsigned kYieldBudget = 128;
thread_local unsigned t_budget = 0;
}  // namespace

asio::awaitable<bool> cancel_requested() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> checkpoint() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
    if (++t_budget >= kYieldBudget) {
        t_budget = 0;
        // A turn for what else is queued, then on on this thread: a yield, not a hand-off.
        co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
        if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
    }
}

asio::awaitable<void> wait_or_throw(AsyncEvent& ev) {
    bool cancelled = co_await ev.wait();
    if (cancelled) throw_aborted();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
    t_budget = 0;
}

}  // namespace support::async::detail
