#pragma once

// The log targets of the relay transport's files; the actor and its per-relay tasks share one.
namespace taln::relay_transport {

inline constexpr char kRelayTransportTarget[] = "taln::socket::transports::relay";
inline constexpr char kRelayActorTarget[] = "taln::socket::transports::relay::actor";

}  // namespace taln::relay_transport
