#include "core/daemon/private_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::daemon {

using support::Error;
using support::unexpected;

std::error_code create_private_directories(const std::filesystem::path& dir) {
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        if (part.empty() || part == current.root_path()) continue;
        // The umask can only take bits away from 0700.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
    }
    // A file (or a dangling link) in the way is not a folder.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    return ec;
}

support::Expected<void, Error> write_private_file(const std::filesystem::path& folder, std::string_view temp_name,
                                                  std::string_view name, std::string_view content,
                                                  std::string_view what,
                                                  const std::function<void()>& before_rename) {
    const std::filesystem::path temp = folder / std::string(temp_name);
    const std::filesystem::path target = folder / std::string(name);
    auto errno_error = [what](std::string_view step) {
        return Error::from_errno(errno).context(fmt::format(fmt::runtime(step), what));
    };

    // Created exclusively and never through a link, so the content goes only into a new file of ours. A
    // temporary file left by an interrupted run is removed (a link is removed, not followed) and the
    // creation tried once more.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int raw = ::open(temp.c_str(), flags, 0600);
    if (raw < 0 && errno == EEXIST) {
        if (::unlink(temp.c_str()) != 0) return unexpected(errno_error("remove stale temporary {}"));
        raw = ::open(temp.c_str(), flags, 0600);
    }
    if (raw < 0) return unexpected(errno_error("create temporary {}"));
    OwnedFd fd(raw);

    auto fail = [&](std::string_view step) {
        Error err = errno_error(step);
        ::unlink(temp.c_str());
        return unexpected(std::move(err));
    };
    // The umask may have taken bits away; the file ends up exactly owner read/write.
    if (::fchmod(fd.get(), 0600) != 0) return fail("set {} permissions");
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write temporary {}");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail("sync temporary {}");
    if (fd.close() != 0) return fail("close temporary {}");

    if (before_rename) before_rename();
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail("replace {}");

    // Makes the rename itself durable; the file is complete either way.
    OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

}  // namespace tolvane::daemon
