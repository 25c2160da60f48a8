// Paths of workspace folders as the user gives them: home expansion, canonical form, and the workspace
// hash that names a workspace in peer paths and links.
//
// These are the desktop's shared path helpers; they hold no state and are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::workspace_setup {

// The home folder: HOME, else USERPROFILE, else "." (a variable that is set counts even when empty);
// invalid UTF-8 replaced by U+FFFD.
std::string home_dir();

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

}  // namespace tolvane::workspace_setup
