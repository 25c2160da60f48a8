// Launch at login: an XDG autostart entry ("{name}.desktop" in $XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) that starts the application with "--background" when the user logs in, and
// `set_launch_at_login`, which switches it and records the new state in the setting "autostart".
#pragma once

#include "desktop_kit/kit.hpp"
#include "support/expected.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::autostart {

// The argument a start at login passes; the application ignores it.
inline constexpr std::string_view background_argument = "--background";
// The callers of `set_launch_at_login` log its errors under this category.
inline constexpr std::string_view log_category = "autostart";

template <class T>
using Result = support::Expected<T, std::string>;

// The launch-at-login facility, registered with the kit by the builder. Operations block briefly on
// the file system; any thread.
class LaunchAtLogin {
public:
    // `name`: the product name, the entry's Name and its file name; `program`: the absolute path of the
    // executable; `arguments` follow it.
    LaunchAtLogin(std::string name, std::string program, std::vector<std::string> arguments);
    // This process's executable, resolved, with "--background".
    static LaunchAtLogin for_this_program(std::string name);

    // Writes the entry, creating the autostart folder when missing and replacing an existing entry.
    Result<void> enable() const;
    // Deletes the entry; success when there is none.
    Result<void> disable() const;
    // Whether the entry exists.
    Result<bool> is_enabled() const;

    // "{config home}/autostart/{name}.desktop"; fails when neither XDG_CONFIG_HOME nor HOME is an
    // absolute path.
    Result<std::filesystem::path> entry_path() const;
    // The entry's text; fails when the name or a program argument cannot be written into it safely.
    Result<std::string> entry_text() const;

private:
    std::string name_;
    std::string program_;
    std::vector<std::string> arguments_;
};

// One argument of a desktop entry's Exec key, quoted and escaped as the Desktop Entry format requires
// (reserved characters inside double quotes, backslashes doubled for the string value, "%" as "%%").
std::string exec_argument(std::string_view argument);

// Switches launch at login through the registered `LaunchAtLogin` and, on success, writes "autostart"
// as "true" or "false" (a failed write is ignored). Errors: "failed to enable launch at login: {}",
// "failed to disable launch at login: {}"; the setting is then left alone. Does not log. A missing
// `LaunchAtLogin` or `AppState` is a programming error (std::logic_error).
Result<void> set_launch_at_login(desktop_kit::Kit& kit, bool enabled);

}  // namespace tolvane::autostart
