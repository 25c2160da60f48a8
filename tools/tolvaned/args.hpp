// The command line of tolvaned, the headless daemon host: each flag sets one field of the run
// function's options.
//
//   tolvaned [--dir PATH] [--api-port N] [--gateway-port N] [--no-discovery] [--no-nat-traversal]
//            [--watch-stdin] [--secret HEX]
//   tolvaned --help
//
// A flag that takes a value accepts it as the next argument or after "=". SIGTERM and SIGINT always stop
// the headless daemon.
#pragma once

#include "core/daemon/daemon.hpp"
#include "support/expected.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tolvaned {

inline constexpr std::string_view kUsage =
    "usage: tolvaned [--dir PATH] [--api-port N] [--gateway-port N] [--no-discovery] [--no-nat-traversal] "
    "[--watch-stdin] [--secret HEX]";

// What --help prints: the usage, what the program does, and one line per flag.
std::string help_text();

// Whether the arguments ask for the help text: "--help" or "-h" where a flag stands.
bool wants_help(std::span<const std::string_view> args);

// The options of the arguments after the program name, or the reason they do not read.
support::Expected<tolvane::daemon::DaemonOptions, std::string> parse_args(std::span<const std::string_view> args);

// "READY {endpoint id} {api port} {gateway port}".
std::string ready_line(const tolvane::daemon::Ready& ready);

}  // namespace tolvaned
