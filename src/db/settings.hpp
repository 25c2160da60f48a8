// The desktop's preferences: texts stored under names in the "settings" table.
//
// A flag is on exactly when its whole text is "true" or "1"; a port is an unsigned 16-bit decimal
// number with an optional leading "+". Absent names, and texts that are not a port, take the defaults.
#pragma once

#include "src/db/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::db {

namespace setting {
inline constexpr std::string_view autostart = "autostart";
inline constexpr std::string_view auto_restart = "autoRestart";
inline constexpr std::string_view base_port = "basePort";
inline constexpr std::string_view open_browser = "openBrowser";
// Presence-only markers, written as "true".
inline constexpr std::string_view onboarding_v1 = "onboardingV1";
inline constexpr std::string_view autostart_default_v1 = "autostartDefaultV1";
}  // namespace setting

inline constexpr std::string_view default_service_command = "npm run daemon";
inline constexpr std::uint16_t default_base_port = 42000;

struct DesktopSettings {
    std::string default_command{default_service_command};  // never stored
    bool autostart = true;
    bool auto_restart = true;
    std::uint16_t base_port = default_base_port;
    bool open_browser = false;

    bool operator==(const DesktopSettings&) const = default;
};

bool read_flag(std::string_view text);
// None for a text that is not a port.
std::optional<std::uint16_t> read_port(std::string_view text);

// True when the name is stored, whatever its value (the empty text included).
Result<bool> has_setting(Database& db, std::string_view name);
Result<std::optional<std::string>> read_setting(Database& db, std::string_view name);
Result<void> write_setting(Database& db, std::string_view name, std::string_view value);

// Four reads, one transaction each, in the order autostart, autoRestart, basePort, openBrowser.
Result<DesktopSettings> read_settings(Database& db);
// Stores the four stored fields in one write transaction ("true"/"false", the port in decimal).
Result<void> write_settings(Database& db, const DesktopSettings& settings);

}  // namespace tolvane::db
