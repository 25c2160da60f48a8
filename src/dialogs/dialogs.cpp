/*
 * Asks the user through the kit's native dialogs and turns each failure into a harmless answer
 * plus a warning in the kit's log. Both message box helpers go through message_box, while the
 * folder chooser calls the kit directly.
 */
#include "src/dialogs/dialogs.hpp"

#include "desktop_kit/log.hpp"

#include <fmt/format.h>

namespace tolvane::dialogs {

int message_box(desktop_kit::Kit& kit, const desktop_kit::MessageBoxSpec& spec) {
    auto answer = kit.message_box(spec);
    if (!answer) {
        desktop_kit::log(desktop_kit::LogLevel::Warning,
                         fmt::format("message box \"{}\" was not answered: {}", spec.title, answer.error()));
        return desktop_kit::message_box_no;
    }
    // Any answer other than Yes becomes No, so callers need to compare with one value only.
    return *answer == desktop_kit::message_box_yes ? desktop_kit::message_box_yes : desktop_kit::message_box_no;
}

std::string delete_workspace_message(std::string_view name) {
    return fmt::format("Remove workspace \"{}\" from Tolvane?\nFiles on disk are not deleted.", name);
}

bool confirm_delete_workspace(desktop_kit::Kit& kit, std::string_view workspace_name) {
    // No is the preset answer, and an unanswered box also gives No, so a workspace is removed only
    // on an explicit Yes.
    desktop_kit::MessageBoxSpec spec{std::string(delete_workspace_title), delete_workspace_message(workspace_name),
                                     desktop_kit::MessageButtons::YesNo, desktop_kit::MessageIcon::Question,
                                     desktop_kit::message_box_no};
    return message_box(kit, spec) == desktop_kit::message_box_yes;
}

void show_sign_out_error(desktop_kit::Kit& kit, std::string_view error_text) {
    desktop_kit::MessageBoxSpec spec{std::string(sign_out_failed_title), std::string(error_text),
                                     desktop_kit::MessageButtons::Ok, desktop_kit::MessageIcon::Error,
                                     desktop_kit::message_box_no};
    (void)message_box(kit, spec);
}

std::optional<std::string> choose_folder(desktop_kit::Kit& kit) {
    auto folder = kit.pick_folder();
    // Only a chooser that failed is logged. A cancelled one is a successful call whose result
    // holds no folder, and it passes through below.
    if (!folder) {
        desktop_kit::log(desktop_kit::LogLevel::Warning,
                         fmt::format("the folder chooser was not answered: {}", folder.error()));
        return std::nullopt;
    }
    return *folder;
}

}  // namespace tolvane::dialogs
