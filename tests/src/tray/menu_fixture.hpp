// Helpers for the tray tests: a menu written as one line per entry, and the action list as texts.
#pragma once

#include "src/tray/menu.hpp"

#include <string>
#include <vector>

namespace tolvane::tray_testing {

// "item {id} {text}", "check {id} {text} [x]", "sub {text}", "---"; " (disabled)" for disabled entries;
// submenu entries indented by two blanks.
inline void render(const desktop_kit::Menu& menu, std::vector<std::string>& out, const std::string& indent = "") {
    using desktop_kit::MenuEntryKind;
    for (const auto& entry : menu) {
        std::string line = indent;
        switch (entry.kind) {
        case MenuEntryKind::Item:
            line += "item " + entry.id + " " + entry.text;
            break;
        case MenuEntryKind::Check:
            line += "check " + entry.id + " " + entry.text + (entry.checked ? " [x]" : " [ ]");
            break;
        case MenuEntryKind::Submenu:
            line += "sub " + entry.text;
            break;
        case MenuEntryKind::Separator:
            line += "---";
            break;
        }
        if (!entry.enabled) line += " (disabled)";
        out.push_back(line);
        if (entry.kind == MenuEntryKind::Submenu) render(entry.entries, out, indent + "  ");
    }
}

inline std::vector<std::string> render(const desktop_kit::Menu& menu) {
    std::vector<std::string> out;
    render(menu, out);
    return out;
}

inline std::vector<std::string> action_texts(const std::vector<tray::TrayAction>& actions) {
    std::vector<std::string> out;
    for (const auto& action : actions) out.push_back(tray::action_text(action));
    return out;
}

// The entries of the submenu with the given text, searched depth first.
inline const desktop_kit::Menu* submenu(const desktop_kit::Menu& menu, const std::string& text) {
    for (const auto& entry : menu) {
        if (entry.kind != desktop_kit::MenuEntryKind::Submenu) continue;
        if (entry.text == text) return &entry.entries;
        if (auto* inner = submenu(entry.entries, text)) return inner;
    }
    return nullptr;
}

}  // namespace tolvane::tray_testing
