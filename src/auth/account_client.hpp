// The desktop's client of the account service: e-mail codes, the session, the registration of this
// device's endpoint and the gateway identity.
//
// Every request is blocking (a fresh HTTP client on a private event loop, one request, no reuse), so it
// runs on a worker thread of its caller and never on the main thread or an event loop. Only https URLs
// are requested; redirects are not followed; the session token travels only in the Authorization header
// and never appears in an error text or a debug form. Errors are the user-facing texts below.
#pragma once

#include "src/auth/account_user.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::auth {

// The whole request (connecting, sending, reading the answer) must end within this.
inline constexpr std::chrono::seconds account_request_timeout{12};
// An answer body longer than this cannot be read ("Invalid sign-in response").
inline constexpr std::size_t account_response_limit = 1024 * 1024;

namespace account_error {
inline constexpr std::string_view cannot_initialize = "Cannot initialize the sign-in service";
inline constexpr std::string_view unreachable = "Cannot reach the sign-in service. Check your connection.";
inline constexpr std::string_view invalid_code = "The email or code is invalid or has expired.";
// The only mark of an expired session: callers compare error texts with it byte for byte.
inline constexpr std::string_view session_expired = "Your session has expired. Sign in again.";
inline constexpr std::string_view already_registered = "This device is already registered to another account.";
inline constexpr std::string_view too_many_attempts = "Too many attempts. Wait a minute and try again.";
inline constexpr std::string_view unavailable = "The sign-in service is unavailable. Try again.";
inline constexpr std::string_view invalid_response = "Invalid sign-in response";
inline constexpr std::string_view no_user = no_user_error;
inline constexpr std::string_view other_account = "This device is registered to another account";
inline constexpr std::string_view gateway_unavailable = "The desktop gateway is unavailable";
}  // namespace account_error

// An answer of the account service, whatever its status.
struct AccountResponse {
    std::uint16_t status = 0;
    // The body; none when it could not be read (time-out, broken connection, longer than the limit).
    std::optional<std::string> body;
};

struct AccountClientOptions {
    // `account_service_url`: scheme and host (and, for tests, a port); no path, no trailing "/".
    std::string base_url;
    std::chrono::milliseconds timeout = account_request_timeout;
    // Extra trust roots beside the system's; when absent, SSL_CERT_FILE / SSL_CERT_DIR.
    std::optional<std::string> extra_ca_file;
};

// The running daemon's endpoint id text; none while no daemon runs. Reads the daemon slot under its
// mutex and returns at once.
using EndpointIdSource = std::function<std::optional<std::string>()>;

class AccountClient {
public:
    AccountClient(AccountClientOptions options, EndpointIdSource endpoint_id);

    // One request to base URL + `path` (method "GET", "POST" or "DELETE"); with a token, the header
    // "Authorization: Bearer {token}"; with a body, its compact JSON (keys in byte order) and
    // "Content-Type: application/json". A transport failure, an http URL or a token that cannot form a
    // header value (a control byte other than tab): "Cannot reach the sign-in service. Check your
    // connection." Client set-up failure: "Cannot initialize the sign-in service".
    support::Expected<AccountResponse, std::string> send_account_request(
        std::string_view method, std::string_view path, const std::optional<std::string>& token,
        const std::optional<nlohmann::json>& body) const;

    // `send_account_request`, then: DELETE answered 404 is null; other statuses outside 2xx map to the
    // texts above (400, 401, 409, 429, else "unavailable"); 204 and an empty body are null; otherwise
    // the body parsed as JSON, or "Invalid sign-in response".
    support::Expected<nlohmann::json, std::string> account_request(std::string_view method, std::string_view path,
                                                                  const std::optional<std::string>& token,
                                                                  const std::optional<nlohmann::json>& body) const;

    // The daemon's endpoint id, or "The desktop gateway is unavailable".
    support::Expected<std::string, std::string> local_endpoint_id() const;

    // Registers this device's endpoint with the user's account (POST "/endpoints"; on any failure of
    // that, GET "/endpoints/{id}" decides). Errors: "The desktop gateway is unavailable", "This device is
    // registered to another account", or the GET's error.
    support::Expected<void, std::string> register_device(const std::string& token, const AccountUser& user) const;

    // The gateway identity for this device (POST "/auth/identity"), exactly as received; none on any
    // failure or a blank answer. Never reports an error.
    std::optional<std::string> fetch_gateway_identity(const std::string& token) const;

    const AccountClientOptions& options() const { return options_; }

private:
    AccountClientOptions options_;
    EndpointIdSource endpoint_id_;
};

// Whether a text can be sent as a header value: no byte below 0x20 but tab, no 0x7F.
bool is_sendable_header_value(std::string_view value);

}  // namespace tolvane::auth
