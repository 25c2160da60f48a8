/*
 * Leaves the origin test entirely to the desktop kit's URL check.
 */
#include "src/windows.hpp"

#include "desktop_kit/origin.hpp"

namespace tolvane::desktop {

bool is_app_origin(std::string_view url) { return desktop_kit::is_app_url(url); }

}  // namespace tolvane::desktop
