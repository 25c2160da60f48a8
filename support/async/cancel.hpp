// Cancellation tokens: a thread-safe cancellation signal arranged in a tree, and a guard that cancels a
// token when it goes away.
//
//     CancellationToken shutdown;
//     auto conn = shutdown.child_token();     // cancelled with `shutdown`, or on its own
//     DropGuard guard(shutdown);              // cancels `shutdown` when the scope ends
//     co_await conn.cancelled();              // completes once `conn` is cancelled
//     select_biased(conn.on_cancelled(), ...) // as a select branch
//
// Copies of a token share one signal. Cancelling a token cancels all its children (and theirs);
// cancelling a child leaves its parent alone; a child made from a cancelled token is cancelled at once.
// A child keeps its ancestors' signals alive (not the other way round), so cancelling an ancestor
// reaches it even when no handle of the tokens in between is left.
#pragma once

#include "support/async/wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <variant>

namespace support::async {

namespace detail {
struct TokenNode;
}

class CancellationToken {
public:
    // A new root token, not cancelled.
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const noexcept;
    // A new token cancelled whenever this one is.
    CancellationToken child_token() const;

    // Completes when the token is cancelled (at once if it already is). Cancellable.
    boost::asio::awaitable<void> cancelled() const;

    // Select branch: ready once the token is cancelled; value std::monostate.
    class Branch;
    Branch on_cancelled() const;

    // Tokens are equal when they share one signal.
    friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
        return a.node_ == b.node_;
    }

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenNode> n) : node_(std::move(n)) {}
    std::shared_ptr<detail::TokenNode> node_;
};

class CancellationToken::Branch {
public:
    using value_type = std::monostate;
    std::optional<std::monostate> try_take();
    bool arm(detail::Waiter& w);
    void disarm(detail::Waiter& w) noexcept;

private:
    friend class CancellationToken;
    explicit Branch(std::shared_ptr<detail::TokenNode> n) : node_(std::move(n)) {}
    std::shared_ptr<detail::TokenNode> node_;
};

// Cancels its token when destroyed, unless disarmed.
class DropGuard {
public:
    explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
    DropGuard(DropGuard&& other) noexcept : token_(std::move(other.token_)) { other.token_.reset(); }
    DropGuard& operator=(DropGuard&& other) noexcept;
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    ~DropGuard();

    // Gives the token back without cancelling it; the guard then does nothing.
    CancellationToken disarm();

private:
    std::optional<CancellationToken> token_;
};

}  // namespace support::async
