#include "support/async/span_executor.hpp"

#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace support::async {

namespace {

namespace asio = boost::asio;

// Runs every function through `inner`, with `span` entered while it runs. Properties are those of
// `inner`; requiring or preferring one keeps the span.
class SpanExecutor {
public:
    SpanExecutor(asio::any_io_executor inner, log::Span span) noexcept
        : inner_(std::move(inner)), span_(std::move(span)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([span = span_, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
            auto entered = span.enter();
            std::move(f)();
        });
    }

    template <class P>
    auto query(const P& p) const -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
        return asio::query(inner_, p);
    }
    template <class P, class = decltype(asio::require(std::declval<const asio::any_io_executor&>(), std::declval<const P&>()))>
    SpanExecutor require(const P& p) const {
        return SpanExecutor(asio::require(inner_, p), span_);
    }
    template <class P, class = decltype(asio::prefer(std::declval<const asio::any_io_executor&>(), std::declval<const P&>()))>
    SpanExecutor prefer(const P& p) const {
        return SpanExecutor(asio::prefer(inner_, p), span_);
    }

    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        // A span's name lives in the span itself: the same text means the same span, while both are held.
        return a.inner_ == b.inner_ && a.span_.name().data() == b.span_.name().data();
    }
    friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

private:
    asio::any_io_executor inner_;
    log::Span span_;
};

}  // namespace

asio::any_io_executor in_span(const asio::any_io_executor& ex, log::Span span) {
    if (!span) return ex;
    return asio::any_io_executor(SpanExecutor(ex, std::move(span)));
}

}  // namespace support::async
