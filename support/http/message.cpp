/*
 * Serves request and response bodies from memory, edits header lists, collects whole bodies and
 * hands over upgraded connections. A Request passes body and upgrade calls to its RequestIo; one
 * built by make gets a DetachedIo, which gives out its bytes once and answers an upgrade with a
 * ready error. An upgrade outcome travels through a shared State: fulfil stores it under a mutex
 * and sends one notification, and wait looks for it before sleeping, so either side may come
 * first. Byte tables near the end decide which names and values are valid.
 */
#include "support/http/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

namespace support::http {

namespace {

// Both next and take_ready advance offset_, so calls can be mixed without losing or repeating
// bytes. Five bytes with a piece of 2 come out as 2, 2 and 1, then the end.
class BytesSource final : public BodySource {
public:
    // A piece of 0 is raised to 1: a zero-length cut would never advance offset_, and next would
    // yield empty chunks forever.
    BytesSource(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(std::max<std::size_t>(piece, 1)) {}

    asio::awaitable<Expected<std::optional<std::string>, Error>> next() override {
        if (offset_ >= bytes_.size()) co_return std::optional<std::string>{};
        // A body that fits one piece is moved out whole instead of copied. offset_ is set first
        // because the size of bytes_ is unspecified after the move.
        if (offset_ == 0 && bytes_.size() <= piece_) {
            offset_ = bytes_.size();
            co_return std::optional<std::string>(std::move(bytes_));
        }
        std::size_t n = std::min(piece_, bytes_.size() - offset_);
        std::string chunk = bytes_.substr(offset_, n);
        offset_ += n;
        co_return std::optional<std::string>(std::move(chunk));
    }

    std::optional<std::string> take_ready() override {
        if (offset_ >= bytes_.size()) return std::nullopt;
        std::size_t n = std::min(piece_, bytes_.size() - offset_);
        std::string chunk = bytes_.substr(offset_, n);
        offset_ += n;
        return chunk;
    }

private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t offset_ = 0;
};

// Executor of the upgrade state of requests made without a server; nobody waits on it (the outcome is
// there from the start).
asio::io_context& notify_context() {
    static asio::io_context ctx;
    return ctx;
}

// The connection of a request made without a server.
class DetachedIo final : public RequestIo {
public:
    explicit DetachedIo(std::string body) : body_(std::move(body)) {}
    std::unique_ptr<BodySource> take_body() override {
        // The flag marks the body as gone, since the content of a moved-from string is
        // unspecified.
        if (taken_) return bytes_source({});
        taken_ = true;
        return bytes_source(std::move(body_));
    }
    PendingUpgrade take_upgrade() override {
        auto state = PendingUpgrade::make_state(notify_context().get_executor());
        // Fulfilled before the caller gets it, so wait returns this error without suspending.
        PendingUpgrade::fulfil(*state, unexpected(Error("the request has no connection to upgrade")));
        return PendingUpgrade(state);
    }

private:
    std::string body_;
    bool taken_ = false;
};

}  // namespace

void Headers::set(std::string_view name, std::string value) {
    // Removing first and appending after puts the new pair at the end of the list, not in the old
    // one's place.
    remove(name);
    pairs_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(pairs_, [&](const Pair& p) { return iequals(p.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : pairs_) {
        // The view points into the stored string, so it holds only until the list changes.
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::unique_ptr<BodySource> bytes_source(std::string bytes, std::size_t piece) {
    return std::make_unique<BytesSource>(std::move(bytes), piece);
}

asio::awaitable<Expected<std::string, Error>> collect(BodySource& source, std::size_t limit) {
    std::string out;
    for (;;) {
        auto chunk = co_await source.next();
        if (!chunk) co_return unexpected(Error(CollectError::Io, std::move(chunk).error()));
        if (!*chunk) co_return out;
        // The size of out never passes limit, so the subtraction cannot wrap. With limit 10 and 8
        // bytes held, a chunk of 3 exceeds the 2 left and is refused before being appended; a
        // chunk of 2 still fits.
        if ((*chunk)->size() > limit - out.size()) co_return unexpected(Error(CollectError::TooLarge));
        if (out.empty()) {
            out = std::move(**chunk);
        } else {
            out.append(**chunk);
        }
    }
}

Request Request::make(std::string method, std::string target, Headers headers, std::string body) {
    Request r;
    r.set_head(std::move(method), std::move(target), std::move(headers));
    r.io_ = std::make_shared<DetachedIo>(std::move(body));
    return r;
}

void Request::set_head(std::string method, std::string target, Headers headers) {
    method_ = std::move(method);
    target_ = std::move(target);
    headers_ = std::move(headers);
}

std::string_view Request::path() const {
    std::string_view t = target_;
    return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
    std::string_view t = target_;
    auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    // An empty query differs from none: "/a?" gives empty text, "/a" gives nothing.
    return t.substr(q + 1);
}

std::string_view Request::param(std::string_view name) const {
    for (const auto& [n, v] : params_) {
        if (n == name) return v;
    }
    return {};
}

std::unique_ptr<BodySource> Request::take_body() {
    if (!io_) return bytes_source({});
    return io_->take_body();
}

asio::awaitable<Expected<std::string, Error>> Request::read_body(std::size_t limit) {
    // The source stays in this coroutine's frame because collect borrows it by reference across
    // its waits.
    auto body = take_body();
    co_return co_await collect(*body, limit);
}

PendingUpgrade Request::take_upgrade() {
    // Without io_ a detached one is made, so the caller gets a state that already holds an error
    // rather than a PendingUpgrade with no state.
    if (!io_) io_ = std::make_shared<DetachedIo>(std::string());
    return io_->take_upgrade();
}

struct PendingUpgrade::State {
    std::mutex mutex;
    bool taken = false;
    std::optional<Expected<Upgraded, Error>> outcome;
    // One notification; the outcome itself is read under the mutex.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
    // Capacity 1 lets fulfil leave its notification behind when nobody is receiving yet.
    explicit State(asio::any_io_executor ex) : ready(std::move(ex), 1) {}
};

std::shared_ptr<PendingUpgrade::State> PendingUpgrade::make_state(asio::any_io_executor ex) {
    return std::make_shared<State>(std::move(ex));
}

bool PendingUpgrade::taken(const State& state) {
    std::lock_guard lock(const_cast<std::mutex&>(state.mutex));
    return state.taken;
}

void PendingUpgrade::mark_taken(State& state) {
    std::lock_guard lock(state.mutex);
    state.taken = true;
}

void PendingUpgrade::fulfil(State& state, Expected<Upgraded, Error> outcome) {
    {
        std::lock_guard lock(state.mutex);
        // The first outcome stands; a later call changes nothing and sends no second notification.
        if (state.outcome) return;
        state.outcome = std::move(outcome);
    }
    state.ready.try_send(boost::system::error_code{});
}

asio::awaitable<Expected<Upgraded, Error>> PendingUpgrade::wait() const {
    if (!state_) co_return unexpected(Error("no upgrade was taken"));
    for (;;) {
        {
            // The lock is released before the await below, since a suspended coroutine may resume
            // on another thread. An outcome stored between this check and the receive is not
            // missed: its notification waits in the channel.
            std::lock_guard lock(state_->mutex);
            if (state_->outcome) co_return *state_->outcome;
        }
        co_await state_->ready.async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

Response Response::text(std::uint16_t status, std::string body) {
    return Response(status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body));
}

Response Response::json_text(std::uint16_t status, std::string json) {
    return Response(status, {{"Content-Type", "application/json"}}, std::move(json));
}

Response Response::stream(std::uint16_t status, Headers headers, std::unique_ptr<BodySource> body) {
    Response r(status);
    r.headers_ = std::move(headers);
    // Shared ownership keeps Body copyable; copies of the response draw from the same source.
    r.body_ = std::shared_ptr<BodySource>(std::move(body));
    return r;
}

std::string_view Response::body_text() const {
    if (const auto* s = std::get_if<std::string>(&body_)) return *s;
    return {};
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

namespace {

// One lookup per byte: header names and values are checked on every request, both ways.
struct ByteClasses {
    bool token[256] = {};
    bool value[256] = {};
    constexpr ByteClasses() {
        for (int c = '0'; c <= '9'; ++c) token[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) token[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) token[c] = true;
        for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
        // Tab is the one control byte let through. CR and LF lie below 0x20, so a valid value
        // cannot contain a line break that would end its header line early.
        for (int c = 0; c < 256; ++c) value[c] = (c >= 0x20 || c == '\t') && c != 0x7f;
    }
};
constexpr ByteClasses kByteClasses;

}  // namespace

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    // Read as unsigned char: where char is signed, a byte such as 0xC3 would become a negative
    // index.
    for (unsigned char c : name) {
        if (!kByteClasses.token[c]) return false;
    }
    return true;
}

bool is_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if (!kByteClasses.value[c]) return false;
    }
    return true;
}

}  // namespace support::http
