/*
 * Routes a QUIC endpoint's incoming connections to handlers chosen by ALPN. The builder fills a
 * map of handlers; spawning freezes it, announces its ALPNs on the endpoint and starts one accept
 * loop. That loop asks a helper task for one attempt at a time, filters it, and gives each
 * accepted one a task of its own that finishes the handshake and runs the handler. Two tokens tie
 * the handle to the loop: one asks it to stop, the other reports that it has ended.
 */
#include "taln/protocol/protocol.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "support/async/channel.hpp"
#include "support/async/select.hpp"
#include "support/async/span_executor.hpp"
#include "support/log/log.hpp"
#include "support/text/text.hpp"
#include "taln/endpoint/state.hpp"

namespace taln::protocol {

namespace async = support::async;
namespace log = support::log;
using support::unexpected;

// ---- handlers and the map ------------------------------------------------------------------------

boost::asio::awaitable<support::Expected<Connection, support::Error>> ProtocolHandler::finish_accepting(
    Accepting accepting) {
    auto conn = co_await accepting.wait();
    if (!conn) co_return unexpected(support::Error(AcceptError::Connecting, conn.error()));
    co_return std::move(*conn);
}

// By default there is nothing to stop, so the router's shutdown moves straight on past such a
// handler.
boost::asio::awaitable<void> ProtocolHandler::stop() { co_return; }

// A second handler under the same ALPN takes the place of the first.
void ProtocolMap::insert(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
    alpns_.push_back(alpn);
    std::shared_ptr<ProtocolHandler> replaced;  // released after the map holds the new one
    // The handler is passed as a copy because try_emplace stores nothing when the key exists, and
    // the exchange below then still needs it.
    auto [it, inserted] = handlers_.try_emplace(std::move(alpn), handler);
    if (!inserted) replaced = std::exchange(it->second, std::move(handler));
}

// Gives null for an unknown ALPN, which serve_connection logs as unsupported before dropping the
// attempt.
std::shared_ptr<ProtocolHandler> ProtocolMap::get(const std::string& alpn) const {
    auto it = handlers_.find(alpn);
    return it == handlers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ProtocolHandler>> ProtocolMap::handlers() const {
    std::vector<std::shared_ptr<ProtocolHandler>> out;
    for (const auto& [alpn, h] : handlers_) out.push_back(h);
    return out;
}

// ---- the builder ---------------------------------------------------------------------------------

RouterBuilder RouterBuilder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) && {
    protocols_.insert(std::move(alpn), std::move(handler));
    return std::move(*this);
}

RouterBuilder RouterBuilder::incoming_filter(IncomingFilter filter) && {
    filter_ = std::move(filter);
    return std::move(*this);
}

// State behind the router's handle. The accept loop receives copies of the tokens but not this
// object, so a running loop does not keep its own owner alive, and dropping the last reference
// aborts it.
struct Router::Loop {
    std::mutex m;
    std::optional<async::TaskHandle<void>> task;
    async::CancellationToken router_token;
    // Cancelled when the loop has ended, however it ended.
    async::CancellationToken finished;

    ~Loop() {
        {
            std::lock_guard lock(m);
            task.reset();  // aborts a loop that still runs
        }
        // A task aborted before its first step never created the guards in accept_loop, so both
        // tokens are cancelled here too and waiters still wake.
        router_token.cancel();
        finished.cancel();
    }
};

namespace {

enum class ConnEnd : std::uint8_t { Finished, Cancelled };

// One attempt: handshake, ALPN, handler. Every failure is logged here and ends only this connection.
boost::asio::awaitable<void> serve_connection(Incoming incoming, std::shared_ptr<const ProtocolMap> map,
                                              log::Span span) {
    auto accepting = std::move(incoming).accept();
    if (!accepting) {
        TLOG_WARN("taln::protocol", span, "Ignoring connection: accepting failed: {:#}", accepting.error());
        co_return;
    }
    // The ALPN is needed before the handshake is completed, because the handler it selects is the
    // one that completes it.
    auto alpn = co_await accepting->alpn();
    if (!alpn) {
        TLOG_WARN("taln::protocol", span, "Ignoring connection: invalid handshake: {:#}", alpn.error());
        co_return;
    }
    span.record("alpn", support::text::decode_utf8_lossy(*alpn));
    // Looks up the ALPN as received; the lossy UTF-8 text is for the log only.
    auto handler = map->get(*alpn);
    if (!handler) {
        TLOG_WARN("taln::protocol", span, "Ignoring connection: unsupported ALPN protocol");
        co_return;
    }
    auto conn = co_await handler->finish_accepting(std::move(*accepting));
    if (!conn) {
        TLOG_WARN("taln::protocol", span, "Accepting incoming connection ended with error: {:#}", conn.error());
        co_return;
    }
    span.record("remote", conn->remote_id().short_form().to_string());
    auto served = co_await handler->accept(std::move(*conn));
    if (!served) TLOG_WARN("taln::protocol", span, "Handling incoming connection ended with error: {:#}", served.error());
}

boost::asio::awaitable<ConnEnd> handle_connection(Incoming incoming, std::shared_ptr<const ProtocolMap> map,
                                                  async::CancellationToken token, log::Span span) {
    // A task that starts after the handlers were told to stop never touches its attempt (which is refused).
    if (token.is_cancelled()) co_return ConnEnd::Cancelled;
    // The work goes first: work that completes in the same step as the cancellation counts as finished.
    auto r = co_await async::select_biased(async::on_await(serve_connection(std::move(incoming), map, span)),
                                           token.on_cancelled());
    // Finished covers failed connections as well, since serve_connection logs its errors and
    // returns normally.
    co_return r.index() == 0 ? ConnEnd::Finished : ConnEnd::Cancelled;
}

// Takes one attempt from the endpoint each time the loop asks for one and hands it over, so that the
// router holds no attempt the loop is not ready to handle: the others wait with the endpoint. Hands over
// nothing (std::nullopt) once the endpoint is closed.
boost::asio::awaitable<void> take_attempts(Endpoint endpoint, async::Receiver<std::monostate> asks,
                                           async::Sender<std::optional<Incoming>> out) {
    while (co_await asks.recv()) {
        auto incoming = co_await endpoint.accept();
        // Noted before the move. The empty value must still be sent, because the loop ends on it;
        // only then does this task return.
        const bool closed = !incoming;
        if (!co_await out.send(std::move(incoming)) || closed) co_return;
    }
}

// Starts all the stops at once and waits for every one. A panic in one is logged and does not cut
// the others short.
boost::asio::awaitable<void> stop_handlers(const ProtocolMap& map, boost::asio::any_io_executor ex) {
    async::TaskSet<void> stops;
    for (auto& h : map.handlers()) stops.spawn(ex, h->stop());
    while (auto r = co_await stops.join_next()) {
        if (r->is_panicked()) TLOG_ERROR("taln::protocol", "Task panicked: {}", r->panic().message);
    }
}

boost::asio::awaitable<void> accept_loop(Endpoint endpoint, std::shared_ptr<const ProtocolMap> map,
                                         std::optional<IncomingFilter> filter, async::CancellationToken router_token,
                                         async::CancellationToken finished, log::Span parent) {
    // Declared first, so destroyed last among the locals: the end is reported only after the
    // connection tasks and the other guard are gone.
    async::DropGuard finished_guard(finished);
    async::DropGuard guard(router_token);
    // Separate from router_token so that connections keep running when shutdown is requested,
    // until the handlers' stop() calls have completed.
    async::CancellationToken handler_token;
    async::TaskSet<ConnEnd> tasks;
    const auto ex = endpoint.state()->executor;
    const std::string me = endpoint.id().short_form().to_string();

    auto [asks, asks_rx] = async::channel<std::monostate>(1);
    auto [attempts_tx, attempts] = async::channel<std::optional<Incoming>>(1);
    auto acceptor = async::spawn(ex, take_attempts(endpoint, std::move(asks_rx), std::move(attempts_tx)));
    // The first attempt is asked for now, each next one once the loop has handled the one before.
    bool ask = true;
    for (bool running = true; running;) {
        // Clearing the flag keeps passes that only reap a finished task from asking again. If
        // three tasks end while an ask is open, those three passes send nothing. With at most one
        // ask open, the one-slot channel has room, so the send can fail only if the helper has
        // ended, and the receive below then ends the loop.
        if (std::exchange(ask, false)) (void)asks.try_send(std::monostate{});
        // The order is the priority: a stop request beats finished tasks, which beat new attempts.
        // The middle branch is off while there are no tasks to wait for.
        auto r = co_await async::select_biased(router_token.on_cancelled(),
                                               async::when(!tasks.empty(), tasks.on_join_next()), attempts.on_recv());
        switch (r.index()) {
        case 0: running = false; break;
        case 1: {
            auto& end = std::get<1>(r);
            if (end.is_completed()) {
                TLOG_TRACE("taln::protocol", parent, "{}", end.value() == ConnEnd::Finished ? "Task finished" : "Task cancelled");
            } else if (end.is_aborted()) {
                TLOG_TRACE("taln::protocol", parent, "Task cancelled: {}", end.to_string());
            } else {
                TLOG_ERROR("taln::protocol", parent, "Task panicked: {}", end.panic().message);
                // A panic in one connection's task takes the whole router through the shutdown
                // below, unlike an ordinary handler error.
                running = false;
            }
            break;
        }
        case 2: {
            auto& taken = std::get<2>(r);
            // Either the helper has gone and its channel is closed, or it passed on the empty
            // value of a closed endpoint.
            if (!taken || !*taken) {
                running = false;
                break;
            }
            auto& incoming = *taken;
            // Set before the filter runs, because the branches that turn an attempt away jump to
            // the next pass and must also lead to a new ask.
            ask = true;
            if (filter) {
                switch ((*filter)(*incoming)) {
                case IncomingFilterOutcome::Accept: break;
                case IncomingFilterOutcome::Retry: {
                    if (incoming->remote_address_validated())
                        TLOG_DEBUG("taln::protocol", parent, "filter returned Retry for an already validated connection");
                    auto retried = std::move(*incoming).retry();
                    // A failed retry hands the attempt back inside its error, and it is refused
                    // instead.
                    if (!retried) std::move(retried.error()).refuse();
                    continue;
                }
                case IncomingFilterOutcome::Reject: std::move(*incoming).refuse(); continue;
                case IncomingFilterOutcome::Ignore: std::move(*incoming).ignore(); continue;
                }
            }
            // The remote and ALPN fields start empty and are filled in by serve_connection as the
            // handshake reveals them.
            log::Span span = TSPAN_INFO("taln::protocol", parent, "router.accept", {{"me", me}, {"remote", ""}, {"alpn", ""}});
            // Inside its span: the handshake's and the handler's own events carry its fields too.
            tasks.spawn(async::in_span(ex, span), handle_connection(std::move(*incoming), map, handler_token.child_token(), span));
            break;
        }
        }
    }

    // Attempts that arrive from now on stay with the endpoint and end with its close.
    acceptor.abort();
    // The order matters from here: handlers stop while their connections are still open, then the
    // connection tasks are cancelled, and only then is the endpoint closed.
    co_await stop_handlers(*map, ex);
    handler_token.cancel();
    co_await endpoint.close();
    TLOG_DEBUG("taln::protocol", parent, "Shutting down remaining tasks");
    // Whatever has not ended by cancellation is aborted, and the loop below drains the set so that
    // no task outlives the router's end.
    tasks.abort_all();
    while (auto end = co_await tasks.join_next()) {
        if (end->is_panicked()) TLOG_ERROR("taln::protocol", parent, "Task panicked: {}", end->panic().message);
    }
}

}  // namespace

Router RouterBuilder::spawn() && {
    auto map = std::make_shared<const ProtocolMap>(std::move(protocols_));
    // Done before the loop starts, so the first handshake can already negotiate these protocols.
    endpoint_.set_alpns(map->alpns());
    auto loop = std::make_shared<Router::Loop>();
    const auto ex = endpoint_.state()->executor;
    {
        std::lock_guard lock(loop->m);
        const auto parent = log::Span::current();
        loop->task = async::spawn(async::in_span(ex, parent), accept_loop(endpoint_, map, std::move(filter_),
                                                                          loop->router_token, loop->finished, parent));
    }
    // Copied out first, because the loop pointer is moved from in the call that also takes the
    // token.
    auto token = loop->router_token;
    return Router(endpoint_, std::move(loop), std::move(token));
}

bool Router::loop_finished() const { return loop_->finished.is_cancelled(); }

// Can be called repeatedly: once the loop has ended, the wait returns at once. A handler's stop()
// must not await this, because the loop waits for stop() before it reports its end, and neither
// would finish.
boost::asio::awaitable<void> Router::shutdown() const {
    token_.cancel();
    co_await loop_->finished.cancelled();
}

}  // namespace taln::protocol
