/*
 * Key-log lines go out under one mutex, through a descriptor that the first enabled write opens
 * and the destructor closes.
 */
#include "quic/tls/keylog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quic::tls {

KeyLogFile::~KeyLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void KeyLogFile::write(std::string_view line) {
    if (!enabled()) return;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        // One failed open is final; switching logging off and on does not retry it.
        if (failed_) return;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            failed_ = true;  // an unwritable key log never disturbs the connection
            return;
        }
    }
    const char* p = line.data();
    std::size_t left = line.size();
    // A write may take only part of the line, so continue from the first unwritten byte.
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace quic::tls
