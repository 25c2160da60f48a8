// The socket's counters (the `socket` group of the endpoint's metrics): unsigned 64-bit values that only
// grow, added to atomically from any task without a lock. Shared by reference count between the socket,
// its transports, the relay transport and the remote-state actors.
#pragma once

#include "support/counter.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

namespace taln::socket::metrics {

using Counter = support::Counter;

// A new counter needs a field here and a line in for_each; with the field alone it still counts,
// but for_each does not report it. The values are read one after another without a common lock, so
// a snapshot taken while tasks are adding can mix older and newer counts.
struct Metrics {
    Counter update_direct_addrs;
    Counter send_ipv4;
    Counter send_ipv6;
    Counter send_relay;
    Counter send_relay_queue_full;
    // The recv_data counters add up bytes, not datagrams, split by the kind of transport the data
    // came from.
    Counter recv_data_relay;
    Counter recv_data_custom;
    Counter recv_data_ipv4;
    Counter recv_data_ipv6;
    // Counts datagrams after splitting a coalesced buffer: one slot of 3000 bytes with a stride of
    // 1200 adds 3.
    Counter recv_datagrams;
    // Goes up by one for a slot that holds several datagrams, however many there are: the same
    // 3000-byte slot adds 1 here.
    Counter recv_gro_datagrams;
    Counter relay_home_change;
    Counter relay_conns_success;
    Counter relay_conns_failed;
    Counter relay_conns_closed;
    Counter relay_conns_ratelimited;
    Counter holepunch_attempts;
    Counter paths_direct;
    Counter paths_relay;
    Counter paths_custom;
    Counter num_conns_direct;
    Counter num_conns_opened;
    Counter num_conns_closed;
    Counter transport_ip_paths_added;
    Counter transport_ip_paths_removed;
    Counter transport_relay_paths_added;
    Counter transport_relay_paths_removed;
    Counter transport_custom_paths_added;
    Counter transport_custom_paths_removed;
    Counter actor_tick_main;
    Counter actor_tick_msg;
    Counter actor_tick_re_stun;
    Counter actor_tick_portmap_changed;
    Counter actor_tick_direct_addr_heartbeat;
    Counter actor_link_change;
    Counter actor_tick_other;

    // Every counter with its name, in declaration order.
    template <class F>
    void for_each(F&& f) const {
// The field's own name becomes the reported string, so renaming a field also renames the counter
// for whoever reads it through for_each.
#define TALN_SOCKET_COUNTER(name) f(std::string_view(#name), name.get());
        // The compiler does not check this list against the fields above: a field left out goes
        // unnoticed, so keep both in the same order to make them easy to compare.
        TALN_SOCKET_COUNTER(update_direct_addrs)
        TALN_SOCKET_COUNTER(send_ipv4)
        TALN_SOCKET_COUNTER(send_ipv6)
        TALN_SOCKET_COUNTER(send_relay)
        TALN_SOCKET_COUNTER(send_relay_queue_full)
        TALN_SOCKET_COUNTER(recv_data_relay)
        TALN_SOCKET_COUNTER(recv_data_custom)
        TALN_SOCKET_COUNTER(recv_data_ipv4)
        TALN_SOCKET_COUNTER(recv_data_ipv6)
        TALN_SOCKET_COUNTER(recv_datagrams)
        TALN_SOCKET_COUNTER(recv_gro_datagrams)
        TALN_SOCKET_COUNTER(relay_home_change)
        TALN_SOCKET_COUNTER(relay_conns_success)
        TALN_SOCKET_COUNTER(relay_conns_failed)
        TALN_SOCKET_COUNTER(relay_conns_closed)
        TALN_SOCKET_COUNTER(relay_conns_ratelimited)
        TALN_SOCKET_COUNTER(holepunch_attempts)
        TALN_SOCKET_COUNTER(paths_direct)
        TALN_SOCKET_COUNTER(paths_relay)
        TALN_SOCKET_COUNTER(paths_custom)
        TALN_SOCKET_COUNTER(num_conns_direct)
        TALN_SOCKET_COUNTER(num_conns_opened)
        TALN_SOCKET_COUNTER(num_conns_closed)
        TALN_SOCKET_COUNTER(transport_ip_paths_added)
        TALN_SOCKET_COUNTER(transport_ip_paths_removed)
        TALN_SOCKET_COUNTER(transport_relay_paths_added)
        TALN_SOCKET_COUNTER(transport_relay_paths_removed)
        TALN_SOCKET_COUNTER(transport_custom_paths_added)
        TALN_SOCKET_COUNTER(transport_custom_paths_removed)
        TALN_SOCKET_COUNTER(actor_tick_main)
        TALN_SOCKET_COUNTER(actor_tick_msg)
        TALN_SOCKET_COUNTER(actor_tick_re_stun)
        TALN_SOCKET_COUNTER(actor_tick_portmap_changed)
        TALN_SOCKET_COUNTER(actor_tick_direct_addr_heartbeat)
        TALN_SOCKET_COUNTER(actor_link_change)
        TALN_SOCKET_COUNTER(actor_tick_other)
#undef TALN_SOCKET_COUNTER
    }
};

}  // namespace taln::socket::metrics
