// The streams of one connection: the table (indexed by stream number), stream and connection flow
// control in both directions, stream limits with MAX_STREAMS renewal, the round-robin send scheduler,
// and the stream-related frames going out (recorded per packet) and coming in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quic/stream/buffers.hpp"
#include "quic/stream/streams.hpp"
#include "quic/types.hpp"
#include "quic/wire/frame.hpp"
#include "quic/wire/transport_params.hpp"
#include "support/expected.hpp"

namespace quic::stream {

// What a packet carried of the frames below, kept until the packet is acknowledged or lost. STREAM
// frames are kept as ranges of the send buffer, never as copies.
struct FrameRecord {
    enum class Kind : std::uint8_t {
        stream,
        reset_stream,
        stop_sending,
        max_stream_data,
        stream_data_blocked,
        max_data,
        data_blocked,
        max_streams,
        streams_blocked,
    };
    Kind kind = Kind::stream;
    bool fin = false;
    bool bidi = false;  // max_streams, streams_blocked
    std::uint32_t len = 0;
    std::uint64_t id = 0;      // stream id
    std::uint64_t offset = 0;  // stream offset, or the limit a blocked/limit frame carried
};

// Takes the record of every frame written into a packet, and (for observers) the frame itself.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void record(const FrameRecord& r) = 0;
    virtual void written(const wire::Frame&) {}
};

struct StreamSettings {
    std::uint64_t max_streams_bidi = 100;  // the peer may open this many at a time
    std::uint64_t max_streams_uni = 100;
    std::uint64_t stream_receive_window = 1'250'000;
    std::uint64_t receive_window = (std::uint64_t{1} << 62) - 1;
    std::uint64_t send_window = 10'000'000;
    // Written bytes not yet sent once, over all streams. A writer held this close to the sender finds
    // its bytes still in the cache when they are copied into packets; a deep backlog only adds misses.
    std::uint64_t unsent_limit = 512 * 1024;
};

using StreamEvent = std::variant<StreamOpened, StreamAvailable, StreamReadable, StreamWritable, StreamStopped,
                                 StreamFinished>;

class StreamSet {
public:
    StreamSet(Side side, const StreamSettings& settings);
    ~StreamSet();
    StreamSet(const StreamSet&) = delete;
    StreamSet& operator=(const StreamSet&) = delete;

    // The peer's initial limits from its transport parameters.
    void set_peer_limits(const wire::TransportParameters& p);

    // ---- application calls (see Connection for their contract) ----
    support::Expected<StreamId, StreamError> open(Dir dir);
    std::optional<StreamId> accept(Dir dir);
    support::Expected<std::size_t, StreamError> write(StreamId id, std::span<const std::uint8_t> data);
    support::Expected<void, StreamError> finish(StreamId id);
    support::Expected<void, StreamError> reset(StreamId id, std::uint64_t code);
    support::Expected<SendState, StreamError> send_state(StreamId id) const;
    support::Expected<ReadResult, StreamError> read(StreamId id, std::span<std::uint8_t> buf);
    support::Expected<ReadResult, StreamError> read(StreamId id, std::string& out, std::size_t max);
    support::Expected<bool, StreamError> read_to_end(StreamId id, std::vector<std::uint8_t>& out,
                                                     std::size_t limit);
    support::Expected<void, StreamError> stop(StreamId id, std::uint64_t code);
    void release_send(StreamId id);
    void release_recv(StreamId id);

    // ---- frames received; errors are connection errors ----
    support::Expected<void, TransportError> on_stream(const wire::StreamFrame& f);
    support::Expected<void, TransportError> on_reset_stream(const wire::ResetStream& f);
    support::Expected<void, TransportError> on_stop_sending(const wire::StopSending& f);
    support::Expected<void, TransportError> on_max_data(const wire::MaxData& f);
    support::Expected<void, TransportError> on_max_stream_data(const wire::MaxStreamData& f);
    support::Expected<void, TransportError> on_max_streams(const wire::MaxStreams& f);
    support::Expected<void, TransportError> on_stream_data_blocked(const wire::StreamDataBlocked& f);

    // ---- sending ----
    bool has_control() const;
    // Control frames worth a packet of their own. A stream-limit raise waits to ride along with other
    // frames until the peer has used half of the streams it was last allowed.
    bool has_urgent_control() const;
    bool has_data() const { return send_head_ != nullptr; }
    // Writes pending control frames, then STREAM frames round-robin while room is left (`data`
    // false: control frames only).
    void write_frames(wire::Writer& w, FrameSink& sink, bool data);
    void on_acked(const FrameRecord& r);
    void on_lost(const FrameRecord& r);

    std::optional<StreamEvent> poll_event();

    // Introspection for tests and statistics.
    std::size_t stream_count() const { return live_; }
    std::uint64_t peer_max_data() const { return tx_max_data_; }
    std::uint64_t data_sent_limit_used() const { return tx_data_; }
    std::uint64_t local_max_data() const { return rx_max_data_; }
    std::size_t chunks_in_use() const { return pool_.in_use(); }

    struct Stream;

private:
    struct Table {
        std::uint64_t base = 0;  // index of slots[0]
        Ring<Stream*> slots;     // null once freed
    };

    Stream* find(StreamId id) const;
    // The checks and bookkeeping of a read around `copy(recv_buffer)`, which copies at most `room`
    // bytes and returns how many.
    template <class Copy>
    support::Expected<ReadResult, StreamError> read_some(StreamId id, std::size_t room, Copy&& copy);
    // A stream the peer refers to: opens peer streams up to it; nullptr for a closed one.
    support::Expected<Stream*, TransportError> peer_ref(StreamId id, std::uint64_t frame_type);
    Stream* create(StreamId id);
    void maybe_free(Stream* s);

    void schedule(Stream* s);
    void unschedule(Stream* s);
    bool wants_send(const Stream* s) const;
    void queue_control(Stream* s);
    bool has_stream_control(const Stream* s) const;
    bool write_stream_control(wire::Writer& w, FrameSink& sink, Stream* s);
    bool write_stream_frame(wire::Writer& w, FrameSink& sink, Stream* s);

    void consume(Stream* s, std::uint64_t upto);
    void update_stream_window(Stream* s);
    void wake_writers();
    // Whether writers held by the connection's limits would find room now (with some slack, so that a
    // few bytes freed do not wake every writer).
    bool writers_have_room() const;
    void push_event(StreamEvent e);
    void reset_send(Stream* s, std::uint64_t code);
    bool recv_done(const Stream* s) const;
    bool send_done(const Stream* s) const;

    Side side_;
    StreamSettings settings_;
    ChunkPool pool_;
    std::array<Table, 4> tables_;  // by the two low bits of the stream id
    std::size_t live_ = 0;

    // Our streams: next index to open and the peer's limit, per direction (0 bidi, 1 uni).
    std::array<std::uint64_t, 2> local_next_{};
    std::array<std::uint64_t, 2> local_limit_{};
    std::array<std::optional<std::uint64_t>, 2> streams_blocked_pending_;
    std::array<std::uint64_t, 2> streams_blocked_sent_{{UINT64_MAX, UINT64_MAX}};
    std::array<bool, 2> want_open_{};
    // The peer's streams: next index not yet seen, our advertised limit, streams freed.
    std::array<std::uint64_t, 2> remote_next_{};
    std::array<std::uint64_t, 2> remote_limit_{};
    std::array<std::uint64_t, 2> remote_closed_{};
    std::array<std::uint64_t, 2> remote_limit_sent_{};  // the highest limit the peer acknowledged
    std::array<bool, 2> max_streams_pending_{};
    std::array<Ring<std::uint64_t>, 2> accept_queue_;
    std::array<bool, 2> want_accept_{};

    // The peer's initial stream windows.
    std::uint64_t peer_bidi_local_ = 0, peer_bidi_remote_ = 0, peer_uni_ = 0;
    // Connection flow control, sending.
    std::uint64_t tx_max_data_ = 0;
    std::uint64_t tx_data_ = 0;      // bytes written on all streams (final sizes count fully)
    std::uint64_t tx_buffered_ = 0;  // written and not yet acknowledged
    std::uint64_t tx_unsent_ = 0;    // written and not yet sent once
    std::optional<std::uint64_t> data_blocked_pending_;
    std::uint64_t data_blocked_sent_ = UINT64_MAX;
    bool conn_write_blocked_ = false;
    Ring<std::uint64_t> blocked_writers_;
    // Connection flow control, receiving.
    std::uint64_t rx_max_data_ = 0;
    std::uint64_t rx_data_ = 0;      // highest offsets received, summed over streams
    std::uint64_t rx_consumed_ = 0;  // read, or given up after a reset or stop
    bool max_data_pending_ = false;

    // Send scheduler: streams with data, a FIN or lost ranges to send, round-robin.
    Stream* send_head_ = nullptr;
    Stream* send_tail_ = nullptr;
    // Streams with per-stream control frames to send.
    Ring<std::uint64_t> control_queue_;

    Ring<StreamEvent> events_;
};

}  // namespace quic::stream
