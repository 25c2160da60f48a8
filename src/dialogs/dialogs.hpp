// Blocking dialogs outside the web pages: native message boxes and the system's folder chooser. Each
// call blocks its thread until the user answers, so they are asked only from worker threads (tray
// actions, account threads, the blocking pool), never from the main thread, whose loop shows them. The
// asking thread holds no lock of `AppState` while it waits.
#pragma once

#include "desktop_kit/kit.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::dialogs {

inline constexpr std::string_view delete_workspace_title = "Delete Workspace";
inline constexpr std::string_view sign_out_failed_title = "Could not sign out";

// Shows a message box and waits: 1 for OK or Yes, 0 for No. A box that cannot be shown or closes without
// a choice answers 0 (the failure goes to the kit's log).
int message_box(desktop_kit::Kit& kit, const desktop_kit::MessageBoxSpec& spec);

// "Remove workspace \"{name}\" from Tolvane?\nFiles on disk are not deleted." with the name unchanged.
std::string delete_workspace_message(std::string_view name);
// The yes/no question of the tray's remove-workspace action, No by default. True only for an explicit
// Yes.
bool confirm_delete_workspace(desktop_kit::Kit& kit, std::string_view workspace_name);
// The error notice of a failed sign-out, with the error text as its message.
void show_sign_out_error(desktop_kit::Kit& kit, std::string_view error_text);

// The system's folder chooser: the chosen folder, or none when the user cancels (or it cannot be
// shown; the failure goes to the kit's log).
std::optional<std::string> choose_folder(desktop_kit::Kit& kit);

}  // namespace tolvane::dialogs
