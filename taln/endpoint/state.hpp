// What a bound endpoint holds, shared by its handles and the connections made through it. Internal to
// the endpoint module and the protocol router.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/asio/endpoint.hpp"
#include "quic/asio/runtime.hpp"
#include "support/async/channel.hpp"
#include "support/async/task.hpp"
#include "support/async/watch.hpp"
#include "support/log/log.hpp"
#include "taln/address_lookup/address_lookup.hpp"
#include "taln/endpoint/endpoint.hpp"
#include "taln/endpoint/hooks.hpp"
#include "taln/socket/actor.hpp"
#include "taln/socket/bind.hpp"
#include "taln/socket/mapped_addrs.hpp"
#include "taln/socket/remote_map/remote_map.hpp"
#include "taln/socket/socket.hpp"
#include "taln/socket/static_config.hpp"

namespace taln_dns {
class DnsResolver;
}

namespace taln::endpoint::detail {

struct EndpointState {
    boost::asio::any_io_executor executor;
    support::async::Clock clock;
    SecretKey secret_key;
    EndpointId id;
    support::log::Span span;
    std::shared_ptr<taln_dns::DnsResolver> dns_resolver;
    address_lookup::AddressLookupServices address_lookup;
    // The bound socket: its transports, the QUIC endpoint over them, its actor and the remote map. It
    // holds the endpoint's QUIC configurations (`inner->static_config()`) and hooks (`socket()->hooks`).
    std::shared_ptr<socket::EndpointInner> inner;
    // Shortcuts into `inner`.
    std::shared_ptr<quic::asio::Endpoint> quic;
    socket::MappedAddrs mapped_addrs;
    std::optional<support::async::Sender<socket::ActorMessage>> actor_sender;
    std::shared_ptr<support::async::WatchSender<EndpointAddr>> addr_tx;
    // Follows the home relay into addr_tx.
    std::optional<support::async::TaskHandle<void>> addr_task;

    explicit EndpointState(SecretKey key) : secret_key(std::move(key)), id(secret_key.public_key()) {}
    EndpointState(const EndpointState&) = delete;
    // Not closed: the socket logs the ERROR line and tears everything down without waiting.
    ~EndpointState();

    bool is_closed() const { return !inner || inner->socket()->is_closed(); }
    const socket::StaticConfig& static_config() const { return *inner->static_config(); }
    const EndpointHooksList& hooks() const { return inner->socket()->hooks; }
    boost::asio::awaitable<void> close();
    // Registers an established connection with its remote's state: the connection's path watch, or
    // ConnectingError::InternalConsistencyError when the remote's state is gone.
    boost::asio::awaitable<
        support::Expected<std::shared_ptr<socket::remote_map::PathStateReceiver>, support::Error>>
    register_connection(const EndpointId& remote, const quic::asio::Connection& connection);
};

}  // namespace taln::endpoint::detail
