// The endpoint's secret key file: "secret" in the daemon's folder, the 32-byte key as 64 lower-case hex
// digits and a line feed, mode 0600.
//
// `load_or_create_secret` keeps the endpoint id stable from one run to the next:
//   - a readable regular file whose text `parse_hex32` accepts gives its key;
//   - a missing file, or one whose content is malformed (not UTF-8, not 32 hex-encoded bytes), is
//     replaced by a new key. The new file is written to a temporary file created 0600 (exclusive, never
//     through a symbolic link), synced and renamed over "secret", so a crash leaves the old file or the
//     complete new one, never a truncated key;
//   - any other failure to read (permissions, I/O, a symbolic link or another non-regular file, a file
//     too large to read whole) leaves the file alone: the daemon runs with a key made for this run only
//     and a warning is logged.
// When writing the new file fails, the new key is still used for this run (with a warning).
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_base/key.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tolvane::daemon {

inline constexpr std::string_view kSecretFileName = "secret";
// Written next to "secret" and renamed over it.
inline constexpr std::string_view kSecretTempFileName = ".secret.tmp";
// A key file is 65 bytes; a larger file than this is not read (it counts as unreadable).
inline constexpr std::size_t kMaxSecretFileBytes = 4096;

// Without a folder: none (the endpoint makes its own key for the run). Never fails.
std::optional<taln_base::SecretKey> load_or_create_secret(const std::optional<std::filesystem::path>& folder);

// White space (Unicode) trimmed from both ends, then hex digits of either case, two per byte. Errors:
// "bad --secret: {reason}" for a character outside the digits or an odd count, "--secret must be 32 bytes".
support::Expected<std::array<std::uint8_t, 32>, support::Error> parse_hex32(std::string_view text);

namespace detail {
// Writes the key file as described above. `before_rename` (tests) runs once the temporary file is
// complete and synced, just before it is renamed over "secret".
support::Expected<void, support::Error> write_secret_file(const std::filesystem::path& folder,
                                                          const taln_base::SecretKey& key,
                                                          const std::function<void()>& before_rename = {});
}  // namespace detail

}  // namespace tolvane::daemon
