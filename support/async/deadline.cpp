#include "support/async/deadline.hpp"

#include "support/async/post.hpp"

namespace asio = boost::asio;

namespace support::async {

struct CancelAt::State final : detail::WakeTarget, std::enable_shared_from_this<State> {
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

    // From the timer, on any thread and under its lock: only hands the cancellation to the strand.
    void wake() noexcept override {
        try {
            detail::post_recycled(ex, [self = shared_from_this()] {
                if (self->done) return;
                self->expired = true;
                self->signal.emit(asio::cancellation_type::terminal);
            });
        } catch (...) {
            // Out of memory: the operation then runs on without its limit.
        }
    }

    asio::any_io_executor ex;
    // On the strand only.
    asio::cancellation_signal signal;
    bool done = false;
    bool expired = false;
};

CancelAt::CancelAt(const Clock& clock, Instant deadline, const asio::any_io_executor& ex,
                   asio::cancellation_state parent)
    : st_(std::make_shared<State>(ex)), parent_(parent.slot()) {
    if (timer_.arm(clock, deadline, ex, *st_)) st_->expired = true;
    if (parent_.is_connected()) {
        // Emitted on the awaiting coroutine's strand, like our own signal.
        parent_.assign([st = st_.get()](asio::cancellation_type type) { st->signal.emit(type); });
    }
}

CancelAt::~CancelAt() {
    if (parent_.is_connected()) parent_.clear();
    timer_.disarm();
    // A wake-up already handed to the strand finds the limit gone.
    st_->done = true;
}

asio::cancellation_slot CancelAt::slot() { return st_->signal.slot(); }

bool CancelAt::expired() const noexcept { return st_->expired; }

}  // namespace support::async
