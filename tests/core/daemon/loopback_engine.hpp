// The daemon's engine over an endpoint bound on 127.0.0.1, without relays or port mapping: real daemons
// on loopback for tests, with nothing leaving the machine.
#pragma once

#include "core/daemon/daemon.hpp"
#include "core/engine/engine.hpp"
#include "core/gateway/gateway.hpp"
#include "core/shared/framing.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace daemon_test {

namespace asio = boost::asio;
namespace daemon = tolvane::daemon;
namespace http = support::http;

// The daemon's starter over an endpoint on 127.0.0.1 without relays or port mapping; the store is kept.
inline daemon::EngineStarter loopback_engine(
    std::shared_ptr<std::optional<tolvane::store::Store>> kept = std::make_shared<std::optional<tolvane::store::Store>>(),
    std::shared_ptr<std::shared_ptr<tolvane::engine::Engine>> made =
        std::make_shared<std::shared_ptr<tolvane::engine::Engine>>()) {
    // Both pointers are captured by value, so a caller that passes its own can still reach the
    // store and the engine after the starter has been moved into the daemon's hooks. The results
    // are written through them when the starter runs, and a later start overwrites them.
    return [kept, made](tolvane::store::Store store, const std::optional<std::array<std::uint8_t, 32>>& key,
                        bool nat) -> asio::awaitable<support::Expected<daemon::StartedEngine, support::Error>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> alpns;
        alpns.emplace_back(tolvane::shared::kPeerAlpn);
        // Port 0 lets the system pick a free port, so several daemons can run side by side on one
        // machine. The loopback address is what keeps the endpoint off the network.
        auto builder = taln::endpoint::Builder::empty()
                           .preset(taln::endpoint::Minimal{})
                           .alpns(std::move(alpns))
                           .transport_config(*tolvane::engine::transport_config())
                           .port_mapping(false)
                           .bind_addr(*taln_base::SocketAddr::parse("127.0.0.1:0"));
        // Binding the daemon's own key gives the endpoint an identity that lasts across restarts;
        // the kill test compares exactly this id.
        if (key) builder = std::move(builder).secret_key(taln_base::SecretKey::from_bytes(*key));
        auto binding = std::move(builder).bind(ex);
        auto bound = co_await std::move(binding);
        if (!bound) co_return support::unexpected(std::move(bound).error());
        *kept = store;
        auto engine = tolvane::engine::Engine::create(ex, *bound, store, nat);
        *made = engine;
        daemon::StartedEngine out;
        out.engine = engine;
        out.endpoint = *bound;
        out.http = engine->http();
        out.exchange = engine->exchange_answerer();
        // The closure holds a share of the engine, so the engine lives at least as long as the
        // router factory does.
        out.gateway_router = [engine](http::Router extra) {
            return tolvane::gateway::router_with_local_routes(engine, engine->http(), std::move(extra));
        };
        // The closure keeps its own copy of the endpoint, so closing does not depend on `out` or
        // on the local `bound` still being there.
        out.close_endpoint = [endpoint = *bound]() { return endpoint.close(); };
        co_return out;
    };
}

}  // namespace daemon_test
