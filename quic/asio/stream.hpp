// Stream handles: the send half and the receive half of a QUIC stream.
//
//     auto [tx, rx] = *co_await conn.async_open_bi();
//     co_await tx.async_write_all(bytes);          // Expected<size_t, StreamError>
//     tx.finish();
//     auto body = co_await rx.async_read_to_end(1 << 20);   // Expected<vector, StreamError>, too_long
//
// Every async_* operation takes a completion token (use_awaitable by default) and has the completion
// signature void(boost::system::error_code, R). The error code is operation_aborted after a terminal
// (or partial or total) cancellation and empty otherwise; R carries the result. With use_awaitable a
// cancellation therefore throws system_error; use as_tuple(use_awaitable) to see R as well.
//
// Cancellation loses nothing: a cancelled read consumes no byte (a cancelled read_to_end keeps what it
// gathered for the next read), and a cancelled write reports in R how many bytes were already taken.
//
// Errors have the texts of StreamError::message(): "stream reset by peer: error {}", "stream stopped
// by peer: error {}", "connection lost", "closed stream", "0-RTT rejected", "stream too long".
//
// Dropping a SendStream that was not finished or reset finishes it (FIN after the data written);
// dropping a RecvStream that was not read to its end stops it with code 0. A handle may move between
// tasks, but one operation per half runs at a time. The span given to an operation must stay valid
// until it completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "quic/asio/ops.hpp"
#include "quic/stream/streams.hpp"
#include "support/expected.hpp"

namespace quic::asio {

using stream::StreamError;
using stream::StreamId;

namespace detail {

class ConnRef;
std::shared_ptr<Hub> hub_of(const ConnRef& ref);

// What a RecvStream and its operations share. `stash` holds bytes a cancelled read_to_end had taken
// from the connection; reads serve them first. `end_taken`: a read without waiting met the end of the
// stream, which the next read reports. Under the connection's lock.
struct RecvHalf {
    std::shared_ptr<ConnRef> ref;
    StreamId id;
    std::vector<std::uint8_t> stash;
    std::size_t stash_pos = 0;
    bool end_taken = false;
};

struct WriteStep {
    using result_type = support::Expected<std::size_t, StreamError>;
    std::shared_ptr<ConnRef> ref;
    StreamId id;
    std::span<const std::uint8_t> data;
    bool all = false;  // write_all: finished only when every byte is taken
    bool fin = false;  // and then the stream is finished, under the same lock
    std::size_t taken = 0;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out) { out.emplace(taken); }
};

struct StoppedStep {
    using result_type = support::Expected<std::optional<std::uint64_t>, StreamError>;
    std::shared_ptr<ConnRef> ref;
    StreamId id;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out) { out.emplace(std::nullopt); }
};

struct ReadStep {
    using result_type = support::Expected<stream::ReadResult, StreamError>;
    std::shared_ptr<RecvHalf> half;
    std::span<std::uint8_t> buf;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out) { out.emplace(stream::ReadResult{}); }
};

// A read into a string sized to the bytes at hand (at most `max`): the bytes go from the stream's buffer
// straight into the piece that is handed on, with no scratch buffer between.
struct ReadStringStep {
    using result_type = support::Expected<stream::ReadResult, StreamError>;
    std::shared_ptr<RecvHalf> half;
    std::string* out;
    std::size_t max = 0;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out) { out.emplace(stream::ReadResult{}); }
};

struct ReadToEndStep {
    using result_type = support::Expected<std::vector<std::uint8_t>, StreamError>;
    std::shared_ptr<RecvHalf> half;
    std::size_t limit = 0;
    std::vector<std::uint8_t> gathered;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out);
};

}  // namespace detail

class SendStream {
public:
    SendStream(std::shared_ptr<detail::ConnRef> ref, StreamId id);
    SendStream(SendStream&& o) noexcept : ref_(std::move(o.ref_)), id_(o.id_) {}
    SendStream& operator=(SendStream&& o) noexcept;
    SendStream(const SendStream&) = delete;
    SendStream& operator=(const SendStream&) = delete;
    ~SendStream();

    StreamId id() const { return id_; }

    // Writes some bytes, at least one: R is Expected<size_t, StreamError> with the count taken.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_write(std::span<const std::uint8_t> data, Token&& token = {}) {
        return detail::async_run(hub(), key_write(), detail::WriteStep{ref_, id_, data, false, false},
                                 std::forward<Token>(token));
    }
    // Writes every byte: R is Expected<size_t, StreamError>, data.size() on success; after a
    // cancellation, the bytes taken before it.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_write_all(std::span<const std::uint8_t> data, Token&& token = {}) {
        return detail::async_run(hub(), key_write(), detail::WriteStep{ref_, id_, data, true, false},
                                 std::forward<Token>(token));
    }
    // Writes every byte, then finishes the stream: as async_write_all followed by finish(), but the
    // connection's task sees both at once, so the last bytes and the end leave in the same packet. R as
    // for async_write_all; an error of the finish is the result's error.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_write_all_and_finish(std::span<const std::uint8_t> data, Token&& token = {}) {
        return detail::async_run(hub(), key_write(), detail::WriteStep{ref_, id_, data, true, true},
                                 std::forward<Token>(token));
    }
    // Ends the stream after the bytes written. Does not wait for their delivery.
    support::Expected<void, StreamError> finish();
    // Abandons the stream with an application error code.
    support::Expected<void, StreamError> reset(std::uint64_t code);
    // Completes when the peer stops the stream (R holds its code) or has received everything up to
    // the FIN (R holds nullopt). After our own reset: closed_stream.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_stopped(Token&& token = {}) {
        return detail::async_run(hub(), key_stopped(), detail::StoppedStep{ref_, id_},
                                 std::forward<Token>(token));
    }

private:
    std::shared_ptr<detail::Hub> hub() const;
    std::uint64_t key_write() const;
    std::uint64_t key_stopped() const;

    std::shared_ptr<detail::ConnRef> ref_;
    StreamId id_;
};

class RecvStream {
public:
    RecvStream(std::shared_ptr<detail::ConnRef> ref, StreamId id);
    RecvStream(RecvStream&& o) noexcept = default;
    RecvStream& operator=(RecvStream&& o) noexcept;
    RecvStream(const RecvStream&) = delete;
    RecvStream& operator=(const RecvStream&) = delete;
    ~RecvStream();

    StreamId id() const { return id_; }

    // Reads into `buf` (not empty): R is Expected<ReadResult, StreamError>, bytes >= 1 or end.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_read(std::span<std::uint8_t> buf, Token&& token = {}) {
        return detail::async_run(hub(), key_read(), detail::ReadStep{half_, buf},
                                 std::forward<Token>(token));
    }
    // As async_read, but into `out`, which is replaced by the bytes read: at most `max` (>= 1), and no
    // more room than they take. `out` must stay valid until the operation completes; it is left empty
    // at the end, after an error and after a cancellation.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_read_string(std::string& out, std::size_t max, Token&& token = {}) {
        return detail::async_run(hub(), key_read(), detail::ReadStringStep{half_, &out, max},
                                 std::forward<Token>(token));
    }
    // The bytes at hand, without waiting: at most `max` of them into `out`, which they replace; true
    // when there were some. False, with `out` empty, when a read would wait or has the end or an error
    // to tell: the next read tells it. Not while an operation of this half is pending.
    bool try_read_string(std::string& out, std::size_t max);
    // Reads everything up to the end: R is Expected<vector, StreamError>; too_long past `limit` bytes.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_read_to_end(std::size_t limit, Token&& token = {}) {
        return detail::async_run(hub(), key_read(), detail::ReadToEndStep{half_, limit, {}},
                                 std::forward<Token>(token));
    }
    // Discards what is unread and asks the peer to stop sending (STOP_SENDING with `code`).
    support::Expected<void, StreamError> stop(std::uint64_t code);

private:
    std::shared_ptr<detail::Hub> hub() const;
    std::uint64_t key_read() const;

    std::shared_ptr<detail::RecvHalf> half_;
    StreamId id_;
};

}  // namespace quic::asio
