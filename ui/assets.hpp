// The pages embedded into the program at build time.
#pragma once

#include <span>

#include "desktop_kit/assets.hpp"

namespace ui {

// The application's pages: the files directly in ui/ (library tolvane_ui_assets).
std::span<const desktop_kit::EmbeddedFile> app_assets();

// The desktop kit's test page: ui/kit-test/ (library tolvane_kit_test_assets).
std::span<const desktop_kit::EmbeddedFile> kit_test_assets();

}  // namespace ui
