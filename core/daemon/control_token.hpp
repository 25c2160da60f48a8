// The control API's token: made afresh at every daemon start, left for local clients in "control-token"
// in the daemon's folder (owner-only, replaced whole, never written through a link) before the daemon
// reports ready, and required as "Authorization: Bearer {token}" on every control request.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::daemon {

inline constexpr std::string_view kControlTokenFileName = "control-token";
inline constexpr std::string_view kControlTokenTempFileName = ".control-token.tmp";
inline constexpr std::size_t kControlTokenBytes = 32;

// 32 bytes from the system's secure random source as 64 lower-case hex digits.
std::string make_control_token();

// Writes the token and a line feed to `folder`/"control-token", mode 0600. Errors name the step over
// the system error ("create temporary control token file: ...").
support::Expected<void, support::Error> write_control_token(const std::filesystem::path& folder,
                                                            std::string_view token);

}  // namespace tolvane::daemon
