// QUIC address discovery against a relay: find the relay's address for one family, connect to its
// address-discovery service, wait for the first address it reports for us, and keep the connection with
// an observer that publishes the later reports.
//
//     auto r = co_await run_probe_v4(relay_config, qad_client, dns, token.child_token());
//     if (r) { use(r->report); keep(std::move(r->conn)); }     // QadProbeReport + QadConn
//     else log("{:#}", r.error());                              // QadProbeError
//
// The probe has no time limit of its own: its caller bounds it and drops it. Observed addresses are put
// in canonical form (an IPv4-mapped IPv6 address becomes the IPv4 address). Events use the targets
// `taln::net_report` and `taln::net_report::reportgen`.
#pragma once

#include "quic/asio/connection.hpp"
#include "support/async/cancel.hpp"
#include "support/async/task.hpp"
#include "support/async/watch.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/records.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/relay_url.hpp"
#include "taln_dns/resolver.hpp"
#include "taln_relay/quic_client.hpp"
#include "taln_relay/relay_map.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace taln::net_report {

// The address-discovery port a relay's port 0 stands for.
inline constexpr std::uint16_t DEFAULT_QAD_PORT = taln_relay::kDefaultRelayQuicPort;

// The kept result of a successful probe: the connection and the latest later report it observed.
struct QadConn {
    quic::asio::Connection conn;
    // Empty until the relay reports an address after the first one.
    support::async::WatchReceiver<std::optional<QadProbeReport>> observer;
    // The observer task; dropping the QadConn aborts it.
    support::async::TaskHandle<void> observer_task;
};

struct QadProbeResult {
    QadProbeReport report;
    QadConn conn;
};

enum class QadProbeError { GetRelayAddr, MissingHost, Quic, ReceiverDropped };
enum class GetRelayAddrError { InvalidHostname, NoAddrFound, DnsLookup, MissingPort };

// The canonical form of an observed address.
taln_base::SocketAddr canonical_addr(const taln_base::SocketAddr& addr);

// The TLS server name of a relay: its domain as written, an IPv4 address in dotted form, an IPv6 address
// without brackets; nothing without a host (one trailing dot of a domain is dropped).
std::optional<std::string> relay_tls_server_name(const taln_base::RelayUrl& url);

// The relay's address-discovery socket address for one family. Errors: GetRelayAddrError.
boost::asio::awaitable<support::Expected<taln_base::SocketAddr, support::Error>> resolve_relay_addr_ipv4(
    taln_dns::DnsResolver dns, std::shared_ptr<const taln_relay::RelayConfig> relay);
boost::asio::awaitable<support::Expected<taln_base::SocketAddr, support::Error>> resolve_relay_addr_ipv6(
    taln_dns::DnsResolver dns, std::shared_ptr<const taln_relay::RelayConfig> relay);

// One probe. `token` bounds the observer task; the probe's events carry `span` (its task's span).
// Errors: QadProbeError.
boost::asio::awaitable<support::Expected<QadProbeResult, support::Error>> run_probe_v4(
    std::shared_ptr<const taln_relay::RelayConfig> relay, taln_relay::quic::QuicClient client,
    taln_dns::DnsResolver dns, support::async::CancellationToken token, support::log::Span span = {});
boost::asio::awaitable<support::Expected<QadProbeResult, support::Error>> run_probe_v6(
    std::shared_ptr<const taln_relay::RelayConfig> relay, taln_relay::quic::QuicClient client,
    taln_dns::DnsResolver dns, support::async::CancellationToken token, support::log::Span span = {});

}  // namespace taln::net_report

template <>
struct support::ErrorCatalog<taln::net_report::QadProbeError> {
    static constexpr std::string_view type_name = "QadProbeError";
    static constexpr ErrorVariant variants[] = {
        {"GetRelayAddr", "Failed to resolve relay address"},
        {"MissingHost", "Missing host in relay URL"},
        {"Quic", "QUIC connection failed"},
        {"ReceiverDropped", "Receiver dropped"},
    };
};

template <>
struct support::ErrorCatalog<taln::net_report::GetRelayAddrError> {
    static constexpr std::string_view type_name = "GetRelayAddrError";
    static constexpr ErrorVariant variants[] = {
        {"InvalidHostname", "No valid hostname in the relay URL"},
        {"NoAddrFound", "No suitable relay address found"},
        {"DnsLookup", "DNS lookup failed"},
        {"MissingPort", "No port available for this protocol"},
    };
};
