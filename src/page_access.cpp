#include "src/page_access.hpp"

#include "desktop_kit/origin.hpp"

namespace tolvane::desktop {

bool is_own_page(const std::optional<std::string>& page_url) {
    return page_url && desktop_kit::uses_app_scheme(*page_url);
}

bool PageAccessPolicy::admits(const desktop_kit::PageCall& call) const {
    // No grants exist: a kit command would need one, and an application command needs one only from a
    // foreign origin.
    if (desktop_kit::is_kit_command(call.command)) return false;
    return is_own_page(call.page_url);
}

}  // namespace tolvane::desktop
