#include "support/http/server.hpp"

#include "support/http/body_framing.hpp"

#include "support/async/hop_trace.hpp"
#include "support/async/loops.hpp"
#include "support/async/notify.hpp"
#include "support/async/strand.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <limits>
#include <stdexcept>
#include <atomic>
#include <cstring>
#include <charconv>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace support::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A connection's strand, as an any_io_executor (see session_strand).
using ConnStrand = asio::any_io_executor;
using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr auto tuple_result = asio::as_tuple(asio::use_awaitable);
// What the first read of a kept-alive connection's next request takes at most.
constexpr std::size_t kIdleReadPiece = 4096;

namespace {

constexpr char kLogTarget[] = "support::http::server";

// A connection's strand. Its underlying executor prefers continuation, so that when more of the
// connection's handlers were queued while it ran, it goes on on the same thread rather than waking an
// idle one to take the rest of the request over; busy threads still hand queued work to idle ones. Over
// the io_context's own executor it costs no allocation per handler, and an operation of a QUIC stream
// that finishes at once completes on it in place.
ConnStrand session_strand(const asio::any_io_executor& ex) { return support::async::make_continuing_strand(ex); }
// An accepted connection as a socket of the connection's strand, which may run on another loop than the
// acceptor: the same descriptor, registered with that loop instead. Its executor is the strand, so that
// the stream's own timers complete on it too.
tcp::socket onto_strand(tcp::socket accepted, const ConnStrand& strand, boost::system::error_code& ec) {
    const auto protocol = accepted.local_endpoint(ec).protocol();
    if (ec) return tcp::socket(strand);
    const auto fd = accepted.release(ec);
    if (ec) return tcp::socket(strand);  // `accepted` still holds the descriptor and closes it
    tcp::socket socket(strand);
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return socket;
}
// Connections kept on the acceptor's loop before others are spread over the runtime's loops: more than a
// browser opens to one origin. A browser's requests through the gateway go to the same few peer
// connections, whose work runs on that loop; on another loop, every request would pay hand-offs between
// threads both ways.
constexpr unsigned kConnectionsKeptTogether = 8;
// Pause after an accept failure caused by a passing shortage.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Size of the pieces a request body is read in.
constexpr std::size_t kBodyChunk = 64 * 1024;
// The server's own answers to a request it refuses: a head it cannot accept, a body whose framing it
// cannot read, a body that does not arrive in time.
constexpr std::string_view kBadRequestAnswer = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kMalformedBodyAnswer = kBadRequestAnswer;
constexpr std::string_view kSlowBodyAnswer = "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

Error io_error(std::string_view what, const boost::system::error_code& ec) {
    return Error(fmt::format("{}: {}", what, ec.message()));
}

class TcpRawStream final : public RawStream, public std::enable_shared_from_this<TcpRawStream> {
public:
    TcpRawStream(ConnStrand strand, tcp::socket socket, std::string leftover)
        : strand_(std::move(strand)), socket_(std::move(socket)), leftover_(std::move(leftover)) {}

    // Both hop to the connection's strand when called from elsewhere. (No lambdas with captures are
    // handed to coroutines here: g++ 12 may destroy such a parameter twice.)
    asio::awaitable<Expected<std::size_t, Error>> read_some(std::span<char> into) override {
        if (support::async::running_in_strand(strand_)) co_return co_await do_read(into);
        co_return co_await asio::co_spawn(strand_, do_read(into), asio::use_awaitable);
    }

    asio::awaitable<Expected<void, Error>> write_all(std::string_view bytes) override {
        if (support::async::running_in_strand(strand_)) co_return co_await do_write(bytes);
        co_return co_await asio::co_spawn(strand_, do_write(bytes), asio::use_awaitable);
    }

    void shutdown_write() override {
        asio::defer(strand_, [this, keep = shared_from_this()] {
            boost::system::error_code ec;
            socket_.shutdown(tcp::socket::shutdown_send, ec);
        });
    }

    void close() override {
        asio::defer(strand_, [this, keep = shared_from_this()] {
            boost::system::error_code ec;
            socket_.close(ec);
        });
    }

private:
    asio::awaitable<Expected<std::size_t, Error>> do_read(std::span<char> into) {
        if (offset_ < leftover_.size()) {
            std::size_t n = std::min(into.size(), leftover_.size() - offset_);
            std::memcpy(into.data(), leftover_.data() + offset_, n);
            offset_ += n;
            if (offset_ == leftover_.size()) {
                std::string().swap(leftover_);
                offset_ = 0;
            }
            co_return n;
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), tuple_result);
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return unexpected(io_error("read", ec));
        co_return n;
    }

    asio::awaitable<Expected<void, Error>> do_write(std::string_view bytes) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), tuple_result);
        if (ec) co_return unexpected(io_error("write", ec));
        co_return Expected<void, Error>{};
    }

    ConnStrand strand_;
    tcp::socket socket_;
    std::string leftover_;
    std::size_t offset_ = 0;
};

// A response head as Beast's field list would print it, built without the list: the status line with
// Beast's reason text, the fields in order except that a field whose name came before goes right after
// the last of that name, values without surrounding blanks, and Beast's limits on a field's size.
class AnswerHead {
public:
    AnswerHead(unsigned version, unsigned status, std::size_t fields) {
        if (fields > inline_.size()) many_.resize(fields);
        fields_ = fields > inline_.size() ? std::span<Field>(many_) : std::span<Field>(inline_);
        head_.reserve(256);
        head_ += "HTTP/";
        head_ += static_cast<char>('0' + version / 10);
        head_ += '.';
        head_ += static_cast<char>('0' + version % 10);
        head_ += ' ';
        head_ += static_cast<char>('0' + status / 100);
        head_ += static_cast<char>('0' + (status / 10) % 10);
        head_ += static_cast<char>('0' + status % 10);
        head_ += ' ';
        const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
        head_.append(reason.data(), reason.size());
        head_ += "\r\n";
    }

    // One of the handler's fields (at most as many as the constructor was told).
    void add(std::string_view name, std::string_view value) {
        check_size(name, value);
        std::size_t at = count_;
        for (std::size_t j = count_; j-- > 0;) {
            if (iequals(fields_[j].name, name)) {
                at = j + 1;
                break;
            }
        }
        for (std::size_t k = count_; k > at; --k) fields_[k] = fields_[k - 1];
        fields_[at] = Field{name, trim_blanks(value)};
        ++count_;
    }

    // The handler's fields, then the framing and connection fields (none of those names is among
    // them), and the blank line.
    std::string finish(std::optional<std::uint64_t> length, bool chunked, std::string_view connection) {
        for (std::size_t i = 0; i < count_; ++i) append(fields_[i].name, fields_[i].value);
        if (length) {
            char digits[20];
            const auto end = std::to_chars(digits, digits + sizeof digits, *length).ptr;
            append("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
        } else if (chunked) {
            append("Transfer-Encoding", "chunked");
        }
        if (!connection.empty()) append("Connection", connection);
        head_ += "\r\n";
        return std::move(head_);
    }

private:
    struct Field {
        std::string_view name;
        std::string_view value;
    };
    static void check_size(std::string_view name, std::string_view value) {
        constexpr std::size_t kFieldLimit = std::numeric_limits<std::uint16_t>::max();
        if (name.size() + 2 > kFieldLimit) throw std::length_error("field name too large");
        if (value.size() + 2 > kFieldLimit) throw std::length_error("field value too large");
    }
    static std::string_view trim_blanks(std::string_view value) {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return value;
    }
    void append(std::string_view name, std::string_view value) {
        head_ += name;
        head_ += ": ";
        head_ += value;
        head_ += "\r\n";
    }

    std::string head_;
    std::array<Field, 24> inline_;
    std::vector<Field> many_;
    std::span<Field> fields_;
    std::size_t count_ = 0;
};

// The head of an answer and how its body is framed: the handler's fields less those the server owns
// (connection ones but on a 101, the framing ones, unwritable ones), a Content-Length for a held body
// or a valid declared length, else chunking on HTTP/1.1, else the end of the connection.
struct Framed {
    std::string head;
    std::optional<std::uint64_t> declared;
    bool chunked = false;
};
Framed frame_answer(const Response& response, unsigned status, unsigned version, bool no_body, bool& keep_alive) {
    const bool upgrade_answer = status == 101;
    const auto* held = std::get_if<std::string>(&response.body());
    AnswerHead head(version, status, response.headers().size());
    Framed out;
    for (const auto& [name, value] : response.headers()) {
        if (!is_token(name) || !is_header_value(value)) continue;
        if (!upgrade_answer && (iequals(name, "connection") || iequals(name, "keep-alive"))) continue;
        if (iequals(name, "transfer-encoding")) continue;
        if (iequals(name, "content-length")) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && p == value.data() + value.size()) out.declared = n;
            continue;
        }
        head.add(name, value);
    }
    std::optional<std::uint64_t> length;
    if (!no_body) {
        if (held) {
            length = held->size();
        } else if (out.declared) {
            length = *out.declared;
        } else if (version >= 11) {
            out.chunked = true;
        } else {
            keep_alive = false;
        }
    }
    // What keep-alive adds to a head without a connection field of its own.
    std::string_view connection;
    if (!upgrade_answer) {
        if (version >= 11 && !keep_alive) connection = "close";
        if (version < 11 && keep_alive) connection = "keep-alive";
    }
    out.head = head.finish(length, out.chunked, connection);
    return out;
}

// Whether the request's Transfer-Encoding, over all its lines, names "chunked" once and last: the one
// coding this server removes, where the body's end can be known. "chunked, chunked" would leave the
// body's end to be guessed (a reader that finds no single final "chunked" sees no body at all, and the
// body's bytes become the next request), and any other last coding leaves it unknown.
template <class Fields>
bool single_final_chunked(const Fields& fields) {
    std::string_view last;
    std::size_t chunked = 0;
    for (const auto& field : fields) {
        if (field.name() != bhttp::field::transfer_encoding) continue;
        std::string_view list = field.value();
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            last = coding;
            if (iequals(coding, "chunked")) ++chunked;
        }
    }
    return chunked == 1 && iequals(last, "chunked");
}

// Whether a Host value holds only what `uri-host [":" port]` may hold: unreserved characters,
// sub-delimiters, percent escapes, colons and the brackets of an IP literal. User information
// ("127.0.0.1:80@elsewhere"), a path, a query or blanks make it invalid. Which hosts and ports a server
// accepts is left to its application (the gateway answers 421, the control API 403); so are bytes
// beyond ASCII, which delimit nothing and which an application's own name rules refuse in its own words.
bool is_host_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
    });
}

// What refuses a parsed request head before any handler sees it (empty: nothing). The Host rules and
// framing rules of HTTP/1.1: one Host field with a valid value, a Transfer-Encoding with a single final
// "chunked", and one Content-Length of plain digits (no list of repeated values, which handlers and the
// services behind a proxy would read differently) that fits a signed 64-bit number (what most readers
// of a length hold).
template <class Message>
std::string_view head_fault(const Message& msg, const std::optional<std::uint64_t>& content_length) {
    std::size_t hosts = 0;
    std::size_t lengths = 0;
    for (const auto& field : msg) {
        if (field.name() == bhttp::field::host) {
            if (++hosts > 1 || !is_host_value(field.value())) return kBadRequestAnswer;
        } else if (field.name() == bhttp::field::content_length) {
            const std::string_view digits = field.value();
            if (++lengths > 1 || digits.find_first_not_of("0123456789") != std::string_view::npos) return kBadRequestAnswer;
        }
    }
    if (msg.count(bhttp::field::transfer_encoding) > 0 && !single_final_chunked(msg)) return kBadRequestAnswer;
    if (content_length && *content_length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return kBadRequestAnswer;
    }
    return {};
}

bool transient_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec.value() == ENFILE || ec == asio::error::try_again || ec == asio::error::interrupted;
}

// The bytes of one write of a streamed answer: the head (the first time), the body pieces gathered
// for it, framed as one chunk when the answer is chunked, and the last chunk. Pieces are not copied.
class WriteBatch {
public:
    // Written pieces go back to `source` (when not null), which may reuse their storage.
    WriteBatch(bool chunked, BodySource* source) : chunked_(chunked), source_(source) {}

    void add_head(std::string head) { head_ = std::move(head); }
    void add_body(std::string piece) {
        if (piece.empty()) return;
        bytes_ += piece.size();
        body_.push_back(std::move(piece));
    }
    void add_last_chunk() { last_ = true; }
    // Adds what the body holds ready, up to the size of one write.
    void gather(BodySource& source, std::uint64_t& sent) {
        while (bytes_ < kWritePiece && body_.size() < kMaxPieces) {
            auto piece = source.take_ready();
            if (!piece) break;
            sent += piece->size();
            add_body(std::move(*piece));
        }
    }
    // Valid until the next change of the batch. A batch of a few pieces needs no list on the heap.
    std::span<const asio::const_buffer> buffers() {
        static constexpr std::string_view kChunkEnd = "\r\n";
        static constexpr std::string_view kLastChunk = "0\r\n\r\n";
        const std::size_t most = body_.size() + 4;
        if (most > inline_.size() && many_.size() < most) many_.resize(most);
        asio::const_buffer* out = most > inline_.size() ? many_.data() : inline_.data();
        std::size_t n = 0;
        if (!head_.empty()) out[n++] = asio::const_buffer(head_.data(), head_.size());
        if (bytes_ > 0 && chunked_) {
            frame_ = fmt::format("{:x}\r\n", bytes_);
            out[n++] = asio::const_buffer(frame_.data(), frame_.size());
        }
        for (const auto& p : body_) out[n++] = asio::const_buffer(p.data(), p.size());
        if (bytes_ > 0 && chunked_) out[n++] = asio::const_buffer(kChunkEnd.data(), kChunkEnd.size());
        if (last_) out[n++] = asio::const_buffer(kLastChunk.data(), kLastChunk.size());
        return {out, n};
    }
    void clear() {
        head_.clear();
        if (source_) {
            for (auto& p : body_) source_->recycle(std::move(p));
        }
        body_.clear();
        bytes_ = 0;
        last_ = false;
    }

private:
    // Body bytes gathered for one write (a single piece may be larger), and pieces per write.
    static constexpr std::size_t kWritePiece = 128 * 1024;
    static constexpr std::size_t kMaxPieces = 256;

    bool chunked_;
    BodySource* source_;
    std::string head_;
    std::vector<std::string> body_;
    std::size_t bytes_ = 0;
    bool last_ = false;
    std::string frame_;
    std::array<asio::const_buffer, 8> inline_;
    std::vector<asio::const_buffer> many_;
};

}  // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::any_io_executor ex, Router r, ServerOptions o)
        : executor(ex), acceptor_strand(asio::make_strand(ex)), acceptor(acceptor_strand),
          router(std::make_shared<const Router>(std::move(r))), options(std::move(o)), drained(ex, 1) {}

    asio::awaitable<Expected<void, Error>> accept_loop();
    void unregister(const std::shared_ptr<Session>& session);

    asio::any_io_executor executor;
    ConnStrand acceptor_strand;
    tcp::acceptor acceptor;
    std::shared_ptr<const Router> router;
    ServerOptions options;
    std::uint16_t port = 0;

    // At the cap: the connection idle longest, claimed for closing (none when all are inside a request).
    // Under `mutex`.
    std::shared_ptr<Session> claim_idlest();
    // Answers a newcomer that finds every connection busy: 503, then the close.
    void refuse(tcp::socket& socket);

    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    // Named, not owned: a connection belongs to the task that serves it, which unregisters it at its end.
    // Owning them here would tie server and connections in a ring that a runtime ending under an open
    // connection (its task taken apart, never finished) could not undo: the router and all it holds
    // would stay.
    std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;
    // The connections still alive, under `mutex`.
    std::vector<std::shared_ptr<Session>> open_sessions() const;
    // Sessions claimed for closing that have not ended yet; they no longer count toward the cap.
    std::size_t evicting = 0;
    // Hands out the order in which connections became idle: the smallest held ticket is the longest idle.
    std::atomic<std::int64_t> idle_tickets{0};
    Notify drained;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Server::Impl> server, ConnStrand strand, tcp::socket socket, support::async::LoopPlace place)
        : server_(std::move(server)), place_(std::move(place)), strand_(std::move(strand)), stream_(std::move(socket)) {}

    const ConnStrand& strand() const { return strand_; }
    asio::awaitable<void> run();

    // Idle means waiting for a request head, the first or the next; such a connection may give way to a
    // newcomer. Its ticket says since when (the smallest ticket is the longest idle); 0 marks a
    // connection inside a request, -1 one claimed for closing. The acceptor reads and claims tickets,
    // the session's own strand sets them.
    std::int64_t idle_ticket() const { return idle_ticket_.load(); }
    // The acceptor's claim on an idle connection whose ticket it read; fails when the session has meanwhile
    // begun a request (or become idle anew).
    bool claim_for_closing(std::int64_t seen) { return seen > 0 && idle_ticket_.compare_exchange_strong(seen, -1); }
    bool claimed_for_closing() const { return idle_ticket_.load() < 0; }

    // Both run on the strand.
    void begin_stop() {
        stop_requested_ = true;
        if (idle_) {
            boost::system::error_code ec;
            stream_.socket().cancel(ec);
        }
        if (streaming_) streaming_->on_shutdown();
    }
    void force_close() {
        boost::system::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    // The next piece of the current request's body; runs on the strand.
    asio::awaitable<Expected<std::optional<std::string>, Error>> read_body_chunk(std::uint64_t generation);

private:
    void mark_idle() { idle_ticket_.store(server_->idle_tickets.fetch_add(1) + 1); }
    // Marks the session inside a request; false when the acceptor claimed it for closing first.
    bool mark_busy() {
        std::int64_t seen = idle_ticket_.load();
        while (seen > 0) {
            if (idle_ticket_.compare_exchange_weak(seen, 0)) return true;
        }
        return seen == 0;
    }
    // The server's own answer to a request whose body it cannot take (malformed framing, too slow), sent
    // while the handler still runs: the handler's answer is dropped and the connection closes. Nothing is
    // sent once the handler's answer has begun.
    asio::awaitable<void> answer_early(std::string_view answer);
    asio::awaitable<Response> dispatch(Request& request);
    asio::awaitable<bool> write_response(Response& response, bool head_request, bool keep_alive, unsigned version);
    // A batch goes out in two steps: what the socket takes at once, then, only when something is left,
    // the rest with a wait. Each gives the outcome (false on failure) and clears the batch once done.
    std::optional<bool> write_batch_now(WriteBatch& batch, std::size_t& written);
    asio::awaitable<bool> write_batch_rest(WriteBatch& batch, std::size_t written);
    asio::awaitable<void> write_raw(std::string_view bytes) {
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), tuple_result);
    }
    asio::awaitable<void> linger();
    // The head, when the buffer already holds all of it (a request that came in one piece, as nearly
    // all do), or the parser's error over what the buffer holds; nothing when more must be read. Beast's
    // read would hand the same result through the scheduler once more.
    std::optional<std::tuple<boost::system::error_code, std::size_t>> parse_buffered_head() {
        if (buffer_.size() == 0) return std::nullopt;
        boost::system::error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) return std::nullopt;
        return std::tuple<boost::system::error_code, std::size_t>(ec, used);
    }
    // `op`'s result, or nothing when `limit` passed first (the connection is then closed). The limit is
    // a deadline the session's watchdog checks: no timer is armed and cancelled per operation.
    template <class T>
    asio::awaitable<std::optional<T>> within(support::async::Duration limit, asio::awaitable<T> op) {
        limit_from_now(limit);
        auto result = co_await std::move(op);
        if (!limit_kept()) co_return std::nullopt;
        co_return std::optional<T>(std::move(result));
    }
    // The two halves of `within`, for an operation awaited in place (without a coroutine of its own):
    // the limit starts, and after the operation, whether it was kept.
    // `cancels`: when the limit passes, the operation is cancelled and the connection stays open for an
    // answer; otherwise the connection is closed.
    void limit_from_now(support::async::Duration limit, bool cancels = false) {
        start_watchdog();
        expired_ = false;
        expiry_cancels_ = cancels;
        deadline_ = server_->options.clock.now() + limit;
        // The watchdog may sleep up to the shortest time limit: a nearer deadline wakes it.
        if (limit < watch_step()) watchdog_wake_.notify_one();
    }
    support::async::Duration watch_step() const {
        const auto& options = server_->options;
        return std::max(std::min({options.head_timeout, options.body_timeout, options.idle_timeout}),
                        support::async::Duration(std::chrono::milliseconds(1)));
    }
    bool limit_kept() {
        deadline_.reset();
        return !expired_;
    }
    void start_watchdog();
    asio::awaitable<void> watch();
    // Ends the watchdog; runs on the strand when the session ends.
    void stop_watchdog() {
        if (!watching_) return;
        watching_ = false;
        watchdog_wake_.notify_one();
    }

    std::shared_ptr<Server::Impl> server_;
    support::async::LoopPlace place_;  // counts toward the load of the loop that runs the connection
    ConnStrand strand_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;  // request heads only
    // The current request's body as it comes off the wire, and when it must have arrived whole.
    RequestBodyFraming body_ = RequestBodyFraming::none();
    std::optional<support::async::Instant> body_deadline_;
    std::uint64_t generation_ = 0;
    std::atomic<std::int64_t> idle_ticket_{0};
    bool idle_ = false;
    bool stop_requested_ = false;
    bool expect_continue_ = false;
    bool head_written_ = false;
    bool body_failed_ = false;
    bool responding_ = false;       // the handler's answer is being written
    bool answered_early_ = false;  // the server answered the request itself (answer_early)
    std::shared_ptr<BodySource> streaming_;
    // The watchdog's state, on the strand: the current operation's deadline, and whether it passed.
    std::optional<support::async::Instant> deadline_;
    bool expired_ = false;
    bool expiry_cancels_ = false;
    bool watching_ = false;
    support::async::Notify watchdog_wake_;
};

namespace {

class SessionBody final : public BodySource {
public:
    SessionBody(std::shared_ptr<Session> session, std::uint64_t generation)
        : session_(std::move(session)), generation_(generation) {}

    asio::awaitable<Expected<std::optional<std::string>, Error>> next() override {
        if (support::async::running_in_strand(session_->strand())) co_return co_await session_->read_body_chunk(generation_);
        co_return co_await asio::co_spawn(session_->strand(), session_->read_body_chunk(generation_), asio::use_awaitable);
    }

private:
    std::shared_ptr<Session> session_;
    std::uint64_t generation_;
};

class SessionIo final : public RequestIo {
public:
    SessionIo(std::shared_ptr<Session> session, std::uint64_t generation)
        : session_(std::move(session)), generation_(generation) {}

    std::unique_ptr<BodySource> take_body() override {
        if (body_taken_) return bytes_source({});
        body_taken_ = true;
        return std::make_unique<SessionBody>(session_, generation_);
    }

    PendingUpgrade take_upgrade() override {
        std::lock_guard lock(mutex_);
        if (!upgrade_) upgrade_ = PendingUpgrade::make_state(session_->strand());
        PendingUpgrade::mark_taken(*upgrade_);
        return PendingUpgrade(upgrade_);
    }

    std::shared_ptr<PendingUpgrade::State> upgrade_state() {
        std::lock_guard lock(mutex_);
        return upgrade_;
    }

private:
    std::shared_ptr<Session> session_;
    std::uint64_t generation_;
    std::atomic<bool> body_taken_{false};
    std::mutex mutex_;
    std::shared_ptr<PendingUpgrade::State> upgrade_;
};

}  // namespace

void Session::start_watchdog() {
    if (watching_) return;
    watching_ = true;
    asio::co_spawn(strand_, watch(), asio::detached);
}

// One sleeping wake-up per session rather than a timer per operation: it sleeps at most the shortest
// limit at a time, so a deadline set while it sleeps no sooner than that limit from now is never
// earlier than its wake-up (a nearer one wakes it), and at a wake-up it sleeps on to the deadline when
// that is nearer.
asio::awaitable<void> Session::watch() {
    auto self = shared_from_this();
    const support::async::Clock clock = server_->options.clock;
    const support::async::Duration step = watch_step();
    try {
        while (watching_) {
            const support::async::Instant now = clock.now();
            if (deadline_ && now >= *deadline_) {
                deadline_.reset();
                expired_ = true;
                if (expiry_cancels_) {
                    boost::system::error_code ec;
                    stream_.socket().cancel(ec);
                } else {
                    force_close();
                }
                continue;
            }
            support::async::Instant wake = now + step;
            if (deadline_ && *deadline_ < wake) wake = *deadline_;
            (void)co_await support::async::select_biased(watchdog_wake_.notified(),
                                                         support::async::on_sleep_until(clock, wake));
        }
    } catch (const std::exception& e) {
        // Only an allocation failure gets here; the connection then goes without its time limits.
        TLOG_WARN(kLogTarget, "connection watchdog ended: {}", e.what());
    }
}

asio::awaitable<Expected<std::optional<std::string>, Error>> Session::read_body_chunk(std::uint64_t generation) {
    if (generation != generation_ || body_.done()) co_return std::optional<std::string>{};
    if (body_failed_) co_return unexpected(Error("the request body could not be read"));
    if (expect_continue_ && !head_written_) {
        expect_continue_ = false;
        co_await write_raw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    expect_continue_ = false;
    std::string chunk(kBodyChunk, '\0');
    std::size_t produced = 0;
    for (;;) {
        if (buffer_.size() > 0) {
            const auto held = buffer_.data();
            const std::string_view in(static_cast<const char*>(held.data()), held.size());
            auto used = body_.decode(in, chunk.data(), chunk.size(), produced);
            if (!used) {
                body_failed_ = true;
                co_await answer_early(kMalformedBodyAnswer);
                co_return unexpected(std::move(used).error());
            }
            buffer_.consume(*used);
            if (produced > 0) {
                chunk.resize(produced);
                co_return std::optional<std::string>(std::move(chunk));
            }
            if (body_.done()) co_return std::optional<std::string>{};
        }
        // Each read may wait as long as a stalled body may; all of them together no longer than the
        // body's own limit, when the server has one.
        support::async::Duration limit = server_->options.body_timeout;
        bool whole_body_limit = false;
        if (body_deadline_) {
            const auto left = *body_deadline_ - server_->options.clock.now();
            if (left <= limit) {
                limit = std::max(left, support::async::Duration::zero());
                whole_body_limit = true;
            }
        }
        limit_from_now(limit, whole_body_limit);
        // Room for a whole piece: the head leaves the buffer small, and small pieces cost a wake-up and a
        // downstream write each.
        auto [ec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(kBodyChunk), tuple_result);
        if (!limit_kept()) {
            body_failed_ = true;
            if (whole_body_limit) {
                co_await answer_early(kSlowBodyAnswer);
                co_return unexpected(Error("the request body took too long"));
            }
            co_return unexpected(Error("the request body stalled"));
        }
        if (ec == asio::error::eof || (!ec && n == 0)) {
            body_failed_ = true;
            co_return unexpected(Error("connection closed before the request body ended"));
        }
        if (ec) {
            body_failed_ = true;
            co_return unexpected(io_error("error reading a body from connection", ec));
        }
        buffer_.commit(n);
    }
}

asio::awaitable<void> Session::answer_early(std::string_view answer) {
    if (responding_ || answered_early_) co_return;
    answered_early_ = true;
    co_await write_raw(answer);
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<Response> Session::dispatch(Request& request) {
    std::string failure;
    try {
        co_return co_await server_->router->handle(request);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // The path only: a query may carry tokens.
    TLOG_ERROR(kLogTarget, "handler for {} {} failed: {}", request.method(), request.path(), failure);
    co_return Response::text(500, "internal server error");
}

asio::awaitable<void> Session::run() {
    auto self = shared_from_this();
    struct StopWatchdog {
        Session& s;
        ~StopWatchdog() { s.stop_watchdog(); }
    } stop_watchdog_on_exit{*this};
    for (;;) {
        if (stop_requested_) break;
        parser_.emplace();
        parser_->header_limit(kMaxRequestHead);
        parser_->body_limit(boost::none);
        idle_ = true;
        responding_ = false;
        mark_idle();
        if (generation_ > 0 && buffer_.size() == 0) {
            // Between requests: the next one must begin within the idle time. Its first bytes are read
            // right away: a request already waiting costs no wait, and one still to come no look of
            // its own at the socket.
            limit_from_now(server_->options.idle_timeout);
            auto [first_ec, first_n] =
                co_await stream_.socket().async_read_some(buffer_.prepare(kIdleReadPiece), tuple_result);
            if (!limit_kept() || first_ec) break;
            buffer_.commit(first_n);
            if (stop_requested_) break;
        }
        auto head = parse_buffered_head();
        if (!head) {
            head = co_await within(server_->options.head_timeout,
                                   bhttp::async_read_header(stream_, buffer_, *parser_, tuple_result));
        }
        idle_ = false;
        if (!head) break;
        // From here the connection is inside a request, unless a newcomer took its place meanwhile.
        if (!mark_busy()) break;
        TOLVANE_HOP("http server: request head read");
        auto [ec, n] = *head;
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                co_await write_raw("HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
            } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                co_await write_raw(kBadRequestAnswer);
            }
            break;
        }
        ++generation_;
        body_failed_ = false;
        head_written_ = false;
        answered_early_ = false;
        const auto& msg = parser_->get();
        std::optional<std::uint64_t> content_length;
        if (const auto declared = parser_->content_length()) content_length = *declared;
        if (const auto fault = head_fault(msg, content_length); !fault.empty()) {
            co_await write_raw(fault);
            co_await linger();
            break;
        }
        body_ = parser_->chunked() ? RequestBodyFraming::chunked()
                : content_length   ? RequestBodyFraming::length(*content_length)
                                   : RequestBodyFraming::none();
        body_deadline_.reset();
        if (server_->options.body_deadline && !body_.done()) {
            body_deadline_ = server_->options.clock.now() + *server_->options.body_deadline;
        }
        Headers headers;
        headers.pairs().reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& field : msg) headers.add(std::string(field.name_string()), std::string(field.value()));
        expect_continue_ = iequals(msg[bhttp::field::expect], "100-continue");
        const bool head_request = msg.method() == bhttp::verb::head;
        const unsigned version = msg.version();
        const bool wants_keep_alive = msg.keep_alive();

        Request request;
        request.set_head(std::string(msg.method_string()), std::string(msg.target()), std::move(headers));
        auto io = std::make_shared<SessionIo>(self, generation_);
        request.set_io(io);
        Response response = co_await dispatch(request);

        auto upgrade = io->upgrade_state();
        if (answered_early_) {
            // The client has its answer; the handler's is dropped.
            if (upgrade) PendingUpgrade::fulfil(*upgrade, unexpected(Error("the connection was not upgraded")));
            co_await linger();
            break;
        }
        bool keep_alive = wants_keep_alive && !stop_requested_ && body_.done() && !upgrade;
        bool ok = co_await write_response(response, head_request, keep_alive, version);
        streaming_.reset();
        if (upgrade) {
            if (ok && response.status() == 101) {
                auto leftover = beast::buffers_to_string(buffer_.data());
                auto raw = std::make_shared<TcpRawStream>(strand_, stream_.release_socket(), std::move(leftover));
                PendingUpgrade::fulfil(*upgrade, Upgraded(raw));
                co_return;
            }
            PendingUpgrade::fulfil(*upgrade, unexpected(Error("the connection was not upgraded")));
        }
        if (!ok) break;
        if (!keep_alive) {
            if (!body_.done() && !body_failed_) co_await linger();
            break;
        }
    }
    force_close();
}

asio::awaitable<void> Session::linger() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    std::array<char, 16 * 1024> sink{};
    for (;;) {
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), tuple_result);
        if (rec) break;
    }
}

asio::awaitable<bool> Session::write_response(Response& response, bool head_request, bool keep_alive,
                                              unsigned version) {
    responding_ = true;
    unsigned status = response.status();
    if (status < 100 || status > 999) {
        response = Response::text(500, "internal server error");
        status = 500;
    }
    const bool no_body = status / 100 == 1 || status == 204 || status == 304;

    auto* held = std::get_if<std::string>(&response.body());
    std::shared_ptr<BodySource> source;
    if (auto* s = std::get_if<std::shared_ptr<BodySource>>(&response.body())) source = *s;
    Framed framed = frame_answer(response, status, version, no_body, keep_alive);
    std::string& head = framed.head;
    const bool chunked = framed.chunked;
    const std::optional<std::uint64_t>& declared = framed.declared;

    if (no_body || head_request || (held && held->empty())) {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head), tuple_result);
        head_written_ = true;
        co_return !ec;
    }
    if (held) {
        const std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(*held)};
        auto [ec, n] = co_await asio::async_write(stream_, bytes, tuple_result);
        head_written_ = true;
        co_return !ec;
    }

    // A streamed body. The head leaves with whatever the body already holds, and pieces that are ready
    // together leave in one write: a small answer is one segment, and a reader that fell behind catches
    // up in large writes.
    streaming_ = source;
    if (stop_requested_) source->on_shutdown();
    std::uint64_t sent = 0;
    WriteBatch batch(chunked, source.get());
    batch.add_head(std::move(head));
    batch.gather(*source, sent);
    std::size_t written = 0;
    std::optional<bool> wrote = write_batch_now(batch, written);
    if (!wrote) wrote = co_await write_batch_rest(batch, written);
    if (!*wrote) co_return false;
    TOLVANE_HOP("http server: answer written");
    head_written_ = true;
    for (;;) {
        auto chunk = co_await source->next();
        if (!chunk) co_return false;  // the client sees a cut answer
        if (!*chunk) {
            if (chunked) {
                batch.add_last_chunk();
                wrote = write_batch_now(batch, written);
                if (!wrote) wrote = co_await write_batch_rest(batch, written);
                if (!*wrote) co_return false;
            }
            break;
        }
        sent += (*chunk)->size();
        batch.add_body(std::move(**chunk));
        batch.gather(*source, sent);
        wrote = write_batch_now(batch, written);
        if (!wrote) wrote = co_await write_batch_rest(batch, written);
        if (!*wrote) co_return false;
    }
    if (declared && sent != *declared) co_return false;
    co_return true;
}

std::optional<bool> Session::write_batch_now(WriteBatch& batch, std::size_t& written) {
    auto buffers = batch.buffers();
    // Most batches fit the socket's send buffer: they are written here and now, as the kernel takes
    // them, where an asynchronous write that succeeds at once would still go through the scheduler
    // twice (its completion, then this session's strand), and this step needs no coroutine of its own.
    auto& socket = stream_.socket();
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    written = 0;
    if (!ec) {
        written = socket.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    }
    if (!ec && written < asio::buffer_size(buffers)) return std::nullopt;
    batch.clear();
    return !ec;
}

asio::awaitable<bool> Session::write_batch_rest(WriteBatch& batch, std::size_t written) {
    // Only what the socket did not take waits.
    auto buffers = batch.buffers();
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
    rest.consume(written);
    auto result = co_await asio::async_write(stream_, rest, tuple_result);
    batch.clear();
    co_return !std::get<0>(result);
}

asio::awaitable<Expected<void, Error>> Server::Impl::accept_loop() {
    // Failures in a row; only the first of a run is a warning, so a lasting shortage does not flood the log.
    std::uint64_t failures = 0;
    // Whether the last connection was refused for the cap; only the first of a run is logged.
    bool refusing = false;
    for (;;) {
        if (stopping) break;
        auto [ec, accepted] = co_await acceptor.async_accept(tuple_result);
        if (stopping) break;
        if (ec) {
            if (transient_accept_error(ec)) {
                if (failures++ == 0) {
                    TLOG_WARN(kLogTarget, "accepting on port {} failed: {}; retrying", port, ec.message());
                } else {
                    TLOG_DEBUG(kLogTarget, "accepting on port {} failed again: {}", port, ec.message());
                }
                co_await options.clock.sleep(kAcceptBackoff);
                continue;
            }
            TLOG_WARN(kLogTarget, "accepting on port {} failed: {}; no longer accepting", port, ec.message());
            co_return unexpected(io_error("accept", ec));
        }
        if (failures > 0) {
            TLOG_INFO(kLogTarget, "accepting on port {} again after {} failures", port, failures);
            failures = 0;
        }
        boost::system::error_code ignored;
        // At the cap the newcomer takes the place of the connection idle longest; the claimed one is
        // closed on its own strand and no longer counts.
        bool full = false;
        std::shared_ptr<Session> evicted;
        {
            std::lock_guard lock(mutex);
            if (sessions.size() - evicting >= options.max_connections) {
                evicted = claim_idlest();
                full = !evicted;
            }
        }
        if (evicted) asio::post(evicted->strand(), [evicted] { evicted->force_close(); });
        if (full) {
            if (!refusing) {
                TLOG_WARN(kLogTarget, "port {} has {} connections inside requests; answering newcomers 503", port,
                          options.max_connections);
            }
            refusing = true;
            refuse(accepted);
            continue;
        }
        refusing = false;
        // The connection stays on the acceptor's loop while that has few, else goes to the runtime's least
        // loaded loop; its hand-offs continue the request on the thread that runs it (see session_strand).
        auto place = support::async::place_on_loop(executor, kConnectionsKeptTogether);
        ConnStrand strand = session_strand(place.executor());
        auto socket = onto_strand(std::move(accepted), strand, ec);
        if (ec) {
            TLOG_WARN(kLogTarget, "port {}: moving an accepted connection failed: {}", port, ec.message());
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        auto session = std::make_shared<Session>(shared_from_this(), strand, std::move(socket), std::move(place));
        {
            std::lock_guard lock(mutex);
            sessions.emplace(session.get(), session);
        }
        asio::co_spawn(session->strand(), session->run(),
                       [self = shared_from_this(), session](std::exception_ptr) { self->unregister(session); });
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return Expected<void, Error>{};
}

std::shared_ptr<Session> Server::Impl::claim_idlest() {
    // A session may begin a request between the look and the claim; then the next idlest is tried.
    for (;;) {
        std::shared_ptr<Session> idlest;
        std::int64_t oldest = 0;
        for (const auto& [key, weak] : sessions) {
            auto s = weak.lock();
            if (!s) continue;
            const std::int64_t ticket = s->idle_ticket();
            if (ticket > 0 && (oldest == 0 || ticket < oldest)) {
                oldest = ticket;
                idlest = s;
            }
        }
        if (!idlest) return nullptr;
        if (idlest->claim_for_closing(oldest)) {
            ++evicting;
            return idlest;
        }
    }
}

void Server::Impl::refuse(tcp::socket& socket) {
    // Without waiting: the acceptor serves nobody for long. What the client already sent is read away
    // first, so that the close does not reset the connection under the answer.
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    std::array<char, 4096> sink{};
    for (int i = 0; i < 16 && !ec; ++i) {
        if (socket.read_some(asio::buffer(sink), ec) == 0) break;
    }
    ec.clear();
    socket.write_some(asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

std::vector<std::shared_ptr<Session>> Server::Impl::open_sessions() const {
    std::vector<std::shared_ptr<Session>> open;
    open.reserve(sessions.size());
    for (const auto& [key, weak] : sessions) {
        if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    return open;
}

void Server::Impl::unregister(const std::shared_ptr<Session>& session) {
    bool empty;
    {
        std::lock_guard lock(mutex);
        if (sessions.erase(session.get()) > 0 && session->claimed_for_closing()) --evicting;
        empty = sessions.empty();
    }
    if (empty && stopping) drained.try_send(boost::system::error_code{});
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { shutdown(); }

Expected<std::shared_ptr<Server>, Error> Server::bind(asio::any_io_executor executor, const std::string& address,
                                                     std::uint16_t port, Router router, ServerOptions options) {
    if (auto ok = router.check(); !ok) return unexpected(std::move(ok).error());
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return unexpected(io_error(fmt::format("invalid listen address {}", address), ec));
    auto impl = std::make_shared<Impl>(executor, std::move(router), std::move(options));
    tcp::endpoint endpoint(ip, port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected(io_error(fmt::format("failed to listen on {}:{}", address, port), ec));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Expected<std::shared_ptr<Server>, Error> Server::adopt(asio::any_io_executor executor, int listener_fd, Router router,
                                                      ServerOptions options) {
    if (auto ok = router.check(); !ok) return unexpected(std::move(ok).error());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return unexpected(Error::from_errno(errno).context("failed to take over listener"));
    }
    auto impl = std::make_shared<Impl>(executor, std::move(router), std::move(options));
    boost::system::error_code ec;
    impl->acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
    if (ec) return unexpected(io_error("failed to take over listener", ec));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    return std::shared_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.size() - impl_->evicting;
}

void Server::shutdown() {
    if (impl_->stopping.exchange(true)) return;
    asio::post(impl_->acceptor_strand, [impl = impl_] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
}

// Past its first suspension it reads only `impl`: the Server may be gone by then (its destructor is
// what ends the accept loop).
asio::awaitable<Expected<void, Error>> Server::serve() {
    using namespace asio::experimental::awaitable_operators;
    auto impl = impl_;
    auto result = co_await asio::co_spawn(impl->acceptor_strand, impl->accept_loop(), asio::use_awaitable);
    impl->stopping = true;

    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(impl->mutex);
        open = impl->open_sessions();
    }
    for (auto& s : open) asio::post(s->strand(), [s] { s->begin_stop(); });
    open.clear();

    bool open_left;
    {
        std::lock_guard lock(impl->mutex);
        open_left = !impl->sessions.empty();
    }
    if (open_left) {
        auto which = co_await (impl->drained.async_receive(tuple_result) || impl->options.clock.sleep(impl->options.drain_timeout));
        if (which.index() == 1) {
            {
                std::lock_guard lock(impl->mutex);
                open = impl->open_sessions();
            }
            if (!open.empty()) {
                TLOG_WARN(kLogTarget, "closing {} connection(s) on port {} still open {} ms after shutdown",
                          open.size(), impl->port,
                          std::chrono::duration_cast<std::chrono::milliseconds>(impl->options.drain_timeout).count());
            }
            for (auto& s : open) asio::post(s->strand(), [s] { s->force_close(); });
        }
    }
    co_return result;
}

}  // namespace support::http
