// The desktop's small shared helpers: where it keeps its data and logs, how a path the user typed or
// chose is normalised, the workspace hash, record identifiers, timestamps, opening a URL or folder with
// the system, and shortening a text for display.
//
// They hold no state and are safe from any thread; they share nothing but the environment and the file
// system.
#pragma once

#include "support/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::util {

// The environment variable that overrides the data directory.
inline constexpr std::string_view desktop_dir_variable = "TOLVANE_DESKTOP_DIR";
// The program that opens URLs and local paths.
inline constexpr std::string_view system_opener = "xdg-open";

// The home folder: HOME, else USERPROFILE, else "." (a variable that is set counts even when empty);
// invalid UTF-8 replaced by U+FFFD.
std::string home_dir();

// TOLVANE_DESKTOP_DIR unchanged when set, else home / ".tolvane" / "desktop". Every missing level is
// created owner-only (0700) on each call; a failure to create it is ignored and shows up later, when a
// file in it is opened.
std::filesystem::path data_dir();
// data_dir() / "logs", created the same way.
std::filesystem::path logs_dir();

// Removes a Windows verbatim prefix: "\\?\UNC\server" becomes "\\server" (letters of UNC in any case),
// "\\?\C:\x" becomes "C:\x"; everything else, every POSIX path included, is returned unchanged.
std::string strip_verbatim_prefix(std::string_view text);

// Trims Unicode White_Space at both ends; "~" becomes the home folder and "~/rest" (or "~\rest") the
// home folder joined with the rest (an absolute rest replaces it); "~user" stays. The result goes
// through `strip_verbatim_prefix`.
std::string expand_home(std::string_view text);

// `expand_home`, then the real path with every link, "." and ".." resolved; the expanded text unchanged
// when that fails (missing path, inaccessible component, NUL in the text).
std::string canonical_path(std::string_view text);

// The workspace hash: the first 8 bytes of SHA-256 of `canonical_path(text)`, as 16 lower-case hex
// digits.
std::string workdir_hash(std::string_view text);

// `prefix` followed by the 32 lower-case hex digits of a fresh random version-4 UUID ("w" workspaces,
// "s" services).
std::string new_uuid(char prefix);

// Wall-clock milliseconds since the UNIX epoch; 0 when the clock reads earlier.
std::uint64_t now_millis();

// Opens an http(s) or file URL, or an existing local path, with the system opener and waits for it to
// exit. Errors: "URL cannot be empty", "only http/https URLs or local paths can be opened", "failed to
// launch the system opener: {}", "open failed with exit code {}" (-1 when a signal ended it). Blocks:
// run it on a worker thread. A relative path is handed over absolute, so that the opener never reads it
// as one of its options.
support::Expected<void, std::string> open_with_system(std::string_view target);
// The same with another opener program (looked up on PATH when it has no slash); for tests.
support::Expected<void, std::string> open_with_system(std::string_view target, const std::string& opener);

// `text` when it has at most `max_chars` characters (Unicode scalar values), else "…" followed by its
// last `max_chars - 1` characters. `max_chars` is at least 1.
std::string shorten(std::string_view text, std::size_t max_chars);

}  // namespace tolvane::util
