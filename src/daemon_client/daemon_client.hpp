// The daemon API client: every request of the desktop to its embedded daemon's control routes
// ("/built-in/v1/daemon/...") goes through `daemon_request`, over loopback HTTP with the handle's client.
//
// Calling convention: lock the daemon slot of `AppState`, and when it holds a handle make the request
// with it while the lock is held; a caller that finds the slot empty does not call here. Every call
// blocks its thread until the answer has been read (at most `daemon_request_timeout`), so it runs on a
// worker thread or a blocking-pool task, never on the main thread or an event loop. Nothing is retried
// and nothing is logged here.
#pragma once

#include "src/app_state/app_state.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::daemon_client {

// The whole of one request (connect, send, read the answer).
inline constexpr std::chrono::seconds daemon_request_timeout{20};
// The daemon's control routes.
inline constexpr std::string_view control_prefix = "/built-in/v1/daemon";

// One answer of the daemon, whatever its status.
struct RawResponse {
    std::uint16_t status = 0;
    // The whole body, whatever its length (the daemon is this process's own); none when it could not be
    // read (the connection broke, the time-out ran out).
    std::optional<std::string> body;
};

// A blocking HTTP client for one daemon: a pooled client on an event loop of its own thread, shared
// by every caller of the handle. Must not be called from its own loop's thread (it never is: its
// callers are worker threads).
//
// Every request carries "Authorization: Bearer {control token}", the token the daemon made for this
// run: its control routes answer nothing without it. A token that is empty or holds anything but
// visible ASCII is never put into a header; requests then fail without being sent.
class DaemonApiClient {
public:
    explicit DaemonApiClient(std::string control_token, std::chrono::milliseconds timeout = daemon_request_timeout);
    ~DaemonApiClient();
    DaemonApiClient(const DaemonApiClient&) = delete;
    DaemonApiClient& operator=(const DaemonApiClient&) = delete;

    // Sends one request and waits for the whole answer; a transport failure is the client's error text.
    support::Expected<RawResponse, std::string> send(std::string method, std::string url,
                                                     std::optional<std::string> json_body);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The client a new handle gets (the daemon host builds one per handle, with that daemon's control token).
std::shared_ptr<DaemonApiClient> make_daemon_api_client(std::string control_token,
                                                        std::chrono::milliseconds timeout = daemon_request_timeout);

// The control token's refusal, as the request's failure text reads after "daemon API request failed: ".
inline constexpr std::string_view invalid_control_token = "invalid control token";

// The file in the daemon's folder where the daemon leaves its control token for this run (owner-only).
inline constexpr std::string_view control_token_file = "control-token";
// The token the daemon left in `daemon_dir`, trimmed. The file must be a regular file (not a link) of
// this user, readable by nobody else, and at most `control_token_max_bytes` long; the token must not be
// blank. Errors: "control token {path}: {reason}".
inline constexpr std::size_t control_token_max_bytes = 4096;
support::Expected<std::string, std::string> read_control_token(const std::filesystem::path& daemon_dir);

// One request to "http://127.0.0.1:{api port}" + `path` (the control prefix included), with `body` sent as
// JSON when given. The answer's body becomes null (empty or blank), its JSON value, or {"raw": text};
// a 2xx status returns it. Errors: "invalid HTTP method" (nothing is sent), "daemon API request failed:
// {}" (transport), "{} (HTTP {})" with the answer's "error" string or "daemon API returned an error".
support::Expected<nlohmann::json, std::string> daemon_request(const app_state::DaemonHandle& handle,
                                                              std::string_view method, std::string_view path,
                                                              const std::optional<nlohmann::json>& body);

// PUT "{control prefix}/identity" with {"token": the token, or null}; the answer's value is dropped.
support::Expected<void, std::string> put_daemon_identity(const app_state::DaemonHandle& handle,
                                                         const std::optional<std::string>& token);

// The answer body as the daemon API client reads it: null for empty or blank text, else the JSON
// value, else {"raw": text}.
nlohmann::json body_value(std::string_view text);

}  // namespace tolvane::daemon_client
