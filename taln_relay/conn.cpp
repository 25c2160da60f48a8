/*
 * Runs a relay connection over one WebSocket, split into a receive half and a send half that share
 * a ConnState. Once split, a reader task does the reading: it decodes binary frames and passes
 * items through a bounded channel, from which ClientStream takes them. ClientSink queues frames
 * straight on the WebSocket, and each flush here, from either side, holds write_lock.
 * ClientSink::close() sets discarding, so that the reader stops waiting for channel room, then
 * waits for reader_done before it shuts the stream down. Conn::split() has to be the last call on
 * a Conn, since it moves the shared state out.
 */
#include "taln_relay/conn.hpp"

#include "support/async/notify.hpp"
#include "support/async/select.hpp"
#include "support/async/sync.hpp"
#include "support/async/task.hpp"
#include "support/log/log.hpp"
#include "taln_relay/handshake.hpp"

#include <atomic>

namespace taln_relay {

using support::Error;
using support::unexpected;

namespace detail {

struct ConnState {
    ConnState(std::unique_ptr<WsTransport> w, KeyCache k, ProtocolVersion v)
        : ws(std::move(w)), key_cache(std::move(k)), version(v) {}

    std::unique_ptr<WsTransport> ws;
    KeyCache key_cache;
    ProtocolVersion version;

    // Held while the WebSocket writes: the sender's frames and the reader's automatic replies share it.
    support::async::Mutex write_lock;
    // A WebSocket ping was read and the automatic pong still has to be flushed (reader only).
    bool pending_replies = false;
    // Closing: the reader discards what it reads until the stream ends.
    std::atomic<bool> discarding{false};
    support::async::Notify discard_started;
    std::atomic<bool> reader_done{false};
    support::async::Notify reader_finished;
};

// Held by the two halves and, while it runs, by close(). The reader task holds the ConnState but
// not this owner, so a running reader does not keep the connection alive once both halves are
// dropped.
struct ConnOwner {
    std::shared_ptr<ConnState> state;
    // Aborted when both halves are gone.
    support::async::TaskHandle<void> reader;
};

}  // namespace detail

namespace {

using detail::ConnState;
using support::async::Sender;

// Hands one item to the receive half, waiting for room; drops it when the connection is closing or the
// receive half is gone.
boost::asio::awaitable<void> deliver(ConnState& st, const Sender<RecvItem>& tx, RecvItem item) {
    if (st.discarding.load()) co_return;
    auto sent = tx.try_send(std::move(item));
    if (sent || sent.error().is_closed()) co_return;
    item = std::move(sent.error().value);

    // The waiter is taken before the flag is read again: a close() that falls between the first
    // check and this line shows in the flag, and a later one wakes the waiter.
    auto closing = st.discard_started.notified();
    if (st.discarding.load()) co_return;
    // close() waits for the reader to finish, possibly from the very task that would otherwise
    // empty the channel, so waiting for room alone could hang. The closing branch comes first and
    // wins when both are ready; the item is then dropped.
    auto r =
        co_await support::async::select_biased(std::move(closing), support::async::on_await(tx.reserve()));
    if (r.index() == 0) co_return;
    auto& permit = std::get<1>(r);
    if (!permit) co_return;
    (void)permit->send(std::move(item));
}

boost::asio::awaitable<void> read_loop(std::shared_ptr<ConnState> st, Sender<RecvItem> tx) {
    // Runs on every way out of the loop, including the destruction of a suspended coroutine, so
    // that close() is not left waiting. The flag is set before the wake-up because close() reads
    // the flag and then waits.
    struct Done {
        ConnState& st;
        ~Done() {
            st.reader_done.store(true);
            st.reader_finished.notify_waiters();
        }
    } done{*st};

    for (;;) {
        if (st->pending_replies) {
            auto guard = co_await st->write_lock.lock();
            auto flushed = co_await st->ws->flush();
            // Released before deliver(), which may wait for channel room; holding it there would
            // block the sink's flushes for as long.
            guard.unlock();
            st->pending_replies = false;
            if (!flushed) {
                co_await deliver(*st, tx,
                                 unexpected(Error(RecvError::StreamError, std::move(flushed).error())));
            }
        }
        auto read = co_await st->ws->read();
        if (!read) {
            co_await deliver(*st, tx, unexpected(Error(RecvError::StreamError, std::move(read).error())));
            co_return;
        }
        if (!*read) co_return;
        WsMessage& msg = **read;
        switch (msg.kind) {
        case WsMessageKind::Close: {
            // Complete the closing handshake: the WebSocket client has queued its answering Close.
            auto guard = co_await st->write_lock.lock();
            (void)co_await st->ws->flush();
            co_return;
        }
        case WsMessageKind::Ping: st->pending_replies = true; continue;
        case WsMessageKind::Pong: continue;
        case WsMessageKind::Text:
            co_await deliver(
                *st, tx,
                unexpected(Error(RecvError::StreamError, Error(std::string(kUnsupportedMessageText)))));
            continue;
        case WsMessageKind::Binary: break;
        }
        auto decoded = decode_relay_frame(msg.payload, st->key_cache, st->version);
        msg.payload = Bytes();
        if (!decoded) {
            co_await deliver(*st, tx, unexpected(Error(RecvError::Protocol, std::move(decoded).error())));
        } else {
            co_await deliver(*st, tx, std::move(*decoded));
        }
    }
}

Error stream_error(Error source) {
    return Error(SendError::StreamError, std::move(source));
}

}  // namespace

// ---- Conn ----

boost::asio::awaitable<support::Expected<Conn, Error>> Conn::create(
    std::unique_ptr<WsTransport> ws, KeyCache key_cache, ProtocolVersion version,
    const taln_base::SecretKey& secret_key, std::optional<std::string_view> canonical_relay_url) {
    TLOG_TRACE("taln_relay::client::conn", "server_handshake: started");
    // ws must not be null. It moves into the Conn only after a successful handshake; on failure it
    // is destroyed with this coroutine.
    auto shaken = co_await server_handshake(*ws, secret_key, canonical_relay_url);
    if (!shaken) co_return unexpected(std::move(shaken).error());
    TLOG_TRACE("taln_relay::client::conn", "server_handshake: done");
    co_return Conn(std::move(ws), std::move(key_cache), version);
}

Conn::Conn(std::unique_ptr<WsTransport> ws, KeyCache key_cache, ProtocolVersion version)
    : state_(std::make_shared<ConnState>(std::move(ws), std::move(key_cache), version)) {}

Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

// Must not be called after split(), which leaves state_ null.
ProtocolVersion Conn::version() const {
    return state_->version;
}

// The reader gets the only sender, so the channel lasts as long as its coroutine. With
// kReadAheadMessages at 4, four items can wait in the channel while the reader holds a fifth in
// deliver() and reads nothing more.
std::pair<ClientStream, ClientSink> Conn::split(const boost::asio::any_io_executor& ex) && {
    auto [tx, rx] = support::async::channel<RecvItem>(kReadAheadMessages);
    auto owner = std::make_shared<detail::ConnOwner>();
    owner->state = std::move(state_);
    owner->reader = support::async::spawn(ex, read_loop(owner->state, std::move(tx)));
    return {ClientStream(owner, std::move(rx)), ClientSink(owner)};
}

// ---- ClientStream ----

ClientStream::ClientStream(std::shared_ptr<detail::ConnOwner> owner, support::async::Receiver<RecvItem> rx)
    : owner_(std::move(owner)), rx_(std::move(rx)) {}

ClientStream::~ClientStream() = default;

boost::asio::awaitable<std::optional<RecvItem>> ClientStream::next() {
    co_return co_await rx_.recv();
}

typename support::async::Receiver<RecvItem>::RecvBranch ClientStream::on_next() {
    return rx_.on_recv();
}

// ---- ClientSink ----

ClientSink::ClientSink(std::shared_ptr<detail::ConnOwner> owner) : owner_(std::move(owner)) {}

ClientSink::~ClientSink() = default;

// An encoding error goes back unchanged with nothing queued, while a WebSocket error is wrapped as
// StreamError. No lock is taken, since only flushes are serialised; this relies on both halves
// staying on the executor given to split().
support::Expected<void, Error> ClientSink::start_send(const ClientToRelayMsg& msg) {
    auto frame = encode_client_msg(msg);
    if (!frame) return unexpected(std::move(frame).error());
    auto queued = owner_->state->ws->queue_binary(std::move(*frame));
    if (!queued) return unexpected(stream_error(std::move(queued).error()));
    return {};
}

boost::asio::awaitable<support::Expected<void, Error>> ClientSink::flush() {
    ConnState& st = *owner_->state;
    auto guard = co_await st.write_lock.lock();
    auto flushed = co_await st.ws->flush();
    if (!flushed) co_return unexpected(stream_error(std::move(flushed).error()));
    co_return support::Expected<void, Error>();
}

boost::asio::awaitable<support::Expected<void, Error>> ClientSink::send(const ClientToRelayMsg& msg) {
    if (auto queued = start_send(msg); !queued) co_return queued;
    co_return co_await flush();
}

boost::asio::awaitable<support::Expected<void, Error>> ClientSink::close() {
    auto owner = owner_;  // the state outlives a sink moved away meanwhile
    ConnState& st = *owner->state;
    std::optional<Error> first_error;
    // Later steps still run after a failure, and only the first error is kept.
    auto note = [&](support::Expected<void, Error> r) {
        if (!r && !first_error) first_error = std::move(r).error();
    };

    if (!st.ws->is_closed()) (void)st.ws->queue_close(kWsCloseNormal);
    st.discarding.store(true);
    st.discard_started.notify_waiters();
    {
        // Our Close goes out first, so that the relay answers it and ends the stream.
        auto guard = co_await st.write_lock.lock();
        note(co_await st.ws->flush());
    }
    {
        // As in deliver(), the waiter is taken before the flag is checked, so a reader ending in
        // between is not missed. A reader that has already ended, as after the relay's own Close,
        // needs no wait.
        auto finished = st.reader_finished.notified();
        if (!st.reader_done.load()) co_await finished.wait();
    }
    {
        // Replies queued during the reader's last reads go out before the shutdown, under the same
        // lock.
        auto guard = co_await st.write_lock.lock();
        note(co_await st.ws->flush());
        note(co_await st.ws->shutdown());
    }
    if (first_error) co_return unexpected(stream_error(std::move(*first_error)));
    co_return support::Expected<void, Error>();
}

}  // namespace taln_relay
