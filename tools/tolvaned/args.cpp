/*
 * Turns the daemon's command line into its options and formats the text it prints. A caller asks
 * wants_help first, because parse_args has no branch for the help flags and rejects them as
 * unknown. Both walk the arguments left to right and share takes_value, so they agree on which
 * arguments are values. Parsing stops at the first bad argument and returns its message instead of
 * the options.
 */
#include "tools/tolvaned/args.hpp"

#include "core/daemon/secret_key.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace tolvaned {

using support::unexpected;

namespace {

// The whole text must be one decimal number that fits 16 bits: "8080" passes, "65536" overflows,
// and "80x" fails because the scan ends before the x. A sign or leading space fails too, while "0"
// is accepted.
std::optional<std::uint16_t> port_of(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// Expects the bare name, without "=value". A new flag with a value needs an entry here as well as
// a branch in parse_args, or its value would be read as the next flag.
bool takes_value(std::string_view flag) {
    return flag == "--dir" || flag == "--api-port" || flag == "--gateway-port" || flag == "--secret";
}

}  // namespace

std::string help_text() {
    return std::string(kUsage) +
           "\n\n"
           "Runs the Tolvane daemon without the desktop. Prints \"READY <endpoint id> <api port> <gateway port>\"\n"
           "once it serves, and stops on SIGTERM or SIGINT. It waits, silently, until a relay server answers.\n"
           "\n"
           "  --dir PATH          folder of the key file, the peer database and the control token (none: a\n"
           "                      new key for this run only, nothing written)\n"
           "  --api-port N        port of the control API on 127.0.0.1 (0 or none: any free port)\n"
           "  --gateway-port N    port of the gateway on 127.0.0.1 (none: TOLVANE_GATEWAY_PORT, else one\n"
           "                      derived from the endpoint id; a busy port falls back to any free one)\n"
           "  --no-discovery      do not take in peers announced on the local network\n"
           "  --no-nat-traversal  dial peers without QUIC NAT traversal\n"
           "  --watch-stdin       also stop when standard input ends\n"
           "  --secret HEX        the endpoint's secret key (64 hex digits) in place of the key file's\n"
           "  -h, --help          print this text and exit\n";
}

// In "--dir --help" the second word is a folder name, so no help is asked for. "--dir=x --help"
// does ask for it: the joined form matches no name in takes_value, so nothing is skipped.
bool wants_help(std::span<const std::string_view> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view flag = args[i];
        if (flag == "--help" || flag == "-h") return true;
        // The next argument is this flag's value, not a flag.
        if (takes_value(flag)) ++i;
    }
    return false;
}

// A repeated flag overwrites the earlier value, so the last one wins.
support::Expected<tolvane::daemon::DaemonOptions, std::string> parse_args(std::span<const std::string_view> args) {
    tolvane::daemon::DaemonOptions options;
    options.handle_signals = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view flag = args[i];
        std::optional<std::string_view> inline_value;
        // Splits at the first "=" only, so "--dir=a=b" gives the value "a=b".
        if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
            inline_value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
        }
        std::string_view value;
        if (takes_value(flag)) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                // Taken even if it starts with "--", as in wants_help.
                value = args[++i];
            } else {
                return unexpected(fmt::format("missing value for {}", flag));
            }
        } else if (inline_value) {
            // Also reached by an unknown flag written with "=", before the name is checked.
            return unexpected(fmt::format("{} takes no value", flag));
        }

        if (flag == "--dir") {
            // Catches "--dir=" and an empty next argument, which both count as a value above.
            if (value.empty()) return unexpected(std::string("missing value for --dir"));
            options.daemon_dir = std::filesystem::path(std::string(value));
        } else if (flag == "--api-port" || flag == "--gateway-port") {
            const auto port = port_of(value);
            if (!port) return unexpected(fmt::format("invalid port for {}: {}", flag, value));
            (flag == "--api-port" ? options.api_port : options.gateway_port) = *port;
        } else if (flag == "--secret") {
            auto key = tolvane::daemon::parse_hex32(value);
            if (!key) return unexpected(key.error().to_string());
            options.secret_key = *key;
        } else if (flag == "--no-discovery") {
            options.no_discovery = true;
        } else if (flag == "--no-nat-traversal") {
            options.no_nat_traversal = true;
        } else if (flag == "--watch-stdin") {
            options.watch_stdin = true;
        } else {
            return unexpected(fmt::format("unknown option: {}", flag));
        }
    }
    return options;
}

// Has no line break; the caller adds it.
std::string ready_line(const tolvane::daemon::Ready& ready) {
    return fmt::format("READY {} {} {}", ready.endpoint_id, ready.api_port, ready.gateway_port);
}

}  // namespace tolvaned
