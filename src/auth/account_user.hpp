// The signed-in user as the desktop keeps and shows it, read out of the account service's answers.
#pragma once

#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::auth {

inline constexpr std::string_view no_user_error = "The sign-in service returned no user";

// The JSON object {"email": lower-case text or null, "id": non-empty text, "name": non-empty text}.
struct AccountUser {
    std::optional<std::string> email;
    std::string id;
    std::string name;

    // The object form; its keys serialise in byte order (email, id, name).
    nlohmann::json to_json() const;
    bool operator==(const AccountUser&) const = default;
};

// Reads the "user" value of an answer (JSON null when the answer has none). The e-mail is "email"
// trimmed and lower-cased; the id the first string of "user_id", "userId", "sub" (else the e-mail),
// trimmed; the name "name", else "display_name", else the e-mail's part before "@", else the id.
// An empty id: "The sign-in service returned no user".
support::Expected<AccountUser, std::string> parse_account_user(const nlohmann::json& user);

// The text member `name` of `object`; nothing when it is no object or the member is missing or no text.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name);

// Unicode lower-casing (full mappings, with the final-sigma rule) of UTF-8 text; ill-formed bytes are
// kept as they are.
std::string unicode_lower(std::string_view text);

// An e-mail address as the desktop compares and sends it: White_Space trimmed at both ends, then
// lower-cased by the Unicode rules.
std::string normalize_email(std::string_view text);

}  // namespace tolvane::auth
