// "runtime.json" in the desktop data directory: the running desktop described to local tools — where
// the built-in API listens and the control token it demands, where the daemon's control API and gateway
// listen and under which endpoint id, the process id, the data directory, three settings, and when the
// file was written. It holds the control token, so it is only ever readable by its owner.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/app_state/app_state.hpp"
#include "src/db/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::runtime_file {

inline constexpr std::string_view file_name = "runtime.json";
// Written first, beside the file, then renamed over it.
inline constexpr std::string_view temp_file_name = "runtime.json.tmp";
inline constexpr std::string_view log_category = "runtime";

// {"apiUrl", "endpointId", "gatewayUrl"} with the URLs "http://127.0.0.1:{port}".
nlohmann::json daemon_summary(const app_state::DaemonReady& ready);

// The file's object: "builtinToken" and "builtinUrl" (null without `builtin`), "daemon" (null without
// `daemon`), "dataDir", "pid", "settings" ("autostart", "basePort", "defaultCommand") and "updatedAt".
nlohmann::json runtime_description(const std::optional<app_state::BuiltinInfo>& builtin,
                                   const std::optional<app_state::DaemonReady>& daemon,
                                   const db::DesktopSettings& settings, std::string_view data_dir,
                                   std::int64_t pid, std::uint64_t updated_at);

// Pretty-printed with two spaces, keys in ascending byte order at every level, no final line feed.
std::string serialize(const nlohmann::json& description);

// Rewrites runtime.json from `AppState` (taking the builtin, daemon and database locks one at a time)
// through the temporary file, which is opened without following links and made owner-only before
// anything is written, then renamed into place. Unreadable settings give the defaults. Failures go to
// the host log under "runtime" and leave the previous file as it was; nothing is reported to the
// caller. Concurrent calls are serialised.
void write_runtime_file(desktop_kit::Kit& kit);

}  // namespace tolvane::runtime_file
