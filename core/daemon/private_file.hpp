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
#include <system_error>
#include <utility>

#include <unistd.h>

namespace tolvane::daemon {

// A file descriptor closed when it goes out of scope.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the failure (a delayed write error shows up here).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// Creates `dir` and its missing parents, each owner-only (0700) whatever the process umask; folders
// that exist are left as they are. The error of the first level that could not be made.
std::error_code create_private_directories(const std::filesystem::path& dir);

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
