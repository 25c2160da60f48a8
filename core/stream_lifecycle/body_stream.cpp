#include "core/stream_lifecycle/body_stream.hpp"

#include "quic/asio/stream.hpp"
#include "support/async/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace tolvane::stream_lifecycle {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Item = support::Expected<std::optional<std::string>, support::Error>;

constexpr std::size_t kRequestChunk = 16384;
constexpr std::size_t kResponseChunk = 65536;
constexpr auto kRequestReadLimit = 30s;

// One read's outcome: bytes (empty at the end of the stream) or the read error's text.
using ChunkReadOutcome = support::Expected<std::string, std::string>;

// What one read into `piece` gave: the piece itself is handed on, sized to the bytes read.
ChunkReadOutcome chunk_outcome(const boost::system::error_code& ec,
                               const support::Expected<quic::stream::ReadResult, quic::stream::StreamError>& r,
                               std::string& piece) {
    if (ec) return support::unexpected(std::string("read cancelled"));
    if (!r) return support::unexpected(r.error().message());
    if (r->end) return std::string();
    return std::move(piece);
}

// `piece` is storage to read into (its contents are dropped); a recycled one saves an allocation.
net::awaitable<ChunkReadOutcome> read_chunk(quic::asio::RecvStream& recv, std::size_t chunk, std::string piece) {
    auto [ec, r] = co_await recv.async_read_string(piece, chunk, net::as_tuple(net::use_awaitable));
    co_return chunk_outcome(ec, r, piece);
}

// As read_chunk within `limit`; nothing when the limit passed first (the read then took nothing).
net::awaitable<std::optional<ChunkReadOutcome>> read_chunk_within(const support::async::Clock& clock,
                                                                  support::async::Duration limit,
                                                                  quic::asio::RecvStream& recv, std::size_t chunk,
                                                                  std::string piece) {
    auto read = co_await support::async::with_deadline(
        clock, clock.now() + limit, [&](auto token) { return recv.async_read_string(piece, chunk, std::move(token)); });
    if (!read) co_return std::nullopt;
    const auto& [ec, r] = *read;
    co_return chunk_outcome(ec, r, piece);
}

std::uint64_t wall_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

class PeerBody final : public support::http::BodySource {
public:
    PeerBody(std::string leftover, quic::asio::RecvStream recv, std::size_t chunk,
             std::optional<support::async::Clock> clock, std::shared_ptr<std::atomic<std::uint64_t>> activity)
        : leftover_(std::move(leftover)),
          recv_(std::move(recv)),
          chunk_(chunk),
          clock_(std::move(clock)),
          activity_(std::move(activity)) {}

    net::awaitable<Item> next() override {
        if (!leftover_.empty()) {
            touch();
            co_return std::optional<std::string>(std::exchange(leftover_, {}));
        }
        if (!recv_) co_return std::optional<std::string>();
        ChunkReadOutcome read;
        if (clock_) {
            auto bounded = co_await read_chunk_within(*clock_, kRequestReadLimit, *recv_, chunk_, std::move(spare_));
            if (!bounded) {
                recv_.reset();
                co_return support::unexpected(support::Error("request body read timeout"));
            }
            read = std::move(*bounded);
        } else {
            read = co_await read_chunk(*recv_, chunk_, std::move(spare_));
        }
        if (!read) {
            recv_.reset();
            co_return support::unexpected(support::Error(read.error()));
        }
        if (read->empty()) {
            recv_.reset();
            co_return std::optional<std::string>();
        }
        touch();
        co_return std::optional<std::string>(std::move(*read));
    }

    // The bytes read past the head, then a piece of what the stream already holds: a reader that fell
    // behind joins the pieces that arrived meanwhile into one write.
    std::optional<std::string> take_ready() override {
        if (!leftover_.empty()) {
            touch();
            return std::exchange(leftover_, {});
        }
        if (!recv_) return std::nullopt;
        std::string piece = std::move(spare_);
        if (!recv_->try_read_string(piece, chunk_)) {
            spare_ = std::move(piece);
            return std::nullopt;
        }
        touch();
        return piece;
    }

    // The largest piece given back is read into next.
    void recycle(std::string spent) override {
        if (spent.capacity() > spare_.capacity()) spare_ = std::move(spent);
    }

private:
    void touch() {
        if (activity_) activity_->store(wall_millis());
    }

    std::string leftover_;
    std::optional<quic::asio::RecvStream> recv_;  // released at the end or after an error
    std::size_t chunk_;
    std::optional<support::async::Clock> clock_;  // none: reads wait without limit
    std::shared_ptr<std::atomic<std::uint64_t>> activity_;
    std::string spare_;  // storage for the next read
};

}  // namespace

std::unique_ptr<support::http::BodySource> read_request_body(std::string leftover, quic::asio::RecvStream recv,
                                                             support::async::Clock clock) {
    return std::make_unique<PeerBody>(std::move(leftover), std::move(recv), kRequestChunk, std::move(clock),
                                      nullptr);
}

std::unique_ptr<support::http::BodySource> peer_response_body(std::string leftover, quic::asio::RecvStream recv,
                                                              std::shared_ptr<std::atomic<std::uint64_t>> activity) {
    return std::make_unique<PeerBody>(std::move(leftover), std::move(recv), kResponseChunk, std::nullopt,
                                      std::move(activity));
}

}  // namespace tolvane::stream_lifecycle
