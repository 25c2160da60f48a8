// The vocabulary of the network report: probe kinds, the results of single probes, the messages of the
// report generator, the local interface state, and the errors of the probes.
//
//     ProbeReport r = ProbeReport::qad_ipv4(QadProbeReport{url, 12ms, addr});
//     if (r.probe() == Probe::QadIpv4) use(*r.qad());
//     support::Error e(ProbesError::ProbeFailure, support::Error(ProbeError::Https, invalid_response_error(404)));
//     fmt::format("{:#}", e);   // "Probe failed: Failed to run HTTPS probe: Error response from server ..."
//
// Errors are `support::Error` values of the catalogues below. Sources, by variant (none where not listed):
//   ProbesError::ProbeFailure                ProbeError
//   ProbeError::Https                        MeasureHttpsLatencyError
//   MeasureHttpsLatencyError::InvalidUrl     the URL parser's error
//   MeasureHttpsLatencyError::CreateHttpClient, HttpRequest   the HTTP client's error
//   CaptivePortalError::CreateHttpClient, HttpRequest         the HTTP client's error
// `MeasureHttpsLatencyError::InvalidResponse` carries the status in its message (`invalid_response_error`).
#pragma once

#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/relay_url.hpp"

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace taln::net_report {

using support::async::Duration;

// The kind of a probe; the order of the variants is the order of probe plans.
enum class Probe { Https, QadIpv4, QadIpv6 };

// "Https", "QadIpv4", "QadIpv6".
std::string_view to_string(Probe probe);

// A duration as "200ms", "1.5s", "12.345µs", "0ns" (for debug forms and log fields).
std::string debug_duration(Duration d);

// The result of one QUIC address-discovery probe.
struct QadProbeReport {
    taln_base::RelayUrl relay;
    // Round-trip time of the connection when the report was made; zero without an estimate.
    Duration latency{};
    // The observed address, canonical (an IPv4-mapped IPv6 address is given as IPv4).
    taln_base::SocketAddr addr;

    friend bool operator==(const QadProbeReport&, const QadProbeReport&) = default;
    std::string debug_string() const;
};

// The result of one HTTPS latency probe.
struct HttpsProbeReport {
    taln_base::RelayUrl relay;
    // From just before the request was made to the arrival of the answer's head.
    Duration latency{};

    friend bool operator==(const HttpsProbeReport&, const HttpsProbeReport&) = default;
    std::string debug_string() const;
};

// The result of one successful probe.
class ProbeReport {
public:
    static ProbeReport qad_ipv4(QadProbeReport r) { return ProbeReport(std::in_place_index<0>, std::move(r)); }
    static ProbeReport qad_ipv6(QadProbeReport r) { return ProbeReport(std::in_place_index<1>, std::move(r)); }
    static ProbeReport https(HttpsProbeReport r) { return ProbeReport(std::in_place_index<2>, std::move(r)); }

    Probe probe() const;
    // The QAD report of a QadIpv4 or QadIpv6 report, else null.
    const QadProbeReport* qad() const;
    // The HTTPS report of an Https report, else null.
    const HttpsProbeReport* https() const { return std::get_if<2>(&v_); }

    friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
    // "QadIpv4(QadProbeReport { relay: ..., latency: 12ms, addr: 1.2.3.4:5 })".
    std::string debug_string() const;

private:
    template <std::size_t I, class R>
    ProbeReport(std::in_place_index_t<I> i, R r) : v_(i, std::move(r)) {}

    std::variant<QadProbeReport, QadProbeReport, HttpsProbeReport> v_;
};

// One message of the report generator to the client.
struct ProbeFinished {
    // The outcome of one planned probe: its report or a ProbesError.
    struct Regular {
        support::Expected<ProbeReport, support::Error> outcome;
    };
    // The outcome of the captive-portal check: found, not found, or absent (failed or timed out).
    struct CaptivePortal {
        std::optional<bool> found;
    };

    std::variant<Regular, CaptivePortal> v;

    static ProbeFinished regular(support::Expected<ProbeReport, support::Error> outcome) {
        return ProbeFinished{Regular{std::move(outcome)}};
    }
    static ProbeFinished captive_portal(std::optional<bool> found) { return ProbeFinished{CaptivePortal{found}}; }

    const Regular* as_regular() const { return std::get_if<Regular>(&v); }
    const CaptivePortal* as_captive_portal() const { return std::get_if<CaptivePortal>(&v); }

    std::string debug_string() const;
};

// Whether the local interfaces have IPv4 and IPv6 connectivity.
struct IfStateDetails {
    bool have_v4 = false;
    bool have_v6 = false;

    friend bool operator==(const IfStateDetails&, const IfStateDetails&) = default;
    // "IfStateDetails { have_v4: true, have_v6: false }".
    std::string debug_string() const;
};

// The failure of one planned probe, as the report generator reports it.
enum class ProbesError { ProbeFailure, Timeout };
// The failure of running a probe.
enum class ProbeError { Https };
// The failure of one HTTPS latency measurement.
enum class MeasureHttpsLatencyError { InvalidUrl, CreateHttpClient, HttpRequest, InvalidResponse };
// The failure of one captive-portal check.
enum class CaptivePortalError { CreateHttpClient, HttpRequest };

// The standard reason phrase of an HTTP status code; empty for a code without one.
std::string_view canonical_reason(std::uint16_t status);
// "404 Not Found"; "599 <unknown status code>" for a code without a reason phrase.
std::string status_text(std::uint16_t status);

// MeasureHttpsLatencyError::InvalidResponse for `status`: "Error response from server 404 Not Found:
// Some(\"Not Found\")" ("None" in place of the quoted phrase for a code without one).
support::Error invalid_response_error(std::uint16_t status,
                                      std::source_location where = std::source_location::current());

}  // namespace taln::net_report

template <>
struct support::ErrorCatalog<taln::net_report::ProbesError> {
    static constexpr std::string_view type_name = "ProbesError";
    static constexpr ErrorVariant variants[] = {
        {"ProbeFailure", "Probe failed"},
        {"Timeout", "Probe timed out"},
    };
};

template <>
struct support::ErrorCatalog<taln::net_report::ProbeError> {
    static constexpr std::string_view type_name = "ProbeError";
    static constexpr ErrorVariant variants[] = {{"Https", "Failed to run HTTPS probe"}};
};

template <>
struct support::ErrorCatalog<taln::net_report::MeasureHttpsLatencyError> {
    static constexpr std::string_view type_name = "MeasureHttpsLatencyError";
    static constexpr ErrorVariant variants[] = {
        {"InvalidUrl", ""},
        {"CreateHttpClient", "Creating HTTP client failed"},
        {"HttpRequest", "HTTP request failed"},
        {"InvalidResponse", "Error response from server"},
    };
};

template <>
struct support::ErrorCatalog<taln::net_report::CaptivePortalError> {
    static constexpr std::string_view type_name = "CaptivePortalError";
    static constexpr ErrorVariant variants[] = {
        {"CreateHttpClient", "Creating HTTP client failed"},
        {"HttpRequest", "HTTP request failed"},
    };
};
