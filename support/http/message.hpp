// Requests and responses as handlers and the HTTP client see them: ordered header lists, bodies that
// are held whole or pulled chunk by chunk, and the raw stream that a 101 answer hands over.
//
// Beast stays out of this header on purpose: every handler includes it.
//
// Async rule: every awaitable of this module may be awaited from any executor; the objects hop to
// their own strand internally.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace support::http {

namespace asio = boost::asio;

// ASCII-case-insensitive comparison of header names and tokens. Inline: it runs for every header of
// every request, mostly against names of another length.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Equal bytes need no lowering; unequal ones match only as the two cases of one letter.
        if (a[i] == b[i]) continue;
        const char x = static_cast<char>(a[i] | 0x20);
        if (x != static_cast<char>(b[i] | 0x20) || x < 'a' || x > 'z') return false;
    }
    return true;
}

// Ordered header pairs; names keep their case, duplicates are kept in order.
class Headers {
public:
    using Pair = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Pair> pairs) : pairs_(pairs) {}

    void add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every pair of that name by one pair (appended when absent).
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
    // The first value of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Pair>& pairs() const { return pairs_; }
    std::vector<Pair>& pairs() { return pairs_; }
    auto begin() const { return pairs_.begin(); }
    auto end() const { return pairs_.end(); }
    std::size_t size() const { return pairs_.size(); }
    bool empty() const { return pairs_.empty(); }

private:
    std::vector<Pair> pairs_;
};

// A body pulled chunk by chunk. `next` yields a chunk, nothing at the end, or an error; after the end or
// an error it keeps yielding the end. Chunks are never empty.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual asio::awaitable<Expected<std::optional<std::string>, Error>> next() = 0;
    // Bytes already at hand, without waiting: nothing when `next` would have to wait, or has the end
    // or an error to tell. Lets a writer join what is buffered into one write. Same thread rules as
    // `next`, and never called while a `next` is pending.
    virtual std::optional<std::string> take_ready() { return std::nullopt; }
    // A piece this source handed out, given back by a reader done with it: a source may keep its
    // storage for a later piece instead of allocating one (a bulk body then reuses one buffer). Same
    // thread rules as `take_ready`.
    virtual void recycle(std::string spent) { (void)spent; }
    // Called by the server when it shuts down while this body is being sent. Bodies that never end on
    // their own (event streams) end themselves here; others ignore it and are bounded by the drain.
    virtual void on_shutdown() {}
};

// A body source over bytes held in memory, handed out in pieces of at most `piece` bytes.
std::unique_ptr<BodySource> bytes_source(std::string bytes, std::size_t piece = 64 * 1024);

// Reads a whole body into memory, refusing more than `limit` bytes.
enum class CollectError { TooLarge, Io };
asio::awaitable<Expected<std::string, Error>> collect(BodySource& source, std::size_t limit);

// The raw byte stream of a connection taken over after a 101 answer. Bytes the server had already
// read past the request head come first.
class RawStream {
public:
    virtual ~RawStream() = default;
    // Reads some bytes; 0 means the peer finished its sending side.
    virtual asio::awaitable<Expected<std::size_t, Error>> read_some(std::span<char> into) = 0;
    virtual asio::awaitable<Expected<void, Error>> write_all(std::string_view bytes) = 0;
    // Finishes our sending side (TCP half-close).
    virtual void shutdown_write() = 0;
    virtual void close() = 0;
};

class Upgraded {
public:
    explicit Upgraded(std::shared_ptr<RawStream> impl) : impl_(std::move(impl)) {}

    asio::awaitable<Expected<std::size_t, Error>> read_some(std::span<char> into) const {
        return impl_->read_some(into);
    }
    asio::awaitable<Expected<void, Error>> write_all(std::string_view bytes) const {
        return impl_->write_all(bytes);
    }
    void shutdown_write() const { impl_->shutdown_write(); }
    void close() const { impl_->close(); }

    // Two handles on the same connection, one for each direction: one reading coroutine and one
    // writing coroutine may use them at the same time. The connection closes with the last handle.
    std::pair<Upgraded, Upgraded> split() const { return {*this, *this}; }

private:
    std::shared_ptr<RawStream> impl_;
};

// The connection of a request, handed over after the server has written a 101 answer to it. Take it
// in the handler (before answering) and wait for it in the task that runs the upgraded protocol.
class PendingUpgrade {
public:
    struct State;
    PendingUpgrade() = default;
    explicit PendingUpgrade(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Completes once the answer is written: the raw connection for a 101 answer, else an error.
    asio::awaitable<Expected<Upgraded, Error>> wait() const;

    // For the server: whether a handler took the upgrade, and handing the outcome over.
    static std::shared_ptr<State> make_state(asio::any_io_executor ex);
    static bool taken(const State& state);
    static void mark_taken(State& state);
    static void fulfil(State& state, Expected<Upgraded, Error> outcome);

private:
    std::shared_ptr<State> state_;
};

// Connection-level operations a request needs from the server that received it.
class RequestIo {
public:
    virtual ~RequestIo() = default;
    // The body, readable once. Announces "100 Continue" when the client asked for it.
    virtual std::unique_ptr<BodySource> take_body() = 0;
    // Registers interest in taking the connection over after a 101 answer.
    virtual PendingUpgrade take_upgrade() = 0;
};

class Request {
public:
    Request() = default;
    // A request without a connection (tests, internal dispatch): the body is the given bytes.
    static Request make(std::string method, std::string target, Headers headers = {}, std::string body = {});

    std::string_view method() const { return method_; }
    // The request target exactly as received (path and query).
    std::string_view target() const { return target_; }
    // The target up to its first "?".
    std::string_view path() const;
    // The text after the first "?", when there is one.
    std::optional<std::string_view> query() const;
    const Headers& headers() const { return headers_; }
    Headers& headers() { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }

    // Path parameters of the matched route, percent-decoded; empty text when absent.
    std::string_view param(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }

    // The request body as a stream; readable once (later calls yield an empty body).
    std::unique_ptr<BodySource> take_body();
    // Reads the whole body (at most `limit` bytes).
    asio::awaitable<Expected<std::string, Error>> read_body(std::size_t limit);

    // The pending upgrade of the connection (call before the handler returns). Its wait completes after
    // the server wrote this request's 101 answer, and fails when the answer was not 101.
    PendingUpgrade take_upgrade();

    // Shared state attached by the application (the router's state).
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_);
    }

    // For the server and the router.
    void set_io(std::shared_ptr<RequestIo> io) { io_ = std::move(io); }
    void set_params(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
    void set_state(std::shared_ptr<void> state) { state_ = std::move(state); }
    void set_head(std::string method, std::string target, Headers headers);

private:
    std::string method_ = "GET";
    std::string target_ = "/";
    Headers headers_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::shared_ptr<RequestIo> io_;
    std::shared_ptr<void> state_;
};

class Response {
public:
    using Body = std::variant<std::string, std::shared_ptr<BodySource>>;

    Response() = default;
    explicit Response(std::uint16_t status) : status_(status) {}
    Response(std::uint16_t status, Headers headers, std::string body)
        : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

    // Plain text with "text/plain; charset=utf-8".
    static Response text(std::uint16_t status, std::string body);
    // A body that is already JSON text, with "application/json".
    static Response json_text(std::uint16_t status, std::string json);
    static Response empty(std::uint16_t status) { return Response(status); }
    // A streamed body. Without a Content-Length header it is sent chunked.
    static Response stream(std::uint16_t status, Headers headers, std::unique_ptr<BodySource> body);

    std::uint16_t status() const { return status_; }
    void set_status(std::uint16_t status) { status_ = status; }
    const Headers& headers() const { return headers_; }
    Headers& headers() { return headers_; }
    const Body& body() const { return body_; }
    Body& body() { return body_; }
    bool is_streamed() const { return std::holds_alternative<std::shared_ptr<BodySource>>(body_); }
    // The held body (empty for a streamed body).
    std::string_view body_text() const;

private:
    std::uint16_t status_ = 200;
    Headers headers_;
    Body body_;
};

// The reason phrase Beast would write for a status ("OK", "Not Found", ...).
std::string_view reason_phrase(std::uint16_t status);

// Whether `name` is an HTTP token (header name, method).
bool is_token(std::string_view name);
// Whether `value` may be sent as a header value: no control byte but tab (bytes from 0x80 allowed).
bool is_header_value(std::string_view value);

}  // namespace support::http

template <>
struct support::ErrorCatalog<support::http::CollectError> {
    static constexpr std::string_view type_name = "CollectError";
    static constexpr ErrorVariant variants[] = {
        {"TooLarge", "length limit exceeded"},
        {"Io", "failed to read the body"},
    };
};
