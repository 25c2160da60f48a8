#include "quic/asio/ops.hpp"

#include "support/async/post.hpp"
#include "support/async/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quic::asio::detail {

namespace {
constexpr unsigned kMaxInlineDepth = 4;
}  // namespace

thread_local unsigned InlineDepth::depth_ = 0;

bool InlineDepth::allowed(const boost::asio::any_io_executor& ex) noexcept {
    return depth_ < kMaxInlineDepth && support::async::running_in_strand(ex);
}

bool InlineDepth::may_dispatch(const boost::asio::any_io_executor& ex) noexcept {
    if (depth_ >= kMaxInlineDepth) return false;
    if (ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>() == nullptr) return false;
    const auto io = support::async::detail::io_executor_of(ex);
    return io && io->running_in_this_thread() && !support::async::running_in_strand(ex);
}

void Completions::deliver() {
    // Ops are released here, outside any lock: a result may hold a handle whose release takes one.
    for (std::size_t i = 0; i < inline_count_; ++i) {
        auto op = std::move(inline_[i]);
        op->deliver(here_);
    }
    inline_count_ = 0;
    auto more = std::move(more_);
    more_.clear();
    for (auto& op : more) op->deliver(here_);
}

Hub::~Hub() = default;

void Hub::link(std::shared_ptr<OpBase> op, std::uint64_t key) {
    auto [it, added] = lists_.try_emplace(key);
    List& l = it->second;
    if (!added && !l.head) --empty_lists_;
    OpBase* p = op.get();
    p->key_ = key;
    p->linked_ = true;
    p->prev_ = l.tail;
    p->next_ = nullptr;
    if (l.tail)
        l.tail->next_ = p;
    else
        l.head = p;
    l.tail = p;
    p->hub_ = shared_from_this();
    p->self_ = std::move(op);
    ++waiting_;
}

void Hub::unlink(OpBase& op, Completions& done) {
    auto it = lists_.find(op.key_);
    List& l = it->second;
    if (op.prev_)
        op.prev_->next_ = op.next_;
    else
        l.head = op.next_;
    if (op.next_)
        op.next_->prev_ = op.prev_;
    else
        l.tail = op.prev_;
    op.prev_ = op.next_ = nullptr;
    op.linked_ = false;
    --waiting_;
    if (!l.head && ++empty_lists_ > 64 && empty_lists_ > lists_.size() / 2) sweep_empty();
    // The hub reference is dropped with the op, outside the lock.
    done.add(std::move(op.self_));
}

void Hub::sweep_empty() {
    std::erase_if(lists_, [](const auto& e) { return e.second.head == nullptr; });
    empty_lists_ = 0;
}

void Hub::retry(List& list, Completions& done) {
    for (OpBase* p = list.head; p;) {
        OpBase* next = p->next_;
        // unlink() may sweep the list itself when it empties: `next` was read first and is null then.
        if (p->attempt()) unlink(*p, done);
        p = next;
    }
}

void Hub::wake(std::uint64_t key, Completions& done) {
    auto it = lists_.find(key);
    if (it != lists_.end()) retry(it->second, done);
}

void Hub::wake_all(Completions& done) {
    std::vector<std::uint64_t> keys;
    keys.reserve(lists_.size());
    for (const auto& [k, l] : lists_) keys.push_back(k);
    for (auto k : keys) wake(k, done);
}

void Hub::start(const std::shared_ptr<Hub>& hub, std::shared_ptr<OpBase> op, std::uint64_t key) {
    bool due;
    {
        Completions done;
        std::lock_guard lock(hub->m);
        if (op->attempt()) {
            op->immediate_ = true;
            done.add(std::move(op));
        }
        else
            hub->link(std::move(op), key);
        hub->settle(done);
        due = hub->after_step_due(false);
    }
    if (due) hub->after_step();
}

void Hub::cancel(const std::weak_ptr<OpBase>& weak) {
    auto op = weak.lock();
    if (!op) return;
    std::shared_ptr<Hub> hub;
    bool due;
    {
        Completions done;
        // The op's hub stays set until the op goes away, so it can be read before locking; whether the
        // op still waits is decided under the lock.
        hub = op->hub_;
        if (!hub) return;
        std::lock_guard lock(hub->m);
        if (!op->linked_) return;
        op->cancelled();
        hub->unlink(*op, done);
        hub->settle(done);
        due = hub->after_step_due(false);
    }
    if (due) hub->after_step();
}

}  // namespace quic::asio::detail
