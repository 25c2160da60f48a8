// The run function over the real peer connection engine.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/daemon.hpp"
#include "core/engine/engine.hpp"
#include "core/gateway/gateway.hpp"

namespace tolvane::daemon {

namespace asio = boost::asio;

namespace {

// Takes the shared pointer by value, so the coroutine frame keeps the engine alive until the close
// has finished, even if the caller drops its `StartedEngine` meanwhile.
asio::awaitable<void> close_engine_endpoint(std::shared_ptr<engine::Engine> engine) {
    co_await engine->endpoint().close();
}

// `secret_key` is a reference that must stay valid until this coroutine completes, since nothing
// is read before the first await.
asio::awaitable<support::Expected<StartedEngine, support::Error>> start_engine(
    store::Store store, const std::optional<std::array<std::uint8_t, 32>>& secret_key, bool nat_traversal) {
    auto starting = engine::Engine::start(std::move(store), secret_key, nat_traversal);
    auto started = co_await std::move(starting);
    if (!started) co_return support::unexpected(std::move(started).error());
    std::shared_ptr<engine::Engine> engine = *started;
    StartedEngine out;
    out.engine = engine;
    out.endpoint = engine->endpoint();
    // The engine's own client, not a second one.
    out.http = engine->http();
    out.exchange = engine->exchange_answerer();
    // Both closures share ownership of the engine, so it outlives `out.engine` for as long as
    // either is kept.
    out.gateway_router = [engine, http = out.http](support::http::Router extra) {
        return gateway::router_with_local_routes(engine, http, std::move(extra));
    };
    // A plain lambda, not a coroutine: a coroutine lambda would reach `engine` through the
    // closure, which may be gone when it resumes.
    out.close_endpoint = [engine]() { return close_engine_endpoint(engine); };
    co_return out;
}

}  // namespace

EngineStarter engine_starter() { return start_engine; }

asio::awaitable<support::Expected<void, support::Error>> run_with_gateway_routes(DaemonOptions options,
                                                                                 std::optional<ReadySender> ready,
                                                                                 support::http::Router gateway_routes) {
    RunHooks hooks;
    // The other hooks keep their defaults: the system clock and descriptor 0.
    hooks.start_engine = engine_starter();
    auto run = run_daemon(std::move(options), std::move(ready), std::move(gateway_routes), std::move(hooks));
    co_return co_await std::move(run);
}

}  // namespace tolvane::daemon
