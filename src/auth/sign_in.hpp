// The sign-in window's page command `auth_action`: the e-mail-code sign-in, the retry of a saved
// session and the sign-out, for the window labelled "login" showing "login.html" only.
//
// The command answers "profile" and "close" itself and hands everything that talks to the account
// service, the keychain or the daemon to a task on the blocking pool, whose answer or error text it
// passes on unchanged. The tasks hold `account_lock` for their whole run.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/auth/account_session.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::auth {

inline constexpr std::string_view auth_action_command = "auth_action";
inline constexpr std::string_view login_window_label = "login";
inline constexpr std::string_view login_page_path = "/login.html";
// A new code may be requested once this much time has passed since the last accepted request.
inline constexpr std::chrono::seconds code_request_interval{60};

namespace sign_in_error {
inline constexpr std::string_view wrong_window = "Sign-in is only available in the local login window";
inline constexpr std::string_view invalid_email = "Enter a valid email address";
inline constexpr std::string_view unknown_action = "Unknown sign-in action";
inline constexpr std::string_view wait_for_code = "Wait a minute before requesting another code";
inline constexpr std::string_view signed_in = "Sign out before changing accounts";
inline constexpr std::string_view invalid_code = "Enter the 6-digit code from your email";
inline constexpr std::string_view no_session = "The sign-in service returned no session";
}  // namespace sign_in_error

// The normalised code: every White_Space character removed.
std::string normalize_code(std::string_view code);
// The e-mail rules of the sign-in form, applied to a normalised address.
bool is_valid_email(std::string_view normalized_email);
// Whether the caller is the sign-in window on its own page: label "login", an address on the
// application's origin whose path is exactly "/login.html".
bool is_sign_in_caller(std::string_view webview_label, std::string_view page_url);

// The monotonic clock of the code-request limit (replaceable in tests).
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// "retry", "requestCode", "verifyCode" (and any other name, which is refused); takes `account_lock`.
support::Expected<nlohmann::json, std::string> sign_in_task(AccountServices& services, std::string_view action,
                                                            std::string_view email, std::string_view code,
                                                            const SteadyNow& now = std::chrono::steady_clock::now);
// `sign_out`, answering null.
support::Expected<nlohmann::json, std::string> sign_out_task(AccountServices& services);

// Runs one task on the blocking pool.
using BlockingRunner = std::function<void(std::function<void()>)>;

// The page command. Answers through `invocation.reply` (later, for the tasks).
void auth_action(std::shared_ptr<AccountServices> services, desktop_kit::Kit& kit,
                 desktop_kit::PageInvocation& invocation, const BlockingRunner& run_blocking);

}  // namespace tolvane::auth
