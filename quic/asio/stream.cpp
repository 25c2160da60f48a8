/*
 * Implements the steps behind the awaitable stream and datagram operations, and the stream handles
 * that start from them. An attempt() runs under the connection's lock, asks the connection core
 * and returns false only when the operation has to wait for a retry. Bytes gathered by a cancelled
 * read_to_end, and an end met by try_read_string(), are kept in the RecvHalf, and later reads use
 * them up before asking the core again. A handle releases its own direction of the stream when it
 * is destroyed.
 */
#include "quic/asio/stream.hpp"

#include <algorithm>
#include <cstring>

#include "quic/asio/connection.hpp"
#include "quic/asio/driver.hpp"

namespace quic::asio {

using stream::StreamError;
using Kind = stream::StreamError::Kind;

namespace detail {

namespace {

conn::Connection& core_of(const ConnRef& ref) { return *ref.shared()->conn; }

// The fallback covers a failed open on a connection that has recorded no close reason, so the
// caller still gets an error it can report.
ConnectionError lost_reason(const conn::Connection& c) {
    if (c.close_reason()) return *c.close_reason();
    return ConnectionError{ConnectionError::Kind::locally_closed, 0, 0, "connection lost"};
}

}  // namespace

// Progress lives in `taken`, so a retry goes on at the first byte the core has not accepted. With
// `all` set and 10 bytes to write, a core that takes 6 and then blocks leaves `taken` at 6 and the
// step waiting; the next attempt offers the last 4. Without `all`, one successful write ends the
// loop. An error is reported without the count of bytes that went in before it.
bool WriteStep::attempt(std::optional<result_type>& out) {
    conn::Connection& c = core_of(*ref);
    while (taken < data.size()) {
        auto r = c.write(id, data.subspan(taken));
        if (!r) {
            if (r.error().kind == Kind::blocked) break;
            out.emplace(support::unexpected(r.error()));
            return true;
        }
        taken += *r;
        if (!all) break;
    }
    // The stream is finished only after its last byte was accepted. Empty data skips the loop, so
    // an empty write with `fin` comes straight here and just ends the stream.
    if (taken == data.size() && fin) {
        auto f = c.finish(id);
        if (!f) {
            out.emplace(support::unexpected(f.error()));
            return true;
        }
    }
    // A partial write needs at least one byte taken to complete; a count of 0 is therefore
    // reported only for empty data, and a blocked write waits instead.
    if (taken == data.size() || (!all && taken > 0)) {
        out.emplace(taken);
        return true;
    }
    return false;
}

// Waits for the fate of the sending side: an empty value once it finished, the peer's code once it
// was stopped, and closed_stream after a reset.
bool StoppedStep::attempt(std::optional<result_type>& out) {
    conn::Connection& c = core_of(*ref);
    auto st = c.send_state(id);
    if (!st) {
        out.emplace(support::unexpected(st.error()));
        return true;
    }
    switch (st->status) {
        case stream::SendStatus::finished:
            out.emplace(std::nullopt);
            return true;
        case stream::SendStatus::stopped:
            out.emplace(st->code);
            return true;
        case stream::SendStatus::reset:
            out.emplace(support::unexpected(StreamError{Kind::closed_stream, 0}));
            return true;
        case stream::SendStatus::sending:
            break;
    }
    // Checked after the stream's own status, so a stream that finished or was stopped before the
    // connection closed still reports that outcome and not connection_lost.
    if (c.close_reason()) {
        out.emplace(support::unexpected(StreamError{Kind::connection_lost, 0}));
        return true;
    }
    return false;
}

namespace {
// Hands up to `max` bytes that an earlier, cancelled read took to `copy(pointer, length)`; nothing
// when none are left.
template <class Copy>
std::optional<std::size_t> take_stash(RecvHalf& h, std::size_t max, Copy&& copy) {
    // With 10 bytes stashed and a `max` of 4, three calls hand out 4, 4 and 2, and the third
    // resets the stash so that the next call finds nothing. Callers rule out a `max` of 0 first,
    // which would otherwise count as a successful read of no bytes.
    if (h.stash_pos >= h.stash.size()) return std::nullopt;
    const std::size_t n = std::min(max, h.stash.size() - h.stash_pos);
    copy(h.stash.data() + h.stash_pos, n);
    h.stash_pos += n;
    if (h.stash_pos == h.stash.size()) {
        h.stash.clear();
        h.stash_pos = 0;
    }
    return n;
}
// The end a read without waiting met, reported once by the read after it.
bool take_end(RecvHalf& h) {
    if (!h.end_taken) return false;
    h.end_taken = false;
    return true;
}
}  // namespace

bool ReadStep::attempt(std::optional<result_type>& out) {
    RecvHalf& h = *half;
    // Answered before the stash, the end flag and the core are touched, so an empty read cannot
    // use up a pending end.
    if (buf.empty()) {
        out.emplace(stream::ReadResult{});
        return true;
    }
    auto copy = [&](const std::uint8_t* from, std::size_t k) { std::memcpy(buf.data(), from, k); };
    // The order matters: stashed bytes precede whatever the core still holds, and a remembered end
    // may be reported only after the last of them.
    if (auto n = take_stash(h, buf.size(), copy)) {
        out.emplace(stream::ReadResult{*n, false});
        return true;
    }
    if (take_end(h)) {
        out.emplace(stream::ReadResult{0, true});
        return true;
    }
    auto r = core_of(*h.ref).read(h.id, buf);
    if (!r) {
        if (r.error().kind == Kind::blocked) return false;
        out.emplace(support::unexpected(r.error()));
        return true;
    }
    out.emplace(*r);
    return true;
}

bool ReadStringStep::attempt(std::optional<result_type>& res) {
    RecvHalf& h = *half;
    // Cleared on each attempt and again when the core's read fails, so the caller's string is
    // empty while the read waits and after an error.
    out->clear();
    if (max == 0) {
        res.emplace(stream::ReadResult{});
        return true;
    }
    auto copy = [&](const std::uint8_t* from, std::size_t k) { out->assign(reinterpret_cast<const char*>(from), k); };
    if (auto n = take_stash(h, max, copy)) {
        res.emplace(stream::ReadResult{*n, false});
        return true;
    }
    if (take_end(h)) {
        res.emplace(stream::ReadResult{0, true});
        return true;
    }
    auto r = core_of(*h.ref).read(h.id, *out, max);
    if (!r) {
        out->clear();
        if (r.error().kind == Kind::blocked) return false;
        res.emplace(support::unexpected(r.error()));
        return true;
    }
    res.emplace(*r);
    return true;
}

// `gathered` belongs to the step and keeps its bytes between attempts, until the core reports the
// end of the stream. The stash is emptied into it once, which keeps the bytes in stream order and
// stops a retry from adding them twice.
bool ReadToEndStep::attempt(std::optional<result_type>& out) {
    RecvHalf& h = *half;
    if (h.stash_pos < h.stash.size()) {
        // What an earlier, cancelled read_to_end took comes first.
        gathered.insert(gathered.end(), h.stash.begin() + static_cast<std::ptrdiff_t>(h.stash_pos),
                        h.stash.end());
        h.stash.clear();
        h.stash_pos = 0;
    }
    // Exactly `limit` bytes still pass; one more gives too_long before the core is asked.
    if (gathered.size() > limit) {
        out.emplace(support::unexpected(StreamError{Kind::too_long, 0}));
        return true;
    }
    // An earlier try_read_string() already took the end from the core, so what has been gathered
    // is the whole rest of the stream.
    if (take_end(h)) {
        out.emplace(std::move(gathered));
        return true;
    }
    auto r = core_of(*h.ref).read_to_end(h.id, gathered, limit);
    if (!r) {
        if (r.error().kind == Kind::blocked) return false;
        out.emplace(support::unexpected(r.error()));
        return true;
    }
    // False means that the end has not been reached: the bytes so far stay in `gathered` and the
    // step waits for more.
    if (!*r) return false;
    out.emplace(std::move(gathered));
    return true;
}

void ReadToEndStep::cancelled(std::optional<result_type>& out) {
    // Nothing is lost: the next read of this stream starts with these bytes.
    RecvHalf& h = *half;
    // The stash can be replaced, not appended to: only a waiting operation is cancelled, and its
    // first attempt has already moved the old stash into `gathered`.
    h.stash = std::move(gathered);
    h.stash_pos = 0;
    out.emplace(std::vector<std::uint8_t>{});
}

bool OpenBiStep::attempt(std::optional<result_type>& out) {
    conn::Connection& c = core_of(*ref);
    auto r = c.open(stream::Dir::bi);
    if (!r) {
        if (r.error().kind == Kind::blocked) return false;
        out.emplace(support::unexpected(lost_reason(c)));
        return true;
    }
    // Both halves share one ConnRef, so the reference lasts until the later of the two lets go of
    // it.
    out.emplace(std::pair<SendStream, RecvStream>(SendStream(ref, *r), RecvStream(ref, *r)));
    return true;
}

void OpenBiStep::cancelled(std::optional<result_type>& out) {
    // Op::deliver() dereferences the result even after an abort, so one has to be set; the caller
    // learns of the cancellation from operation_aborted, not from this default error.
    out.emplace(support::unexpected(ConnectionError{}));
}

bool OpenUniStep::attempt(std::optional<result_type>& out) {
    conn::Connection& c = core_of(*ref);
    auto r = c.open(stream::Dir::uni);
    if (!r) {
        if (r.error().kind == Kind::blocked) return false;
        out.emplace(support::unexpected(lost_reason(c)));
        return true;
    }
    out.emplace(SendStream(ref, *r));
    return true;
}

void OpenUniStep::cancelled(std::optional<result_type>& out) {
    out.emplace(support::unexpected(ConnectionError{}));
}

bool AcceptBiStep::attempt(std::optional<result_type>& out) {
    conn::Connection& c = core_of(*ref);
    // Accepting comes before the close check, so streams that are still queued when the connection
    // closes are handed out first, and the close reason follows once none is left.
    if (auto id = c.accept(stream::Dir::bi)) {
        out.emplace(std::pair<SendStream, RecvStream>(SendStream(ref, *id), RecvStream(ref, *id)));
        return true;
    }
    if (!c.close_reason()) return false;
    out.emplace(support::unexpected(*c.close_reason()));
    return true;
}

void AcceptBiStep::cancelled(std::optional<result_type>& out) {
    out.emplace(support::unexpected(ConnectionError{}));
}

bool AcceptUniStep::attempt(std::optional<result_type>& out) {
    conn::Connection& c = core_of(*ref);
    if (auto id = c.accept(stream::Dir::uni)) {
        out.emplace(RecvStream(ref, *id));
        return true;
    }
    if (!c.close_reason()) return false;
    out.emplace(support::unexpected(*c.close_reason()));
    return true;
}

void AcceptUniStep::cancelled(std::optional<result_type>& out) {
    out.emplace(support::unexpected(ConnectionError{}));
}

bool DatagramStep::attempt(std::optional<result_type>& out) {
    // As with accepting streams, datagrams still queued at the close are delivered before
    // connection_lost is reported.
    if (auto d = s->conn->read_datagram()) {
        out.emplace(std::move(*d));
        return true;
    }
    if (!s->conn->close_reason()) return false;
    out.emplace(support::unexpected(stream::DatagramError{stream::DatagramError::Kind::connection_lost}));
    return true;
}

bool ObservedStep::attempt(std::optional<result_type>& out) {
    if (auto a = s->conn->read_observed_address()) {
        out.emplace(*a);
        return true;
    }
    if (!s->conn->close_reason()) return false;
    // Here a closed connection is a normal end, reported as an empty value and not as an error.
    out.emplace(std::nullopt);
    return true;
}

}  // namespace detail

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<detail::ConnRef> ref, StreamId id) : ref_(std::move(ref)), id_(id) {}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        // Moving the old stream into a local lets its destructor release it at the end of this
        // block, when the new members are in place. Overwriting `ref_` directly would drop the old
        // stream without release_send(). The self-assignment test keeps a stream from releasing
        // itself.
        SendStream old(std::move(*this));
        ref_ = std::move(o.ref_);
        id_ = o.id_;
    }
    return *this;
}

SendStream::~SendStream() {
    // A moved-from handle has no reference left and must not release the stream its successor now
    // owns.
    if (!ref_) return;
    const StreamId id = id_;
    ref_->shared()->stream_step([id](conn::Connection& c) { c.release_send(id); });
}

std::shared_ptr<detail::Hub> SendStream::hub() const { return ref_->shared(); }
// Writers and stop watchers of one stream wait under separate keys, so a wake for one kind need
// not retry the other.
std::uint64_t SendStream::key_write() const { return detail::stream_key(id_.value, detail::key_stream_write); }
std::uint64_t SendStream::key_stopped() const {
    return detail::stream_key(id_.value, detail::key_stream_stopped);
}

support::Expected<void, StreamError> SendStream::finish() {
    return ref_->shared()->stream_step([this](conn::Connection& c) { return c.finish(id_); });
}

support::Expected<void, StreamError> SendStream::reset(std::uint64_t code) {
    return ref_->shared()->stream_step([&](conn::Connection& c) { return c.reset(id_, code); });
}

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<detail::ConnRef> ref, StreamId id)
    : half_(std::make_shared<detail::RecvHalf>(detail::RecvHalf{std::move(ref), id, {}, 0})), id_(id) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        RecvStream old(std::move(*this));
        half_ = std::move(o.half_);
        id_ = o.id_;
    }
    return *this;
}

RecvStream::~RecvStream() {
    if (!half_) return;
    const StreamId id = id_;
    half_->ref->shared()->stream_step([id](conn::Connection& c) { c.release_recv(id); });
}

std::shared_ptr<detail::Hub> RecvStream::hub() const { return half_->ref->shared(); }
std::uint64_t RecvStream::key_read() const { return detail::stream_key(id_.value, detail::key_stream_read); }

// True only when `out` received bytes. False stands for nothing readable, an error, a `max` of 0
// or the end alike; an awaited read tells them apart.
bool RecvStream::try_read_string(std::string& out, std::size_t max) {
    auto& h = *half_;
    return h.ref->shared()->stream_step([&](conn::Connection& c) {
        out.clear();
        if (max == 0 || h.end_taken) return false;
        auto copy = [&](const std::uint8_t* from, std::size_t k) { out.assign(reinterpret_cast<const char*>(from), k); };
        if (detail::take_stash(h, max, copy)) return true;
        auto r = c.read(h.id, out, max);
        if (!r) {
            // Nothing readable, or an error: a failed read consumed nothing, so the next read meets it.
            out.clear();
            return false;
        }
        // The core's end is met here but cannot be returned, so it is remembered. If 5 bytes
        // arrive together with the end, this call returns true, the next returns false without
        // asking the core, and the next awaited read of a non-zero size reports 0 bytes with the
        // end.
        if (r->end) h.end_taken = true;
        return r->bytes > 0;
    });
}

support::Expected<void, StreamError> RecvStream::stop(std::uint64_t code) {
    auto& h = *half_;
    return h.ref->shared()->stream_step([&](conn::Connection& c) {
        // Drops what was kept for later reads, so a read after stop() asks the core and does not
        // return old bytes or an old end.
        h.stash.clear();
        h.stash_pos = 0;
        h.end_taken = false;
        return c.stop(id_, code);
    });
}

// ---- Datagrams of a Connection ----

support::Expected<void, stream::DatagramError> Connection::send_datagram(std::span<const std::uint8_t> data) {
    return shared()->locked_step([&](conn::Connection& c) { return c.send_datagram(data); });
}

std::optional<std::size_t> Connection::max_datagram_size() const {
    return shared()->inspect([](const conn::Connection& c) { return c.max_datagram_size(); });
}

}  // namespace quic::asio
