// Naming a workspace folder for display, this device's endpoint id as the running daemon reported it,
// and the addresses under which the daemon's loopback gateway serves a workspace. The readers take the
// daemon slot's lock for one copy; nothing here writes anything. Any thread.
#pragma once

#include "desktop_kit/kit.hpp"
#include "support/expected.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::tray {

// "{name} · {hash}": the folder's last component when it is a normal name (else the whole path text),
// invalid UTF-8 replaced, then the first 8 digits of its workspace hash.
std::string display_label(std::string_view folder);

// The running daemon's endpoint id; empty while no daemon runs.
std::string current_endpoint_id(desktop_kit::Kit& kit);
// The same, failing with "daemon is not ready" while no daemon runs.
support::Expected<std::string, std::string> local_endpoint_id(desktop_kit::Kit& kit);
// "http://127.0.0.1:{gateway port}", failing with "local gateway is not ready" while no daemon runs.
support::Expected<std::string, std::string> gateway_base_url(desktop_kit::Kit& kit);

// base (trailing slashes removed) + "/" + endpoint (ASCII lower-cased) + "/" + workhash + "/" + path
// (leading and trailing slashes removed; "/" alone when nothing is left), then "?" query and "#" fragment
// when present, even when empty.
std::string gateway_workspace_url(std::string_view base, std::string_view endpoint, std::string_view workhash,
                                  std::string_view path, std::optional<std::string_view> query,
                                  std::optional<std::string_view> fragment);

}  // namespace tolvane::tray
