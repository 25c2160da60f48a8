// Owner-only files of the daemon's folder (the secret key, the control token), replaced whole: the
// content goes to a temporary file created 0600 (exclusively, never through a symbolic link), is synced,
// and the temporary file is renamed over the target. A reader sees the old file or the complete new one,
// and nobody else can read the content at any moment.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace tolvane::daemon {

// Writes `content` as `folder`/`name` through `folder`/`temp_name`. `what` names the file in the error
// texts: "create temporary {what}", "set {what} permissions", "write temporary {what}", "sync temporary
// {what}", "close temporary {what}", "replace {what}", "remove stale temporary {what}", each over the
// system error. On failure the temporary file is removed. `before_rename` (tests) runs once the
// temporary file is complete and synced.
support::Expected<void, support::Error> write_private_file(const std::filesystem::path& folder,
                                                           std::string_view temp_name, std::string_view name,
                                                           std::string_view content, std::string_view what,
                                                           const std::function<void()>& before_rename = {});

}  // namespace tolvane::daemon
