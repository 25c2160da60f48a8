// Workspace roots: a folder path as a user types or chooses it, turned into the root of a workspace,
// and the name a new workspace gets by default. The onboarding command and the built-in API's workspace
// route make workspaces the same way.
#pragma once

#include "support/expected.hpp"

#include <string>
#include <string_view>

namespace tolvane::workspace_setup {

// The real path of `path` (every link, "." and ".." resolved; a relative path is taken against the
// working directory) as text, invalid UTF-8 replaced by U+FFFD, without a verbatim prefix. Fails with
// the system's error text (a text holding NUL fails as an invalid argument).
support::Expected<std::string, std::string> resolved_path_text(std::string_view path);

// `expand_home(path)`, resolved as above, then the top level of the git work tree that holds it when
// there is one. Error: "directory does not exist: {expanded path} ({system error text})".
support::Expected<std::string, std::string> workspace_root(std::string_view path);

// The root's last component, or the whole root when it has none ("/" is named "/").
std::string default_workspace_name(std::string_view root);

}  // namespace tolvane::workspace_setup
