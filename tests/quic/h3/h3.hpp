// A minimal HTTP/3 layer for interop tests: SETTINGS, QPACK with the static table only, HEADERS and
// DATA. It never touches a transport. Each piece either returns bytes to write on a stream or is fed
// the bytes read from one, so wiring it to a QUIC API means moving bytes:
//
//   our control stream (unidirectional, opened first): write control_stream_preface() and never finish it;
//   a peer's unidirectional stream:  UniStreamReader from Connection::accept_uni(), feed() every chunk,
//                                   finish() at its end (critical streams must not end);
//   client request stream:          write encode_get_request(...), finish the stream, feed the reply to
//                                   a ResponseReader, finish() it at FIN;
//   server request stream:          feed a RequestReader until its finish() at FIN succeeds, then write
//                                   every span ResponseWriter::next() gives until done(), then finish.
//
// An Error carries the HTTP/3 or QPACK code to close with. H3_MESSAGE_ERROR and H3_REQUEST_INCOMPLETE
// concern one request stream (reset it with that code); any other Error closes the connection.
// Nothing here is thread-safe; one Connection and its readers belong to one strand.
//
// We never use the dynamic table: our SETTINGS say QPACK_MAX_TABLE_CAPACITY 0 and QPACK_BLOCKED_STREAMS 0,
// so peers encode with the static table and literals only and we open no QPACK streams (permitted when
// the table is off). Peers may Huffman-code literals; we send plain literals.
//
// Interop with the ngtcp2 example programs (Debian 12, ngtcp2 0.12.1), as observed on 127.0.0.1. Each
// command is one line; the bracketed options are the loss run.
//
// Our client with gtlsserver:
//   gtlsserver -q --no-quic-dump --no-http-dump [--tx-loss=0.05 --rx-loss=0.05] -d <htdocs> 127.0.0.1 <port> <key.pem> <cert.pem>
//   - Serves files below --htdocs: GET /<file>, answered with :status, server, content-type and
//     content-length. A missing file gives 404 with a small HTML body.
//   - GET /<N> with no such file gives N zero bytes, up to --max-dyn-length (default 20M; a larger N
//     gives 404). Zeros hide misplaced bytes, so for the 64 MiB run write fill_pattern(0, 64 MiB) to
//     <htdocs>/67108864 (a file wins over the zeros): then /67108864 yields the same bytes from
//     gtlsserver and from pattern_response(). Their SHA-256 is
//     f5e8680f74b9da6bb580ca3d65d63c6194e543ab3319d555ca4fad00b220dbfa (checked with gtlsclient).
//   - It opens its control stream and both QPACK streams; our client may open only the control stream.
//     Its limits for us: 3 unidirectional and 100 bidirectional streams, 256K stream window.
//   - It has no key-update option: in the key-update run our client starts the update.
//   - Loss runs put --tx-loss/--rx-loss on gtlsserver (ngtcp2 to ngtcp2 this way: 3.4 s for 64 MiB).
//   - It needs an X.509 key and certificate (certtool works); ALPN "h3".
//
// gtlsclient with our server:
//   gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close --download <dir> [--tx-loss=0.05 --rx-loss=0.05] [--key-update=100ms] 127.0.0.1 <port> https://localhost:<port>/67108864
//   - Sends GET with :method, :scheme https, :authority "localhost:<port>", :path and user-agent
//     "nghttp3/ngtcp2 client", with FIN. Serve it with pattern_response().
//   - Writes the body to <dir>/<last path component> ("index.html" if there is none), here
//     <dir>/67108864; compare its SHA-256 with the one above.
//   - Exits 0 once the stream closes, also after a 404 (the file then holds the error body): always
//     check the digest. Without --exit-on-all-streams-close it waits for the 30 s idle timeout.
//   - Does not verify the server certificate (a self-signed one for another name is accepted).
//   - Opens three unidirectional streams (control, QPACK encoder, QPACK decoder): allow at least 3.
//   - --key-update=<duration> starts one key update that long after the handshake.
//   - Closes the connection with H3_NO_ERROR (0x100).
//
// Reference times, ngtcp2 to ngtcp2, 64 MiB: clean 1.6 s; gtlsclient with 5% loss each way about 10 s;
// --key-update=100ms 1.5 s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/expected.hpp"

namespace quic::test::h3 {

using Bytes = std::vector<std::uint8_t>;

// ---- Errors ----

enum class ErrorCode : std::uint64_t {
    no_error = 0x100,
    general_protocol_error = 0x101,
    internal_error = 0x102,
    stream_creation_error = 0x103,
    closed_critical_stream = 0x104,
    frame_unexpected = 0x105,
    frame_error = 0x106,
    excessive_load = 0x107,
    id_error = 0x108,
    settings_error = 0x109,
    missing_settings = 0x10a,
    request_incomplete = 0x10d,
    message_error = 0x10e,
    qpack_decompression_failed = 0x200,
    qpack_encoder_stream_error = 0x201,
    qpack_decoder_stream_error = 0x202,
};

std::string_view error_name(ErrorCode code);

struct Error {
    ErrorCode code;
    std::string detail;
    std::string to_string() const;  // "H3_FRAME_UNEXPECTED: DATA before HEADERS"
};

template <class T>
using Result = support::Expected<T, Error>;

// A header or trailer field line.
struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

// ---- Variable-length integers and frames ----

constexpr std::uint64_t max_varint = (std::uint64_t{1} << 62) - 1;

void append_varint(Bytes& out, std::uint64_t v);  // v <= max_varint
// The varint at `pos`, advancing it; nullopt (and `pos` unchanged) when the input ends first.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& pos);

namespace frame_type {
constexpr std::uint64_t data = 0x0;
constexpr std::uint64_t headers = 0x1;
constexpr std::uint64_t cancel_push = 0x3;
constexpr std::uint64_t settings = 0x4;
constexpr std::uint64_t push_promise = 0x5;
constexpr std::uint64_t goaway = 0x7;
constexpr std::uint64_t max_push_id = 0xd;
}  // namespace frame_type

namespace stream_type {
constexpr std::uint64_t control = 0x0;
constexpr std::uint64_t push = 0x1;
constexpr std::uint64_t qpack_encoder = 0x2;
constexpr std::uint64_t qpack_decoder = 0x3;
}  // namespace stream_type

namespace setting_id {
constexpr std::uint64_t qpack_max_table_capacity = 0x1;
constexpr std::uint64_t max_field_section_size = 0x6;
constexpr std::uint64_t qpack_blocked_streams = 0x7;
}  // namespace setting_id

struct Settings {
    std::uint64_t qpack_max_table_capacity = 0;
    std::uint64_t qpack_blocked_streams = 0;
    std::optional<std::uint64_t> max_field_section_size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> others;  // unknown identifiers, in order
    bool operator==(const Settings&) const = default;
};

// Non-DATA frames are held whole before they are handled; a larger one is H3_EXCESSIVE_LOAD.
constexpr std::size_t max_buffered_frame = 64 * 1024;

void append_frame_header(Bytes& out, std::uint64_t type, std::uint64_t length);
void append_settings_frame(Bytes& out, const Settings& s);
void append_goaway_frame(Bytes& out, std::uint64_t id);
void append_headers_frame(Bytes& out, std::span<const Field> fields);  // QPACK-encoded
Result<Settings> parse_settings(std::span<const std::uint8_t> payload);
Result<std::uint64_t> parse_goaway(std::span<const std::uint8_t> payload);

// Splits a stream into frames across arbitrary chunk boundaries. DATA payload is passed through as
// slices of the input; other frames are collected whole; frames of unknown types (including the
// reserved 0x1f*N+0x21 ones) are skipped.
class FrameReader {
public:
    struct Step {
        enum class Kind { need_more, data, frame } kind = Kind::need_more;
        std::uint64_t type = 0;
        // data: the next DATA payload bytes (may be empty right after the frame header);
        // frame: the whole payload, valid until the next call.
        std::span<const std::uint8_t> payload;
    };
    // Takes bytes from the front of `in` and returns at most one step; need_more once `in` is used up.
    Result<Step> next(std::span<const std::uint8_t>& in);
    // True between frames: a stream may end only there.
    bool at_boundary() const { return state_ == State::header && header_len_ == 0; }

private:
    enum class State { header, data, collect, skip };
    Step take_data(std::span<const std::uint8_t>& in, std::size_t n);
    State state_ = State::header;
    std::uint8_t header_[16]{};
    std::size_t header_len_ = 0;
    std::uint64_t type_ = 0;
    std::uint64_t remaining_ = 0;
    Bytes collected_;
};

// ---- QPACK, static table only ----

// The field section prefix (Required Insert Count 0, Base 0), then per field: an indexed static entry
// when name and value match one, else a literal with a static name reference, else a literal name.
void encode_field_section(std::span<const Field> fields, Bytes& out);
// Fails with QPACK_DECOMPRESSION_FAILED on malformed input and on any dynamic-table reference.
Result<std::vector<Field>> decode_field_section(std::span<const std::uint8_t> in);

// Huffman code of RFC 7541 Appendix B.
void huffman_encode(std::string_view s, Bytes& out);
// Rejects EOS in the data, padding longer than 7 bits and padding other than 1 bits.
Result<std::string> huffman_decode(std::span<const std::uint8_t> in);

// ---- Connection-level state: control and QPACK streams ----

enum class Role { client, server };

// The first bytes of our control stream: its type and our SETTINGS.
Bytes control_stream_preface(const Settings& ours = {});

class Connection;

// One peer-initiated unidirectional stream.
class UniStreamReader {
public:
    Result<void> feed(std::span<const std::uint8_t> bytes);
    // The stream ended (FIN or reset). Control and QPACK streams are critical: that is an error.
    Result<void> finish();
    std::optional<std::uint64_t> type() const { return type_; }
    // An unknown stream type: everything is discarded; the caller may stop reading it.
    bool ignored() const { return type_ && !known_type(*type_); }

private:
    friend class Connection;
    explicit UniStreamReader(Connection& c) : conn_(&c) {}
    static bool known_type(std::uint64_t t) { return t <= stream_type::qpack_decoder; }
    Result<void> on_control_frame(std::uint64_t type, std::span<const std::uint8_t> payload);
    Result<void> on_qpack_instructions(std::span<const std::uint8_t> bytes);

    Connection* conn_;
    std::optional<std::uint64_t> type_;
    Bytes type_bytes_;
    FrameReader frames_;
    Bytes pending_;  // a partial QPACK instruction
};

class Connection {
public:
    // The QPACK values in `ours` are forced to 0: there is no dynamic table.
    explicit Connection(Role role, Settings ours = {});
    Connection(const Connection&) = delete;  // its readers point to it
    Connection& operator=(const Connection&) = delete;
    Role role() const { return role_; }
    Bytes control_stream_preface() const { return h3::control_stream_preface(ours_); }
    // A reader for a newly accepted peer unidirectional stream; this Connection must outlive it.
    UniStreamReader accept_uni() { return UniStreamReader(*this); }
    const std::optional<Settings>& peer_settings() const { return peer_settings_; }
    // The last GOAWAY identifier the peer sent.
    std::optional<std::uint64_t> peer_goaway() const { return goaway_; }

private:
    friend class UniStreamReader;
    Role role_;
    Settings ours_;
    std::optional<Settings> peer_settings_;
    std::optional<std::uint64_t> goaway_;
    bool seen_[3]{};  // control, QPACK encoder, QPACK decoder
};

// ---- Messages on request streams ----

using BodySink = std::function<void(std::span<const std::uint8_t>)>;

struct Request {
    std::string method, scheme, authority, path;
    std::vector<Field> fields;  // the regular fields
};

struct Response {
    unsigned status = 0;
    std::optional<std::uint64_t> content_length;
    std::vector<Field> fields;  // the regular fields
};

// HEADERS, DATA*, optional trailing HEADERS; checks the pseudo-header fields and content-length.
class MessageReader {
public:
    Result<void> feed(std::span<const std::uint8_t> bytes);
    // The stream's FIN: the message must be complete.
    Result<void> finish();
    bool head_complete() const { return head_done_; }
    bool complete() const { return finished_; }
    std::uint64_t body_bytes() const { return body_bytes_; }
    const std::vector<Field>& trailers() const { return trailers_; }

protected:
    MessageReader(Role local, BodySink sink) : local_(local), sink_(std::move(sink)) {}
    // Validates one header section; false while waiting for the final one (1xx responses).
    virtual Result<bool> on_head(std::vector<Field> fields) = 0;
    std::optional<std::uint64_t> content_length_;

private:
    Result<void> on_frame(std::uint64_t type, std::span<const std::uint8_t> payload);

    Role local_;
    BodySink sink_;
    FrameReader frames_;
    bool head_done_ = false;
    bool trailers_done_ = false;
    bool finished_ = false;
    std::uint64_t body_bytes_ = 0;
    std::vector<Field> trailers_;
};

// Client side: reads the response; body bytes go to the sink as they arrive.
class ResponseReader : public MessageReader {
public:
    explicit ResponseReader(BodySink sink = {}) : MessageReader(Role::client, std::move(sink)) {}
    const Response& response() const { return response_; }

private:
    Result<bool> on_head(std::vector<Field> fields) override;
    Response response_;
};

// Server side: reads the request (a body, if any, is counted and dropped).
class RequestReader : public MessageReader {
public:
    RequestReader() : MessageReader(Role::server, {}) {}
    const Request& request() const { return request_; }

private:
    Result<bool> on_head(std::vector<Field> fields) override;
    Request request_;
};

// The HEADERS frame of a GET; the caller finishes the stream after it.
Bytes encode_get_request(std::string_view authority, std::string_view path,
                         std::span<const Field> extra = {});

// ---- Response bodies, produced on the fly ----

class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::uint64_t size() const = 0;
    virtual void read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// Deterministic bytes in which no two aligned 8-byte blocks are alike, so misplaced data changes the
// digest.
void fill_pattern(std::uint64_t offset, std::span<std::uint8_t> out);

class PatternBody final : public BodySource {
public:
    explicit PatternBody(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, std::span<std::uint8_t> out) override { fill_pattern(offset, out); }

private:
    std::uint64_t size_;
};

constexpr std::size_t default_data_payload = 16 * 1024;

// HEADERS (:status, content-length, then `fields`), then the body in DATA frames of at most
// `max_data_payload` bytes. Only one frame is held at a time.
class ResponseWriter {
public:
    ResponseWriter(unsigned status, std::vector<Field> fields, std::unique_ptr<BodySource> body,
                   std::size_t max_data_payload = default_data_payload);
    // The next bytes to write, valid until the next call; empty once done.
    std::span<const std::uint8_t> next();
    bool done() const { return headers_sent_ && sent_ == size_; }

private:
    Bytes head_;
    std::unique_ptr<BodySource> body_;
    std::uint64_t size_;
    std::uint64_t sent_ = 0;
    std::size_t max_payload_;
    bool headers_sent_ = false;
    Bytes buf_;
};

// GET /<N> (N decimal) → 200 with N pattern bytes; another path → 404, another method → 405 (both
// with an empty body).
ResponseWriter pattern_response(const Request& request, std::size_t max_data_payload = default_data_payload);

}  // namespace quic::test::h3
