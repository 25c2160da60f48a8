/*
 * Connects the account services to the application handle by storing them in the kit's registry
 * and supplying hooks for the log and the error box.
 */
#include "src/auth/account_kit.hpp"

#include "src/dialogs/dialogs.hpp"
#include "src/host_log/host_log.hpp"

namespace tolvane::auth {

AccountHooks kit_account_hooks(desktop_kit::Kit& kit) {
    AccountHooks hooks;
    // Both hooks capture the kit by reference, so it must outlive every services object that holds
    // them.
    hooks.log = [&kit](std::string_view line) { host_log::host_log(kit, account_log_category, line); };
    hooks.show_sign_out_error = [&kit](std::string_view text) { dialogs::show_sign_out_error(kit, text); };
    return hooks;
}

bool register_account_services(desktop_kit::Kit& kit, std::shared_ptr<AccountServices> services) {
    return kit.manage<AccountServices>(std::move(services));
}

std::shared_ptr<AccountServices> account_services(const desktop_kit::Kit& kit) {
    return kit.try_state<AccountServices>();
}

void restore_account(desktop_kit::Kit& kit) {
    if (auto services = account_services(kit)) services->restore_account();
}

}  // namespace tolvane::auth
