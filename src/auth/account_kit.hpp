// The account operations reached through the application handle: the services object registered with
// the kit's state registry, and the hooks that write the host log and show the sign-out error box.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/auth/account_session.hpp"

#include <memory>

namespace tolvane::auth {

// Host log lines under "account"; the "Could not sign out" message box (asked from worker threads).
AccountHooks kit_account_hooks(desktop_kit::Kit& kit);

// Registers the services once; false, keeping the first, when they are registered already.
bool register_account_services(desktop_kit::Kit& kit, std::shared_ptr<AccountServices> services);
// The registered services, or null.
std::shared_ptr<AccountServices> account_services(const desktop_kit::Kit& kit);

// `AccountServices::restore_account` of the registered services; returns at once. Does nothing before
// the setup step registered them.
void restore_account(desktop_kit::Kit& kit);

}  // namespace tolvane::auth
