// Account requests of local tools (through the built-in API): a short allow-list of account-service
// calls made with the desktop's session token, which the caller never sees, and the sign-out. A caller
// proves it read the current sign-in through `session_key`.
#pragma once

#include "src/auth/account_session.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tolvane::auth {

inline constexpr std::size_t max_endpoint_id_length = 128;
inline constexpr std::string_view invalid_account_response = "Invalid account response";
inline constexpr std::string_view sign_in_first = "Sign in first.";

// A random version-4 UUID in hyphenated lower-case form, made once per process and never stored.
const std::string& instance_id();
// "{instance_id}:{revision}"; changes with every restart of the desktop and every change of account.
std::string session_key(AccountSlot& account);

// Whether the method and path form one of the allowed account-service calls.
bool is_allowed_account_call(std::string_view method, std::string_view path);

// The account request: {"status", "body"} (refusals included), or an error text. Takes `account_lock`
// for its whole run; blocks (run it on the blocking pool).
support::Expected<nlohmann::json, std::string> account_action_task(AccountServices& services,
                                                                   const nlohmann::json& request);

}  // namespace tolvane::auth
