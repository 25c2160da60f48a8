/*
 * Turns the records of the network report into text for logs and errors, and maps HTTP status
 * codes to reason phrases. The debug_string methods build on one another: a finished probe prints
 * its report, which prints its relay, its latency through debug_duration and, for address
 * discovery, the observed address. Optional values and outcomes appear in the Some/None and Ok/Err
 * style. ProbeReport tells its kinds apart by variant index alone, and the other accessors rest on
 * that numbering.
 */
#include "taln/net_report/records.hpp"

#include <fmt/format.h>

#include <chrono>

namespace taln::net_report {

std::string_view to_string(Probe probe) {
    switch (probe) {
        case Probe::Https: return "Https";
        case Probe::QadIpv4: return "QadIpv4";
        case Probe::QadIpv6: return "QadIpv6";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new Probe is left out.
    return "";
}

namespace {

// `whole` followed by the fraction `frac` / 10^digits with its trailing zeros dropped, then `unit`.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    // Without this early return a whole value would end in a bare point, as in "1.s". It also
    // means the loop below stops at a nonzero digit.
    if (frac == 0) return fmt::format("{}{}", whole, unit);
    // The zero padding keeps the fraction's place value: 1 and 50'000'000 with 9 digits give
    // "050000000", trimmed to "1.05s". Unpadded it would read "1.5s". frac must be below
    // 10^digits.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}.{}{}", whole, f, unit);
}

std::string optional_bool(const std::optional<bool>& b) {
    if (!b) return "None";
    return *b ? "Some(true)" : "Some(false)";
}

}  // namespace

// Picks the largest unit whose whole part is at least 1, then splits by division and remainder.
// For 12'345 ns that is 12 and 345, giving "12.345µs"; 200'000'000 ns has no remainder and gives
// "200ms".
std::string debug_duration(Duration d) {
    const auto ns_signed = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Durations here are never negative; a negative one is shown as its magnitude with a sign.
    const bool negative = ns_signed < 0;
    // Adding 1 before negating avoids signed overflow for the smallest 64-bit value, which has no
    // positive counterpart; the 1 is put back in unsigned arithmetic. For -5 this is 4 + 1 = 5.
    const std::uint64_t ns = negative ? static_cast<std::uint64_t>(-(ns_signed + 1)) + 1
                                      : static_cast<std::uint64_t>(ns_signed);
    std::string out;
    if (ns >= 1'000'000'000) {
        out = decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    } else if (ns >= 1'000'000) {
        out = decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    } else if (ns >= 1'000) {
        out = decimal(ns / 1'000, ns % 1'000, 3, "µs");
    } else {
        out = fmt::format("{}ns", ns);
    }
    return negative ? "-" + out : out;
}

// The doubled braces are fmt's escape for literal ones.
std::string QadProbeReport::debug_string() const {
    return fmt::format("QadProbeReport {{ relay: {}, latency: {}, addr: {} }}", relay.debug_string(),
                       debug_duration(latency), addr.to_string());
}

std::string HttpsProbeReport::debug_string() const {
    return fmt::format("HttpsProbeReport {{ relay: {}, latency: {} }}", relay.debug_string(),
                       debug_duration(latency));
}

// Both address-discovery alternatives have the same type, so the index set by the factory
// functions is the only record of the family. Reordering the variant means changing this switch,
// qad() and https() as well.
Probe ProbeReport::probe() const {
    switch (v_.index()) {
        case 0: return Probe::QadIpv4;
        case 1: return Probe::QadIpv6;
        default: return Probe::Https;
    }
}

// Looks up by index because std::get_if by type does not compile when a type occurs twice in the
// variant.
const QadProbeReport* ProbeReport::qad() const {
    if (auto* r = std::get_if<0>(&v_)) return r;
    return std::get_if<1>(&v_);
}

std::string ProbeReport::debug_string() const {
    if (const auto* h = https()) return fmt::format("Https({})", h->debug_string());
    // With https() null the index is 0 or 1, so qad() is not null here.
    return fmt::format("{}({})", to_string(probe()), qad()->debug_string());
}

std::string ProbeFinished::debug_string() const {
    if (const auto* r = as_regular()) {
        if (r->outcome) return fmt::format("Regular(Ok({}))", r->outcome->debug_string());
        return fmt::format("Regular(Err({}))", r->outcome.error().debug_alt_string());
    }
    // The variant has just two alternatives, so a message that is not Regular holds a
    // CaptivePortal. A check that failed or timed out prints as "CaptivePortal(None)".
    return fmt::format("CaptivePortal({})", optional_bool(as_captive_portal()->found));
}

std::string IfStateDetails::debug_string() const {
    return fmt::format("IfStateDetails {{ have_v4: {}, have_v6: {} }}", have_v4, have_v6);
}

// The views refer to string literals, so callers may keep them for as long as they like. A code
// not listed here, such as 425 or 599, gives an empty view, which status_text and
// invalid_response_error both take as "no phrase".
std::string_view canonical_reason(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string status_text(std::uint16_t status) {
    auto reason = canonical_reason(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// The default for where is evaluated at the call site, so the error points at the caller and not
// at this helper. The phrase appears twice in the message, once in the status text and once in
// debug form; 599 gives "599 <unknown status code>: None".
support::Error invalid_response_error(std::uint16_t status, std::source_location where) {
    auto reason = canonical_reason(status);
    std::string reason_debug = reason.empty() ? std::string("None") : fmt::format("Some(\"{}\")", reason);
    return support::Error::with_message(
        MeasureHttpsLatencyError::InvalidResponse,
        fmt::format("Error response from server {}: {}", status_text(status), reason_debug), std::nullopt, where);
}

}  // namespace taln::net_report
