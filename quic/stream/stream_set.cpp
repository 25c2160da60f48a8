/*
 * Tracks the streams of one QUIC connection and passes their state between application calls,
 * received frames and the packet writer. Application calls and frame handlers do no packet writing
 * themselves: they change buffers, set pending flags and queue streams, and write_frames later
 * turns that into frames. A FrameRecord is handed to the sink with every frame and comes back
 * through on_acked or on_lost, which settle the state or queue the frame again. A call that cannot
 * go on sets a want flag, and the event that answers it clears the flag, so a caller must try
 * again and block again to get another event. A stream object lives until both of its halves are
 * finished on the wire and released by the application.
 */
#include "quic/stream/stream_set.hpp"

#include <algorithm>

#include "quic/wire/codepoints.hpp"

namespace quic::stream {

namespace ft = wire::frame_type;
using support::unexpected;

namespace {

constexpr std::size_t min_stream_frame_room = 8;  // do not start a STREAM frame in less room
constexpr std::size_t stream_length_field = 2;    // packets are far below 16 KiB
// 16 chunks of 4096 bytes, so 64 KiB stay in the pool once the last stream is gone.
constexpr std::size_t idle_spare_chunks = 16;

// Index into the per-direction arrays: 0 for bidirectional, 1 for unidirectional. Loops that test
// `d == 0` depend on this order.
int dir_index(Dir d) { return d == Dir::bi ? 0 : 1; }

StreamError err(StreamError::Kind k, std::uint64_t code = 0) { return StreamError{k, code}; }

TransportError terr(std::uint64_t code, std::uint64_t frame, const char* reason) {
    return TransportError{code, frame, reason};
}

}  // namespace

std::string StreamError::message() const {
    switch (kind) {
        case Kind::blocked:
            return "blocked";
        case Kind::reset_by_peer:
            return "stream reset by peer: error " + std::to_string(code);
        case Kind::stopped_by_peer:
            return "stream stopped by peer: error " + std::to_string(code);
        case Kind::connection_lost:
            return "connection lost";
        case Kind::closed_stream:
            return "closed stream";
        case Kind::zero_rtt_rejected:
            return "0-RTT rejected";
        case Kind::too_long:
            return "stream too long";
    }
    // Reached only when `kind` holds a value that is not one of the enumerators.
    return "closed stream";
}

const char* DatagramError::message() const {
    switch (kind) {
        case Kind::unsupported_by_peer:
            return "datagrams not supported by peer";
        case Kind::disabled:
            return "datagram support disabled";
        case Kind::too_large:
            return "datagram too large";
        case Kind::connection_lost:
            return "connection lost";
    }
    return "datagram error";
}

// Both halves of one stream. A unidirectional stream has one of them; the fields of the other keep
// their defaults and the has_send and has_recv flags keep callers away from them. Both buffers
// draw from the pool of the owning set, so a stream must be deleted before that pool goes.
struct StreamSet::Stream {
    Stream(StreamId i, ChunkPool& pool) : id(i), send(pool), recv(pool) {}

    StreamId id;
    bool has_send = false, has_recv = false;
    Stream* prev = nullptr;  // send scheduler links
    Stream* next = nullptr;
    // True while the stream is linked into the send list; prev and next mean something only then.
    bool scheduled = false;
    // True while the id waits in control_queue_, which keeps it from being queued twice.
    bool control_queued = false;

    // Send half.
    enum class Fin : std::uint8_t { none, pending, sent, acked };
    SendBuffer send;
    std::uint64_t send_limit = 0;  // the peer's MAX_STREAM_DATA
    bool fin_requested = false;
    // Goes from none to pending in finish() or release_send(), to sent when a frame carries it,
    // then to acked. A loss moves it back to pending unless another copy was already acknowledged.
    Fin fin = Fin::none;
    std::optional<std::uint64_t> reset_code;  // our RESET_STREAM (ours, or answering STOP_SENDING)
    bool reset_pending = false;
    bool reset_acked = false;
    std::optional<std::uint64_t> stopped_code;  // the peer's STOP_SENDING
    std::optional<std::uint64_t> data_blocked_pending;
    // The limit named in the last STREAM_DATA_BLOCKED. The start value is above anything a varint
    // can hold, so it equals no real limit and the first report goes out.
    std::uint64_t data_blocked_sent = UINT64_MAX;
    bool want_write = false;
    // The application has let go of this half. Calls on it now fail, but the stream stays until
    // the peer has acknowledged the end or the reset.
    bool send_released = false;
    bool finished_reported = false;

    // Receive half.
    RecvBuffer recv;
    std::uint64_t recv_limit = 0;  // our MAX_STREAM_DATA
    // Highest end offset the peer has used. Flow control is charged on its growth, so repeated
    // data costs nothing more.
    std::uint64_t recv_highest = 0;
    // Total length of the stream, known once a FIN or a RESET_STREAM has arrived.
    std::optional<std::uint64_t> final_size;
    std::optional<std::uint64_t> reset_by_peer;
    bool stopped = false;
    std::uint64_t stop_code = 0;
    bool stop_pending = false;
    bool max_stream_data_pending = false;
    std::uint64_t consumed = 0;  // counted as consumed for connection flow control
    bool end_reported = false;
    bool want_read = false;
    bool recv_released = false;

    // Both tests are needed: the frame with the FIN may be acknowledged while earlier data is
    // still outstanding.
    bool fin_acked_all() const { return fin == Fin::acked && send.all_acked(); }
};

namespace {
// Free chunks kept for reuse: enough for a full send window and a stream window's worth of reordering,
// so that a steady transfer recycles chunks instead of allocating them.
std::size_t pool_reserve(const StreamSettings& s) {
    // For example, a send window of 8 MiB and a stream window of 1 MiB give 10 MiB / 4096 = 2560
    // chunks, plus 64, so 2624. The cap of 65536 chunks bounds the spare memory at 256 MiB.
    const std::uint64_t bytes = s.send_window + 2 * s.stream_receive_window;
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes / chunk_size + 64, 1u << 16));
}
}  // namespace

StreamSet::StreamSet(Side side, const StreamSettings& settings)
    : side_(side), settings_(settings), pool_(pool_reserve(settings)) {
    remote_limit_ = {settings.max_streams_bidi, settings.max_streams_uni};
    // The starting limits count as already announced, so no MAX_STREAMS is due until a peer stream
    // closes.
    remote_limit_sent_ = remote_limit_;
    // Limits travel as varints, so a larger setting is cut to what can be encoded.
    rx_max_data_ = std::min(settings.receive_window, wire::max_varint);
}

// Slots of streams freed out of order are null, which delete accepts. The body runs before the
// members are destroyed, so pool_ still exists when the stream buffers go.
StreamSet::~StreamSet() {
    for (auto& t : tables_)
        for (std::size_t i = 0; i < t.slots.size(); ++i) delete t.slots[i];
}

// Takes over the limits from the peer's transport parameters. Connection data and stream counts
// can only rise here, and a caller whose open() was blocked gets StreamAvailable when its
// direction gains room. The per-stream limits are stored for create().
void StreamSet::set_peer_limits(const wire::TransportParameters& p) {
    tx_max_data_ = std::max(tx_max_data_, p.initial_max_data);
    const std::array<std::uint64_t, 2> limits{p.initial_max_streams_bidi, p.initial_max_streams_uni};
    for (int d = 0; d < 2; ++d) {
        if (limits[d] <= local_limit_[d]) continue;
        local_limit_[d] = limits[d];
        if (want_open_[d]) {
            want_open_[d] = false;
            push_event(StreamAvailable{d == 0 ? Dir::bi : Dir::uni});
        }
    }
    peer_bidi_local_ = p.initial_max_stream_data_bidi_local;
    peer_bidi_remote_ = p.initial_max_stream_data_bidi_remote;
    peer_uni_ = p.initial_max_stream_data_uni;
}

// ---- table ----

StreamSet::Stream* StreamSet::find(StreamId id) const {
    // The low two bits of an id (initiator and direction) choose the table, and the index is
    // relative to `base`. For example, id 9 is binary 1001: table 1, index 2, so slot 1 when base
    // is 1. Null means the stream is already freed or was not opened yet; callers that must tell
    // these apart go through peer_ref.
    const Table& t = tables_[id.value & 3];
    const std::uint64_t idx = id.index();
    if (idx < t.base || idx - t.base >= t.slots.size()) return nullptr;
    return t.slots[static_cast<std::size_t>(idx - t.base)];
}

// Must be called in index order without gaps within a table, because the position in `slots`
// stands for the index.
StreamSet::Stream* StreamSet::create(StreamId id) {
    auto* s = new Stream(id, pool_);
    const bool local = id.initiator() == side_;
    const bool bidi = id.dir() == Dir::bi;
    s->has_send = bidi || local;
    s->has_recv = bidi || !local;
    // The peer names its limits from its own side: a bidirectional stream opened here is "remote"
    // to the peer, and one it opened is "local" to it.
    if (s->has_send) s->send_limit = local ? (bidi ? peer_bidi_remote_ : peer_uni_) : peer_bidi_local_;
    if (s->has_recv) s->recv_limit = settings_.stream_receive_window;
    Table& t = tables_[id.value & 3];
    // An empty table has no position to keep, so it restarts at the new index.
    if (t.slots.empty()) t.base = id.index();
    t.slots.push_back(s);
    ++live_;
    return s;
}

// Finds the stream named by a received frame, first opening it if it belongs to the peer and is
// new. An error means the peer broke a rule and the connection should fail. Success with a null
// pointer means the stream existed and has been freed, so the caller must ignore the frame as a
// late one.
support::Expected<StreamSet::Stream*, TransportError> StreamSet::peer_ref(StreamId id,
                                                                            std::uint64_t frame_type) {
    const int d = dir_index(id.dir());
    if (id.initiator() == side_) {
        if (id.index() >= local_next_[d])
            return unexpected(terr(wire::error::stream_state_error, frame_type, "stream not opened"));
        return find(id);
    }
    // Checked before anything is created, so one frame with a huge id cannot make the loop below
    // allocate beyond the advertised limit.
    if (id.index() >= remote_limit_[d])
        return unexpected(terr(wire::error::stream_limit_error, frame_type, "stream above the limit"));
    if (id.index() >= remote_next_[d]) {
        // Opening a stream opens every lower-numbered one of its kind (RFC 9000 §3.2).
        while (remote_next_[d] <= id.index()) {
            // With remote_next_ at 2, a frame for index 5 creates streams 2, 3, 4 and 5 and queues
            // them all for accept(). A waiting acceptor gets a single event for the batch, so it
            // should call accept() until that returns nothing.
            create(StreamId::make(opposite(side_), id.dir(), remote_next_[d]));
            accept_queue_[d].push_back(remote_next_[d]);
            ++remote_next_[d];
        }
        if (want_accept_[d]) {
            want_accept_[d] = false;
            push_event(StreamOpened{id.dir()});
        }
    }
    return find(id);
}

// After a reset only the acknowledgement of RESET_STREAM counts, since the FIN and the data no
// longer matter.
bool StreamSet::send_done(const Stream* s) const {
    if (!s->has_send) return true;
    if (!s->send_released) return false;
    return s->reset_code ? s->reset_acked : s->fin_acked_all();
}

// A stopped stream also waits for the final size. Until that is known, bytes the peer has counted
// against the connection window could still be missing from the accounting here.
bool StreamSet::recv_done(const Stream* s) const {
    if (!s->has_recv) return true;
    if (!s->recv_released) return false;
    return s->end_reported || s->reset_by_peer || (s->stopped && s->final_size);
}

// Deletes `s` when both halves are done, so a caller must not touch the pointer afterwards.
void StreamSet::maybe_free(Stream* s) {
    if (!send_done(s) || !recv_done(s)) return;
    // The send list holds raw pointers; a stream left in it would dangle after the delete.
    unschedule(s);
    Table& t = tables_[s->id.value & 3];
    // Streams close in any order, but the table shrinks only from the front. With base 4, closing
    // index 5 leaves a null slot; closing index 4 later pops both and base becomes 6.
    t.slots[static_cast<std::size_t>(s->id.index() - t.base)] = nullptr;
    while (!t.slots.empty() && t.slots.front() == nullptr) {
        t.slots.pop_front();
        ++t.base;
    }
    --live_;
    // A connection whose streams are all gone keeps only a few spare chunks.
    if (live_ == 0) pool_.trim(idle_spare_chunks);
    if (s->id.initiator() != side_) {
        // The peer may open another stream in its place.
        const int d = dir_index(s->id.dir());
        ++remote_closed_[d];
        // Each closed peer stream earns one more, which keeps the number open at once at the
        // configured maximum: with 100 allowed and 3 closed, the limit is 103. The new value stays
        // pending until write_frames sends it.
        remote_limit_[d] = std::min(
            (d == 0 ? settings_.max_streams_bidi : settings_.max_streams_uni) + remote_closed_[d],
            wire::max_streams_value);
        max_streams_pending_[d] = true;
    }
    delete s;
}

// ---- scheduling ----

bool StreamSet::wants_send(const Stream* s) const {
    // A pending FIN counts without any data, since it can travel in an empty frame. A reset stream
    // sends no more STREAM frames at all.
    return s->has_send && !s->reset_code &&
           (s->send.has_lost() || s->send.has_unsent() || s->fin == Stream::Fin::pending);
}

// Appends to the tail of the send list. It does nothing for a stream already linked or with
// nothing to send, so callers may call it after any change.
void StreamSet::schedule(Stream* s) {
    if (s->scheduled || !wants_send(s)) return;
    s->scheduled = true;
    s->next = nullptr;
    s->prev = send_tail_;
    if (send_tail_)
        send_tail_->next = s;
    else
        send_head_ = s;
    send_tail_ = s;
}

// Unlinks from any position in constant time; a missing neighbour means the list head or tail is
// updated instead.
void StreamSet::unschedule(Stream* s) {
    if (!s->scheduled) return;
    s->scheduled = false;
    (s->prev ? s->prev->next : send_head_) = s->next;
    (s->next ? s->next->prev : send_tail_) = s->prev;
    s->prev = s->next = nullptr;
}

bool StreamSet::has_stream_control(const Stream* s) const {
    return s->reset_pending || s->stop_pending || s->max_stream_data_pending || s->data_blocked_pending;
}

// Set the pending flag first: a stream without one is not queued. The queue holds ids and not
// pointers, so a stream freed while waiting is simply not found later.
void StreamSet::queue_control(Stream* s) {
    if (s->control_queued || !has_stream_control(s)) return;
    s->control_queued = true;
    control_queue_.push_back(s->id.value);
}

void StreamSet::push_event(StreamEvent e) { events_.push_back(e); }

std::optional<StreamEvent> StreamSet::poll_event() {
    if (events_.empty()) return std::nullopt;
    StreamEvent e = events_.front();
    events_.pop_front();
    return e;
}

// ---- application calls ----

support::Expected<StreamId, StreamError> StreamSet::open(Dir dir) {
    const int d = dir_index(dir);
    if (local_next_[d] >= local_limit_[d]) {
        want_open_[d] = true;
        // STREAMS_BLOCKED goes out once per limit; repeated open() calls at the same limit do not
        // queue it again.
        if (streams_blocked_sent_[d] != local_limit_[d]) streams_blocked_pending_[d] = local_limit_[d];
        return unexpected(err(StreamError::Kind::blocked));
    }
    const StreamId id = StreamId::make(side_, dir, local_next_[d]++);
    create(id);
    return id;
}

// Hands out peer streams in the order they were opened. An empty queue arms want_accept_, so that
// the next new stream pushes StreamOpened.
std::optional<StreamId> StreamSet::accept(Dir dir) {
    const int d = dir_index(dir);
    if (accept_queue_[d].empty()) {
        want_accept_[d] = true;
        return std::nullopt;
    }
    const std::uint64_t index = accept_queue_[d].front();
    accept_queue_[d].pop_front();
    return StreamId::make(opposite(side_), dir, index);
}

// Takes as much of `data` as the tightest limit allows and returns that count, so the caller must
// keep the rest. With 10000 bytes offered, 6000 bytes of stream credit and more room elsewhere, it
// returns 6000, and an immediate second call returns blocked.
support::Expected<std::size_t, StreamError> StreamSet::write(StreamId id, std::span<const std::uint8_t> data) {
    Stream* s = find(id);
    if (!s || !s->has_send || s->send_released) return unexpected(err(StreamError::Kind::closed_stream));
    // Tested before reset_code because STOP_SENDING sets both, and the caller should learn the
    // peer's code.
    if (s->stopped_code) return unexpected(err(StreamError::Kind::stopped_by_peer, *s->stopped_code));
    if (s->reset_code || s->fin_requested) return unexpected(err(StreamError::Kind::closed_stream));
    if (data.empty()) return std::size_t{0};
    // Each room is computed as limit minus min(limit, used), which gives zero and not a wrapped
    // huge value when usage has reached or passed the limit.
    const std::uint64_t stream_room = s->send_limit - std::min(s->send_limit, s->send.written());
    const std::uint64_t conn_room = tx_max_data_ - std::min(tx_max_data_, tx_data_);
    const std::uint64_t window_room = settings_.send_window - std::min(settings_.send_window, tx_buffered_);
    const std::uint64_t unsent_room = settings_.unsent_limit - std::min(settings_.unsent_limit, tx_unsent_);
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({data.size(), stream_room, conn_room, window_room, unsent_room}));
    if (n == 0) {
        // A stream out of its own credit can be helped only by MAX_STREAM_DATA, so it stays out of
        // blocked_writers_. Waking it when connection room appears would achieve nothing.
        if (stream_room == 0) {
            if (s->data_blocked_sent != s->send_limit) {
                s->data_blocked_pending = s->send_limit;
                queue_control(s);
            }
        } else {
            if (conn_room == 0 && data_blocked_sent_ != tx_max_data_) data_blocked_pending_ = tx_max_data_;
            // A stream that already waits is not appended again on every retry.
            if (!s->want_write) blocked_writers_.push_back(id.value);
            conn_write_blocked_ = true;
        }
        s->want_write = true;
        return unexpected(err(StreamError::Kind::blocked));
    }
    s->send.write(data.first(n));
    // Three separate counts: tx_data_ is charged against MAX_DATA when data is written and is not
    // given back, tx_buffered_ falls as data is acknowledged, and tx_unsent_ falls when bytes are
    // first sent.
    tx_data_ += n;
    tx_buffered_ += n;
    tx_unsent_ += n;
    schedule(s);
    return n;
}

// Data already buffered still goes out, and the FIN rides on the frame that reaches the end. A
// second call gets closed_stream.
support::Expected<void, StreamError> StreamSet::finish(StreamId id) {
    Stream* s = find(id);
    if (!s || !s->has_send || s->send_released) return unexpected(err(StreamError::Kind::closed_stream));
    if (s->stopped_code) return unexpected(err(StreamError::Kind::stopped_by_peer, *s->stopped_code));
    if (s->reset_code || s->fin_requested) return unexpected(err(StreamError::Kind::closed_stream));
    s->fin_requested = true;
    s->fin = Stream::Fin::pending;
    schedule(s);
    return {};
}

// Shared by reset() and the answer to STOP_SENDING; the caller has checked that the stream has no
// reset yet.
void StreamSet::reset_send(Stream* s, std::uint64_t code) {
    s->reset_code = code;
    s->reset_pending = true;
    // Both counts must be taken before abandon(), which gives up the bytes they are computed from.
    tx_buffered_ -= std::min(tx_buffered_, s->send.held());
    tx_unsent_ -= std::min(tx_unsent_, s->send.written() - s->send.unsent());
    s->send.abandon();
    unschedule(s);
    queue_control(s);
    // The blocked writer is woken so that its next write() returns the error and it does not wait
    // forever.
    if (s->want_write) {
        s->want_write = false;
        push_event(StreamWritable{s->id});
    }
    // The dropped bytes free shared send window, so writers on other streams may now have room.
    if (conn_write_blocked_) wake_writers();
}

support::Expected<void, StreamError> StreamSet::reset(StreamId id, std::uint64_t code) {
    Stream* s = find(id);
    if (!s || !s->has_send || s->send_released) return unexpected(err(StreamError::Kind::closed_stream));
    // Still allowed after finish(), as long as the data and the FIN are not all acknowledged.
    if (s->reset_code || s->fin_acked_all()) return unexpected(err(StreamError::Kind::closed_stream));
    reset_send(s, code);
    return {};
}

support::Expected<SendState, StreamError> StreamSet::send_state(StreamId id) const {
    const Stream* s = find(id);
    if (!s || !s->has_send) return unexpected(err(StreamError::Kind::closed_stream));
    // Comes first because a stopped stream has a reset_code too. A released half can still be
    // queried until the stream is freed.
    if (s->stopped_code) return SendState{SendStatus::stopped, *s->stopped_code};
    if (s->reset_code) return SendState{SendStatus::reset, *s->reset_code};
    if (s->fin_acked_all()) return SendState{SendStatus::finished, 0};
    return SendState{SendStatus::sending, 0};
}

// Moves the consumed mark of a stream up to the absolute offset `upto` and adds the difference to
// the connection total. Lower or equal offsets are ignored, so calling it again with the same
// value counts nothing twice.
void StreamSet::consume(Stream* s, std::uint64_t upto) {
    if (upto <= s->consumed) return;
    rx_consumed_ += upto - s->consumed;
    s->consumed = upto;
    // Renew the connection window once half of it is used up.
    const std::uint64_t window = std::min(settings_.receive_window, wire::max_varint);
    // With a window of 1000 and a limit of 1000, 501 consumed bytes leave 499, below 500, so the
    // limit moves to 1501. Waiting for half the window avoids a MAX_DATA for every small read.
    if (rx_max_data_ - std::min(rx_max_data_, rx_consumed_) < window / 2) {
        const std::uint64_t next = std::min(rx_consumed_ + window, wire::max_varint);
        // Near the varint maximum the clamped value may not exceed the current limit, and then
        // there is nothing to announce.
        if (next > rx_max_data_) {
            rx_max_data_ = next;
            max_data_pending_ = true;
        }
    }
}

void StreamSet::update_stream_window(Stream* s) {
    // Once the length is known or the data is unwanted, more credit would be of no use to the
    // peer.
    if (s->final_size || s->stopped || s->reset_by_peer) return;
    const std::uint64_t read = s->recv.read_offset();
    const std::uint64_t window = settings_.stream_receive_window;
    // Same half-window rule as for the connection. The subtraction cannot wrap, because data
    // beyond recv_limit is refused before it can be read.
    if (s->recv_limit - read < window / 2) {
        s->recv_limit = std::min(read + window, wire::max_varint);
        s->max_stream_data_pending = true;
        queue_control(s);
    }
}

support::Expected<ReadResult, StreamError> StreamSet::read(StreamId id, std::span<std::uint8_t> buf) {
    return read_some(id, buf.size(), [&](RecvBuffer& b) { return b.read(buf); });
}

support::Expected<ReadResult, StreamError> StreamSet::read(StreamId id, std::string& out, std::size_t max) {
    return read_some(id, max, [&](RecvBuffer& b) { return b.read_append(out, max); });
}

// Common part of both read() overloads; `copy` moves bytes out of the receive buffer and returns
// how many. The end is reported by a read of its own: the call that returns the last bytes says
// false, the next returns 0 and true, and later ones get closed_stream. With no room, `copy` is
// skipped and the call neither blocks nor arms want_read, though it can still report the end.
template <class Copy>
support::Expected<ReadResult, StreamError> StreamSet::read_some(StreamId id, std::size_t room, Copy&& copy) {
    Stream* s = find(id);
    if (!s || !s->has_recv || s->recv_released) return unexpected(err(StreamError::Kind::closed_stream));
    if (s->reset_by_peer) return unexpected(err(StreamError::Kind::reset_by_peer, *s->reset_by_peer));
    if (s->stopped || s->end_reported) return unexpected(err(StreamError::Kind::closed_stream));
    const std::size_t n = room == 0 ? 0 : copy(s->recv);
    if (n > 0) {
        consume(s, s->recv.read_offset());
        update_stream_window(s);
        return ReadResult{n, false};
    }
    if (s->final_size && s->recv.read_offset() == *s->final_size) {
        s->end_reported = true;
        return ReadResult{0, true};
    }
    if (room == 0) return ReadResult{0, false};
    s->want_read = true;
    return unexpected(err(StreamError::Kind::blocked));
}

// Appends what is ready to `out` and returns true at the end of the stream. False means wait for
// StreamReadable and call again with the same `out`, whose present size counts against `limit`.
support::Expected<bool, StreamError> StreamSet::read_to_end(StreamId id, std::vector<std::uint8_t>& out,
                                                            std::size_t limit) {
    Stream* s = find(id);
    if (!s || !s->has_recv || s->recv_released) return unexpected(err(StreamError::Kind::closed_stream));
    if (s->reset_by_peer) return unexpected(err(StreamError::Kind::reset_by_peer, *s->reset_by_peer));
    if (s->stopped || s->end_reported) return unexpected(err(StreamError::Kind::closed_stream));
    const std::size_t room = limit - std::min(limit, out.size());
    const std::size_t avail = s->recv.readable();
    // Checked before any copying, and a known final size fails early even if data is still
    // missing. With limit 100 and 40 bytes in `out`, room is 60; a final size of 120 at read
    // offset 40 leaves 80, so the result is too_long.
    if (avail > room || (s->final_size && *s->final_size - s->recv.read_offset() > room))
        return unexpected(err(StreamError::Kind::too_long));
    if (avail > 0) {
        const std::size_t old = out.size();
        out.resize(old + avail);
        s->recv.read(std::span<std::uint8_t>(out).subspan(old));
        consume(s, s->recv.read_offset());
        update_stream_window(s);
    }
    if (s->final_size && s->recv.read_offset() == *s->final_size) {
        s->end_reported = true;
        return true;
    }
    s->want_read = true;
    return false;
}

support::Expected<void, StreamError> StreamSet::stop(StreamId id, std::uint64_t code) {
    Stream* s = find(id);
    if (!s || !s->has_recv || s->recv_released) return unexpected(err(StreamError::Kind::closed_stream));
    if (s->reset_by_peer || s->end_reported || s->stopped) return {};
    // Must be computed before discard(), which drops the buffered bytes that readable() counts.
    // When everything has arrived, STOP_SENDING would have nothing left to stop and is not sent.
    const bool all_received =
        s->final_size && s->recv.read_offset() + s->recv.readable() == *s->final_size;
    s->stopped = true;
    s->stop_code = code;
    s->want_read = false;
    s->max_stream_data_pending = false;
    s->recv.discard();
    // What arrived, and later the rest up to the final size, counts as consumed.
    consume(s, s->final_size ? *s->final_size : s->recv_highest);
    if (!all_received) {
        s->stop_pending = true;
        queue_control(s);
    }
    return {};
}

// Lets go of the send half. A stream neither finished nor reset is finished here, so buffered data
// is still delivered, and the object lives on until the peer acknowledges it.
void StreamSet::release_send(StreamId id) {
    Stream* s = find(id);
    if (!s || !s->has_send || s->send_released) return;
    if (!s->fin_requested && !s->reset_code) {
        s->fin_requested = true;
        s->fin = Stream::Fin::pending;
        schedule(s);
    }
    s->send_released = true;
    s->want_write = false;
    maybe_free(s);
}

void StreamSet::release_recv(StreamId id) {
    Stream* s = find(id);
    if (!s || !s->has_recv || s->recv_released) return;
    // An unread stream is stopped with code 0. This has to come before recv_released is set,
    // because stop() refuses a released half.
    if (!s->end_reported && !s->reset_by_peer && !s->stopped) (void)stop(id, 0);
    s->recv_released = true;
    s->want_read = false;
    maybe_free(s);
}

// The threshold for waking writers: a quarter of the send window free, at most half of the unsent
// limit in use, and some connection credit. With a send window of 1000, that means at most 750
// bytes buffered.
bool StreamSet::writers_have_room() const {
    return tx_buffered_ + settings_.send_window / 4 <= settings_.send_window &&
           tx_unsent_ <= settings_.unsent_limit / 2 && tx_data_ < tx_max_data_;
}

// Wakes every waiting writer and empties the list; those that find no room register again in
// write(). Entries whose want_write was cleared meanwhile, for example by a reset or a release,
// are skipped.
void StreamSet::wake_writers() {
    conn_write_blocked_ = false;
    while (!blocked_writers_.empty()) {
        const StreamId id{blocked_writers_.front()};
        blocked_writers_.pop_front();
        Stream* s = find(id);
        if (s && s->want_write) {
            s->want_write = false;
            push_event(StreamWritable{id});
        }
    }
}

// ---- frames received ----

support::Expected<void, TransportError> StreamSet::on_stream(const wire::StreamFrame& f) {
    const StreamId id{f.stream_id};
    if (id.dir() == Dir::uni && id.initiator() == side_)
        return unexpected(terr(wire::error::stream_state_error, ft::stream, "STREAM on a send-only stream"));
    auto ref = peer_ref(id, ft::stream);
    if (!ref) return unexpected(ref.error());
    Stream* s = *ref;
    if (!s) return {};  // a stream already closed: a late copy
    // An offset read from a varint is below 2^62, so adding the size of a packet's data cannot
    // wrap.
    const std::uint64_t end = f.offset + f.data.size();
    if (s->final_size) {
        // A known final size is binding: no data may pass it, and a repeated FIN must name the
        // same end.
        if (end > *s->final_size || (f.fin && end != *s->final_size))
            return unexpected(terr(wire::error::final_size_error, ft::stream, "data beyond the final size"));
    } else if (f.fin) {
        if (end < s->recv_highest)
            return unexpected(terr(wire::error::final_size_error, ft::stream, "final size below data received"));
        s->final_size = end;
    }
    if (end > s->recv_limit)
        return unexpected(terr(wire::error::flow_control_error, ft::stream, "stream flow control exceeded"));
    // Only growth of the highest offset is charged. At 100, a frame covering 50 to 150 costs 50,
    // while one covering 500 to 600 costs 500, since the gap counts as used too.
    if (end > s->recv_highest) {
        const std::uint64_t more = end - s->recv_highest;
        if (rx_data_ + more > rx_max_data_)
            return unexpected(
                terr(wire::error::flow_control_error, ft::stream, "connection flow control exceeded"));
        rx_data_ += more;
        s->recv_highest = end;
    }
    // Tested after the accounting above, so limits are still enforced on streams whose data is no
    // longer wanted.
    if (s->reset_by_peer || s->end_reported) return {};
    if (s->stopped) {
        // Nobody will read these bytes, so they are consumed at once. A FIN may also have supplied
        // the final size that recv_done waits for.
        consume(s, s->final_size ? *s->final_size : s->recv_highest);
        maybe_free(s);
        return {};
    }
    s->recv.insert(f.offset, f.data);
    // The second condition wakes the reader for an empty FIN, where no bytes become readable but
    // the end has been reached.
    if (s->want_read &&
        (s->recv.readable() > 0 || (s->final_size && s->recv.read_offset() == *s->final_size))) {
        s->want_read = false;
        push_event(StreamReadable{id});
    }
    return {};
}

support::Expected<void, TransportError> StreamSet::on_reset_stream(const wire::ResetStream& f) {
    const StreamId id{f.stream_id};
    if (id.dir() == Dir::uni && id.initiator() == side_)
        return unexpected(
            terr(wire::error::stream_state_error, ft::reset_stream, "RESET_STREAM on a send-only stream"));
    auto ref = peer_ref(id, ft::reset_stream);
    if (!ref) return unexpected(ref.error());
    Stream* s = *ref;
    if (!s) return {};
    if ((s->final_size && f.final_size != *s->final_size) || f.final_size < s->recv_highest)
        return unexpected(terr(wire::error::final_size_error, ft::reset_stream, "final size changed"));
    if (f.final_size > s->recv_limit)
        return unexpected(terr(wire::error::flow_control_error, ft::reset_stream, "stream flow control exceeded"));
    // Bytes that will not arrive any more are charged as well, so that both ends agree on how much
    // connection credit the stream used.
    const std::uint64_t more = f.final_size - s->recv_highest;
    if (rx_data_ + more > rx_max_data_)
        return unexpected(
            terr(wire::error::flow_control_error, ft::reset_stream, "connection flow control exceeded"));
    rx_data_ += more;
    s->recv_highest = f.final_size;
    s->final_size = f.final_size;
    // A reset after the application saw the end, or a repeated one, changes nothing for the
    // reader.
    if (s->end_reported || s->reset_by_peer) return {};
    consume(s, f.final_size);
    // The application already gave up on this stream, so it gets no event; the final size was all
    // that was missing.
    if (s->stopped) {
        maybe_free(s);
        return {};
    }
    s->reset_by_peer = f.error_code;
    // Buffered data is dropped: from now on reads return the reset error and not the bytes that
    // arrived before it.
    s->recv.discard();
    s->max_stream_data_pending = false;
    if (s->want_read) {
        s->want_read = false;
        push_event(StreamReadable{id});
    }
    return {};
}

support::Expected<void, TransportError> StreamSet::on_stop_sending(const wire::StopSending& f) {
    const StreamId id{f.stream_id};
    if (id.dir() == Dir::uni && id.initiator() != side_)
        return unexpected(
            terr(wire::error::stream_state_error, ft::stop_sending, "STOP_SENDING on a receive-only stream"));
    auto ref = peer_ref(id, ft::stop_sending);
    if (!ref) return unexpected(ref.error());
    Stream* s = *ref;
    // A reset already under way or a fully acknowledged stream needs no answer.
    if (!s || s->reset_code || s->fin_acked_all()) return {};
    // Set before reset_send(), whose wake-up event leads the writer back to write(), where this
    // code is reported.
    s->stopped_code = f.error_code;
    if (!s->send_released) push_event(StreamStopped{id, f.error_code});
    // Answer with RESET_STREAM carrying the same code (RFC 9000 §3.5).
    reset_send(s, f.error_code);
    return {};
}

support::Expected<void, TransportError> StreamSet::on_max_data(const wire::MaxData& f) {
    // Limits do not go down: an older frame that arrives late is ignored. The stream and
    // stream-count limits follow the same rule.
    if (f.maximum <= tx_max_data_) return {};
    tx_max_data_ = f.maximum;
    if (conn_write_blocked_) wake_writers();
    return {};
}

support::Expected<void, TransportError> StreamSet::on_max_stream_data(const wire::MaxStreamData& f) {
    const StreamId id{f.stream_id};
    if (id.dir() == Dir::uni && id.initiator() != side_)
        return unexpected(terr(wire::error::stream_state_error, ft::max_stream_data,
                               "MAX_STREAM_DATA on a receive-only stream"));
    auto ref = peer_ref(id, ft::max_stream_data);
    if (!ref) return unexpected(ref.error());
    Stream* s = *ref;
    if (!s || f.maximum <= s->send_limit) return {};
    s->send_limit = f.maximum;
    // The writer may have been waiting for connection room instead; it then blocks again on its
    // next write().
    if (s->want_write) {
        s->want_write = false;
        push_event(StreamWritable{id});
    }
    return {};
}

support::Expected<void, TransportError> StreamSet::on_max_streams(const wire::MaxStreams& f) {
    const int d = f.bidi ? 0 : 1;
    if (f.maximum <= local_limit_[d]) return {};
    local_limit_[d] = f.maximum;
    if (want_open_[d]) {
        want_open_[d] = false;
        push_event(StreamAvailable{f.bidi ? Dir::bi : Dir::uni});
    }
    return {};
}

// Only checks the id, and may open the stream through peer_ref. Credit is granted as the
// application reads, in update_stream_window, and not on request.
support::Expected<void, TransportError> StreamSet::on_stream_data_blocked(const wire::StreamDataBlocked& f) {
    const StreamId id{f.stream_id};
    if (id.dir() == Dir::uni && id.initiator() == side_)
        return unexpected(terr(wire::error::stream_state_error, ft::stream_data_blocked,
                               "STREAM_DATA_BLOCKED on a send-only stream"));
    auto ref = peer_ref(id, ft::stream_data_blocked);
    if (!ref) return unexpected(ref.error());
    return {};
}

// ---- sending ----

bool StreamSet::has_control() const {
    return max_data_pending_ || data_blocked_pending_ || max_streams_pending_[0] || max_streams_pending_[1] ||
           streams_blocked_pending_[0] || streams_blocked_pending_[1] || !control_queue_.empty();
}

// Tells whether control frames are worth a packet of their own accord. MAX_STREAMS alone counts
// only when the peer is running short of streams; everything else pending counts at once.
bool StreamSet::has_urgent_control() const {
    if (max_data_pending_ || data_blocked_pending_ || streams_blocked_pending_[0] || streams_blocked_pending_[1] ||
        !control_queue_.empty())
        return true;
    for (int d = 0; d < 2; ++d) {
        if (!max_streams_pending_[d]) continue;
        const std::uint64_t window = d == 0 ? settings_.max_streams_bidi : settings_.max_streams_uni;
        // remote_limit_sent_ rises when a MAX_STREAMS is acknowledged, not when it is sent. With a
        // window and limit of 100, 50 streams opened leave 50 and 50 * 2 <= 100 is urgent; 49
        // opened leave 51 and it is not.
        const std::uint64_t left = remote_limit_sent_[d] - std::min(remote_limit_sent_[d], remote_next_[d]);
        if (left * 2 <= window) return true;
    }
    return false;
}

namespace {

// Encodes `f` if it fits; false (and nothing written) otherwise.
bool put(wire::Writer& w, const wire::Frame& f) {
    // Encoding into a copy leaves the position and status of `w` as they were on failure, so the
    // packet built so far stays usable.
    wire::Writer probe = w;
    wire::encode_frame(probe, f);
    if (!probe.ok()) return false;
    w = probe;
    return true;
}

}  // namespace

// Writes the pending control frames of one stream. False means the packet is full: flags of frames
// already written are cleared, the others stay set, and a later call resumes there.
bool StreamSet::write_stream_control(wire::Writer& w, FrameSink& sink, Stream* s) {
    using K = FrameRecord::Kind;
    const std::uint64_t id = s->id.value;
    if (s->reset_pending) {
        // The final size is everything written, including bytes that were not sent, which matches
        // what write() charged to the connection credit.
        const wire::ResetStream f{id, *s->reset_code, s->send.written()};
        if (!put(w, f)) return false;
        s->reset_pending = false;
        sink.record({K::reset_stream, false, false, 0, id, 0});
        sink.written(f);
    }
    if (s->stop_pending) {
        const wire::StopSending f{id, s->stop_code};
        if (!put(w, f)) return false;
        s->stop_pending = false;
        sink.record({K::stop_sending, false, false, 0, id, 0});
        sink.written(f);
    }
    if (s->max_stream_data_pending) {
        // The value is read at the time of writing, so a frame sent again after a loss carries the
        // newest limit.
        const wire::MaxStreamData f{id, s->recv_limit};
        if (!put(w, f)) return false;
        s->max_stream_data_pending = false;
        sink.record({K::max_stream_data, false, false, 0, id, s->recv_limit});
        sink.written(f);
    }
    if (s->data_blocked_pending) {
        const wire::StreamDataBlocked f{id, *s->data_blocked_pending};
        if (!put(w, f)) return false;
        // Remembered so that write() does not report the same limit again; the record carries it
        // for the comparison in on_lost.
        s->data_blocked_sent = *s->data_blocked_pending;
        s->data_blocked_pending.reset();
        sink.record({K::stream_data_blocked, false, false, 0, id, s->data_blocked_sent});
        sink.written(f);
    }
    return true;
}

// Writes one STREAM frame, lost data before new data. False means the packet lacks room; true may
// also mean there was nothing to write, after which the caller takes the stream off the list.
bool StreamSet::write_stream_frame(wire::Writer& w, FrameSink& sink, Stream* s) {
    const std::uint64_t id = s->id.value;
    SendBuffer& b = s->send;
    // The offset that next_range() will return, needed in advance because its varint size decides
    // how much data fits. For id 4 the header takes 1 + 1 + 2 = 4 bytes at offset 0, and 8 at
    // offset 20000, whose varint takes 4.
    const std::uint64_t peek = b.has_lost() ? b.next_lost_offset() : b.unsent();
    const std::size_t header =
        1 + wire::varint_size(id) + (peek ? wire::varint_size(peek) : 0) + stream_length_field;
    const std::size_t room = w.remaining();
    // With data to send at least one byte of it must fit; a bare FIN needs just the header.
    if (room < header + (b.has_lost() || b.has_unsent() ? 1 : 0)) return false;
    // 16383 is the largest value the two-byte length field can hold.
    const std::size_t max_len = std::min<std::size_t>(room - header, (std::size_t{1} << 14) - 1);
    std::uint64_t offset = 0;
    std::size_t len = 0;
    // Must be read before next_range(), which may take the last lost range off the queue. Bytes
    // sent again already left tx_unsent_ the first time.
    const bool first_send = !b.has_lost();
    if (!b.next_range(max_len, offset, len)) {
        if (s->fin != Stream::Fin::pending) return true;
        offset = b.written();
        len = 0;
    }
    // Any frame that reaches the end carries the FIN, so a resent tail repeats it even if the FIN
    // itself was not marked lost.
    const bool fin = s->fin_requested && offset + len == b.written() && s->fin != Stream::Fin::acked;
    // Type bits: 0x04 says an offset follows, 0x02 a length, 0x01 marks the FIN. Offset 0 is left
    // out, since a frame without that field starts at 0.
    w.u8(static_cast<std::uint8_t>(ft::stream | 0x02 | (offset ? 0x04 : 0) | (fin ? 0x01 : 0)));
    w.varint(id);
    if (offset) w.varint(offset);
    w.varint(len, stream_length_field);
    auto data = w.take(len);
    b.copy(offset, len, data.data());
    if (fin) s->fin = Stream::Fin::sent;
    if (first_send && len > 0) {
        tx_unsent_ -= std::min<std::uint64_t>(tx_unsent_, len);
        if (conn_write_blocked_ && writers_have_room()) wake_writers();
    }
    sink.record({FrameRecord::Kind::stream, fin, false, static_cast<std::uint32_t>(len), id, offset});
    sink.written(wire::StreamFrame{id, offset, data, fin, true});
    return true;
}

// Fills the packet in a fixed order: connection limits, control frames of streams, then stream
// data if `data` is set. When a control frame does not fit, the function returns and its flag
// stays set for the next packet, so data does not overtake it in this one.
void StreamSet::write_frames(wire::Writer& w, FrameSink& sink, bool data) {
    using K = FrameRecord::Kind;
    if (max_data_pending_) {
        const wire::MaxData f{rx_max_data_};
        if (!put(w, f)) return;
        max_data_pending_ = false;
        sink.record({K::max_data, false, false, 0, 0, rx_max_data_});
        sink.written(f);
    }
    if (data_blocked_pending_) {
        const wire::DataBlocked f{*data_blocked_pending_};
        if (!put(w, f)) return;
        data_blocked_sent_ = *data_blocked_pending_;
        data_blocked_pending_.reset();
        sink.record({K::data_blocked, false, false, 0, 0, data_blocked_sent_});
        sink.written(f);
    }
    for (int d = 0; d < 2; ++d) {
        if (max_streams_pending_[d]) {
            const wire::MaxStreams f{d == 0, remote_limit_[d]};
            if (!put(w, f)) return;
            max_streams_pending_[d] = false;
            sink.record({K::max_streams, false, d == 0, 0, 0, remote_limit_[d]});
            sink.written(f);
        }
        if (streams_blocked_pending_[d]) {
            const wire::StreamsBlocked f{d == 0, *streams_blocked_pending_[d]};
            if (!put(w, f)) return;
            streams_blocked_sent_[d] = *streams_blocked_pending_[d];
            streams_blocked_pending_[d].reset();
            sink.record({K::streams_blocked, false, d == 0, 0, 0, streams_blocked_sent_[d]});
            sink.written(f);
        }
    }
    while (!control_queue_.empty()) {
        Stream* s = find(StreamId{control_queue_.front()});
        // On a full packet the stream stays at the front with control_queued still set, so the
        // next call continues with its remaining frames.
        if (s && !write_stream_control(w, sink, s)) return;
        if (s) s->control_queued = false;
        control_queue_.pop_front();
    }
    if (!data) return;
    // Round-robin: one frame per stream, then the stream goes to the back of the queue.
    while (send_head_ && w.remaining() >= min_stream_frame_room) {
        Stream* s = send_head_;
        if (!write_stream_frame(w, sink, s)) return;
        // schedule() links the stream again only if it still has something to send, so drained
        // streams leave the list here. A single busy stream comes straight back and can fill the
        // packet.
        unschedule(s);
        schedule(s);
    }
}

// Settles the state behind a frame the peer has received. The stream may have been freed since, so
// it is looked up by id.
void StreamSet::on_acked(const FrameRecord& r) {
    using K = FrameRecord::Kind;
    switch (r.kind) {
        case K::stream: {
            Stream* s = find(StreamId{r.id});
            // reset_send() already took this stream's bytes out of the counts; going on would
            // subtract them twice.
            if (!s || !s->has_send || s->reset_code) return;
            // The shared count falls by how far the lowest unacknowledged offset moved. With three
            // frames of 1000 bytes in flight, acknowledging the second frees nothing, and
            // acknowledging the first then frees 2000.
            const std::uint64_t before = s->send.held();
            s->send.on_acked(r.offset, r.len);
            tx_buffered_ -= std::min(tx_buffered_, before - s->send.held());
            if (r.fin) s->fin = Stream::Fin::acked;
            // Writers blocked by the send window wait until a quarter of it is free, so that each
            // acknowledgement does not wake every one of them for a few bytes.
            if (conn_write_blocked_ && writers_have_room()) wake_writers();
            // finished_reported limits this to one event. If the application still holds the send
            // half, maybe_free does nothing here and release_send triggers the freeing later.
            if (s->fin_acked_all() && !s->finished_reported) {
                s->finished_reported = true;
                if (!s->send_released) push_event(StreamFinished{s->id});
                maybe_free(s);
            }
            return;
        }
        case K::reset_stream: {
            Stream* s = find(StreamId{r.id});
            if (!s) return;
            s->reset_acked = true;
            maybe_free(s);
            return;
        }
        case K::max_streams: {
            const int d = r.bidi ? 0 : 1;
            // The record's offset field holds the announced limit. Acknowledgements can arrive out
            // of order, so a smaller value must not lower it.
            remote_limit_sent_[d] = std::max(remote_limit_sent_[d], r.offset);
            return;
        }
        default:
            return;
    }
}

// Decides from the present state whether a lost frame is still needed, and marks it pending again
// rather than storing its old contents.
void StreamSet::on_lost(const FrameRecord& r) {
    using K = FrameRecord::Kind;
    const int d = r.bidi ? 0 : 1;
    switch (r.kind) {
        case K::stream: {
            Stream* s = find(StreamId{r.id});
            if (!s || !s->has_send || s->reset_code) return;
            s->send.on_lost(r.offset, r.len);
            // A FIN acknowledged through another copy must not go back to pending, or the stream
            // would no longer count as finished.
            if (r.fin && s->fin != Stream::Fin::acked) s->fin = Stream::Fin::pending;
            schedule(s);
            return;
        }
        case K::reset_stream: {
            Stream* s = find(StreamId{r.id});
            if (!s || s->reset_acked) return;
            s->reset_pending = true;
            queue_control(s);
            return;
        }
        case K::stop_sending: {
            Stream* s = find(StreamId{r.id});
            // Once the final size is known the peer has ended the stream, so asking it to stop is
            // pointless.
            if (!s || !s->stopped || s->final_size) return;
            s->stop_pending = true;
            queue_control(s);
            return;
        }
        case K::max_stream_data: {
            Stream* s = find(StreamId{r.id});
            if (!s || !s->has_recv || s->final_size || s->stopped || s->reset_by_peer) return;
            s->max_stream_data_pending = true;
            queue_control(s);
            return;
        }
        case K::stream_data_blocked: {
            Stream* s = find(StreamId{r.id});
            // Repeated only while the writer still waits at the very limit that was reported; with
            // a higher limit the old report would be out of date.
            if (!s || !s->want_write || s->send_limit != r.offset) return;
            s->data_blocked_pending = r.offset;
            queue_control(s);
            return;
        }
        case K::max_data:
            // Needs no check against the record, because write_frames sends the current limit,
            // which is at least the lost one.
            max_data_pending_ = true;
            return;
        case K::data_blocked:
            if (conn_write_blocked_ && tx_max_data_ == r.offset) data_blocked_pending_ = r.offset;
            return;
        case K::max_streams:
            max_streams_pending_[d] = true;
            return;
        case K::streams_blocked:
            if (want_open_[d] && local_limit_[d] == r.offset) streams_blocked_pending_[d] = r.offset;
            return;
    }
}

}  // namespace quic::stream
