// Page access control: which host commands a page may reach through the page bridge.
//
// The application's own commands (every name without the kit's "kit:" prefix) pass from the
// application's own pages, and each command then checks its calling window itself. The kit's module
// and plugin commands pass from no page: the application grants none of them. A page of any other
// origin reaches nothing.
#pragma once

#include "desktop_kit/kit.hpp"

namespace tolvane::desktop {

class PageAccessPolicy {
public:
    // Admitted or refused; the kit refuses with "Command {} not allowed by ACL".
    bool admits(const desktop_kit::PageCall& call) const;
};

// A page is the application's own when its address uses the kit's custom scheme; an unreadable
// address is not.
bool is_own_page(const std::optional<std::string>& page_url);

}  // namespace tolvane::desktop
