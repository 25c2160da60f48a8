#include "tools/tolvaned/args.hpp"

#include "core/daemon/secret_key.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace tolvaned {

using support::unexpected;

namespace {

std::optional<std::uint16_t> port_of(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

}  // namespace

support::Expected<tolvane::daemon::DaemonOptions, std::string> parse_args(std::span<const std::string_view> args) {
    tolvane::daemon::DaemonOptions options;
    options.handle_signals = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view flag = args[i];
        std::optional<std::string_view> inline_value;
        if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
            inline_value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
        }
        const bool takes_value = flag == "--dir" || flag == "--api-port" || flag == "--gateway-port" || flag == "--secret";
        std::string_view value;
        if (takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return unexpected(fmt::format("missing value for {}", flag));
            }
        } else if (inline_value) {
            return unexpected(fmt::format("{} takes no value", flag));
        }

        if (flag == "--dir") {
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

std::string ready_line(const tolvane::daemon::Ready& ready) {
    return fmt::format("READY {} {} {}", ready.endpoint_id, ready.api_port, ready.gateway_port);
}

}  // namespace tolvaned
