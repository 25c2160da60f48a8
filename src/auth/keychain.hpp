// The keychain item that keeps the sign-in session across restarts.
//
// One generic-password item: the service is the application's identifier, the account is "account",
// and the secret is the session token exactly as the account service issued it. Nothing else is
// stored with it: the token is never an attribute or part of the label, and there is no plaintext
// fallback when no keychain is reachable. On Linux the keychain is the Secret Service (libsecret),
// spoken to over D-Bus only; libsecret's file back-end is never used.
//
// `Keychain::entry` opens the keychain and hands out the item's handle; the three item operations
// answer the keychain's outcome, and the functions below turn those outcomes into the texts the
// account operations show. Every call blocks; callers hold `account_lock` around them. Make the
// keychain on the main thread before any worker uses it: making it prepares the GObject classes
// the workers' calls need.
#pragma once

#include "support/expected.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::auth {

// The item's account name.
inline constexpr std::string_view keychain_account = "account";

// What callers show when the keychain fails; the keychain's own detail is never shown.
inline constexpr std::string_view credential_storage_unavailable = "Credential storage is unavailable";
inline constexpr std::string_view cannot_read_credentials = "Cannot read stored sign-in credentials";
inline constexpr std::string_view cannot_save_credentials = "Cannot securely save sign-in credentials";
inline constexpr std::string_view cannot_remove_credentials = "Cannot remove stored sign-in credentials";
inline constexpr std::string_view cannot_remove_expired_credentials = "Cannot remove expired credentials";

// How an item operation failed. `detail` is the keychain's own text, for diagnostics only; it never
// holds the secret.
struct KeychainFailure {
    enum class Kind { NoEntry, Other } kind = Kind::Other;
    std::string detail;

    bool no_entry() const { return kind == Kind::NoEntry; }
};

// The handle of the session item.
class KeychainEntry {
public:
    virtual ~KeychainEntry() = default;
    // The stored secret, or NoEntry when there is no item.
    virtual support::Expected<std::string, KeychainFailure> read_password() = 0;
    // Stores the secret, replacing the item's secret when the item exists.
    virtual support::Expected<void, KeychainFailure> set_password(std::string_view password) = 0;
    // Removes the item; NoEntry when there was none.
    virtual support::Expected<void, KeychainFailure> delete_item() = 0;
};

class Keychain {
public:
    virtual ~Keychain() = default;
    // Opens the keychain: the item's handle, or "Credential storage is unavailable".
    virtual support::Expected<std::unique_ptr<KeychainEntry>, std::string> entry() = 0;
};

// The Secret Service keychain, with the given service name (the application's identifier) on its item.
std::unique_ptr<Keychain> make_secret_service_keychain(std::string service);

// The token stored in the item; none when there is no item. Other failures: "Cannot read stored
// sign-in credentials".
support::Expected<std::optional<std::string>, std::string> read_session_token(KeychainEntry& entry);
// Stores the token; a failure: "Cannot securely save sign-in credentials".
support::Expected<void, std::string> save_session_token(KeychainEntry& entry, std::string_view token);
// Sign-out: a missing item counts as removed; other failures: "Cannot remove stored sign-in credentials".
support::Expected<void, std::string> remove_session_token(KeychainEntry& entry);
// An expired session: the item was just read, so every failure, a missing item included, is
// "Cannot remove expired credentials".
support::Expected<void, std::string> remove_expired_session_token(KeychainEntry& entry);

}  // namespace tolvane::auth
