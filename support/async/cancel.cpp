#include "support/async/cancel.hpp"

#include <mutex>
#include <vector>

namespace support::async {

namespace detail {

struct TokenNode {
    std::mutex m;
    std::atomic<bool> cancelled{false};
    WaitList waiters;
    std::vector<std::weak_ptr<TokenNode>> children;
    // Keeps the path to the root alive while this node lives, so that cancelling an ancestor still
    // reaches it after every handle of the nodes in between is gone.
    std::shared_ptr<TokenNode> parent;
    // Dead children are pruned when the list reaches this size, which then doubles; keeps adding
    // children to a long-lived parent amortised O(1) without touching the parent when a child dies.
    std::size_t prune_at = 16;
};

namespace {

void cancel_node(const std::shared_ptr<TokenNode>& node) {
    std::vector<std::shared_ptr<TokenNode>> children;
    {
        std::lock_guard lock(node->m);
        if (node->cancelled.load(std::memory_order_relaxed)) return;
        node->cancelled.store(true, std::memory_order_release);
        node->waiters.wake_all();
        children.reserve(node->children.size());
        for (auto& weak : node->children) {
            if (auto child = weak.lock()) children.push_back(std::move(child));
        }
        node->children.clear();
    }
    for (auto& child : children) cancel_node(child);
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

void CancellationToken::cancel() const {
    detail::cancel_node(node_);
}

bool CancellationToken::is_cancelled() const noexcept {
    return node_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<detail::TokenNode>();
    std::lock_guard lock(node_->m);
    if (node_->cancelled.load(std::memory_order_relaxed)) {
        child->cancelled.store(true, std::memory_order_release);
        return CancellationToken(std::move(child));
    }
    auto& list = node_->children;
    if (list.size() >= node_->prune_at) {
        std::erase_if(list, [](const std::weak_ptr<detail::TokenNode>& w) { return w.expired(); });
        node_->prune_at = std::max<std::size_t>(16, list.size() * 2);
    }
    list.push_back(child);
    child->parent = node_;
    return CancellationToken(std::move(child));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    Branch b(node_);
    co_await detail::await_branch(b);
}

CancellationToken::Branch CancellationToken::on_cancelled() const {
    return Branch(node_);
}

std::optional<std::monostate> CancellationToken::Branch::try_take() {
    if (node_->cancelled.load(std::memory_order_acquire)) return std::monostate{};
    return std::nullopt;
}

bool CancellationToken::Branch::arm(detail::Waiter& w) {
    std::lock_guard lock(node_->m);
    if (node_->cancelled.load(std::memory_order_relaxed)) return true;
    node_->waiters.push_back(w);
    return false;
}

void CancellationToken::Branch::disarm(detail::Waiter& w) noexcept {
    std::lock_guard lock(node_->m);
    node_->waiters.remove(w);
}

DropGuard& DropGuard::operator=(DropGuard&& other) noexcept {
    if (this != &other) {
        if (token_) token_->cancel();
        token_ = std::move(other.token_);
        other.token_.reset();
    }
    return *this;
}

DropGuard::~DropGuard() {
    if (token_) token_->cancel();
}

CancellationToken DropGuard::disarm() {
    CancellationToken t = std::move(*token_);
    token_.reset();
    return t;
}

}  // namespace support::async
