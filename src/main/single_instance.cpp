/*
 * Passes the command line of a later start to the running one over a Unix stream socket, and
 * guards the data folder with a file lock. A start gets its path from `socket_folder` and
 * `socket_path` and tries `hand_over`; only a start that then wins `lock_data_folder` may call
 * `listen`, because `listen` unlinks whatever lies at that path. The listening side serves one
 * connection at a time on a single thread: check the peer, read a line, decode it, acknowledge,
 * then call the listener. The sender counts the handover as taken only once the acknowledgement
 * byte arrives.
 */
#include "src/main/single_instance.hpp"

#include "src/util/util.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace tolvane::single_instance {
namespace {

using support::unexpected;

constexpr std::size_t max_handover_bytes = 64 * 1024;
constexpr int io_timeout_seconds = 5;
constexpr char acknowledgement = '\n';

std::string errno_text(int error) { return std::system_category().message(error); }

// The limit holds for each blocking call, not for the whole exchange. An expired wait comes back
// as -1 with an errno other than EINTR, which the send and receive loops treat as failure. Since
// connections are served one after another, a silent peer would otherwise hold up later ones for
// good.
void set_timeouts(int fd) {
    timeval tv{io_timeout_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool fill_address(const std::filesystem::path& socket, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string text = socket.string();
    // The terminating NUL must fit too, hence `>=`: with Linux's 108-byte `sun_path`, a path of
    // 107 bytes is accepted and one of 108 is refused.
    if (text.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // A stream socket may take only part of the data, so the loop drops what was sent and goes
        // on. MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One line, at most `max_handover_bytes`; none on a time-out, an early end or an overlong line.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char buf[4096];
    while (line.size() <= max_handover_bytes) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buf, static_cast<std::size_t>(n));
        // Anything after the first line feed is discarded, so a connection carries one handover.
        if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
    return std::nullopt;
}

// The caller keeps ownership of `fd` and closes it. Each early return leaves the acknowledgement
// unsent, so the sender sees the connection end and `hand_over` returns false.
void serve_connection(int fd, const HandoverListener& listener) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only this user's processes may hand links to this instance.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) return;
    set_timeouts(fd);
    auto line = read_line(fd);
    if (!line) return;
    auto handover = decode(*line);
    if (!handover) return;
    // Acknowledging before the listener runs keeps the sender from waiting on the listener's work.
    // It therefore confirms a readable handover, not a finished one.
    send_all(fd, std::string_view(&acknowledgement, 1));
    listener(std::move(*handover));
}

}  // namespace

support::Expected<std::filesystem::path, std::string> socket_folder() {
    std::filesystem::path base = "/tmp";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') base = runtime;
    const auto folder = base / ("tolvane-" + std::to_string(getuid()));
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected("cannot create " + folder.string() + ": " + errno_text(errno));
    }
    // O_NOFOLLOW rejects a symbolic link at this name, and the checks below go through the
    // descriptor, so type, owner and mode all concern the same directory even if the name is
    // replaced meanwhile.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return unexpected("cannot open " + folder.string() + ": " + errno_text(errno));
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
    // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 just as 0755
    // is.
    if (ok && (st.st_mode & 07777) != 0700) ok = fchmod(fd, 0700) == 0;
    close(fd);
    if (!ok) return unexpected(folder.string() + " is not a private folder of this user");
    return folder;
}

// The hash keeps the name short however long the data folder's path is: "/tmp/tolvane-1000/" plus
// 16 digits and ".sock" makes 39 bytes, well within a socket address.
std::filesystem::path socket_path(const std::filesystem::path& folder, const std::filesystem::path& data_dir) {
    return folder / (util::workdir_hash(data_dir.string()) + ".sock");
}

// Compact JSON escapes line feeds inside strings, so the only raw one is the terminator
// `read_line` looks for. Arguments may hold bytes that are not UTF-8; the `replace` handler
// substitutes them where the default would throw.
std::string encode(const Handover& handover) {
    nlohmann::json body{{"args", handover.arguments}, {"cwd", handover.working_directory}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

support::Expected<Handover, std::string> decode(std::string_view line) {
    // With exceptions off, malformed text yields a discarded value, which fails the object test
    // below.
    auto body = nlohmann::json::parse(line, nullptr, false);
    if (!body.is_object()) return unexpected(std::string("not a handover"));
    auto args = body.find("args");
    auto cwd = body.find("cwd");
    if (args == body.end() || !args->is_array() || cwd == body.end() || !cwd->is_string()) {
        return unexpected(std::string("not a handover"));
    }
    Handover handover;
    for (const auto& arg : *args) {
        if (!arg.is_string()) return unexpected(std::string("not a handover"));
        handover.arguments.push_back(arg.get<std::string>());
    }
    handover.working_directory = cwd->get<std::string>();
    return handover;
}

bool hand_over(const std::filesystem::path& socket, const Handover& handover) {
    sockaddr_un addr;
    if (!fill_address(socket, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_timeouts(fd);
    bool taken = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send_all(fd, encode(handover));
    if (taken) {
        char ack = 0;
        // A successful send proves little, because the kernel can queue the connection and its
        // bytes before anyone accepts.
        ssize_t n;
        do {
            n = recv(fd, &ack, 1, 0);
        } while (n < 0 && errno == EINTR);
        taken = n == 1 && ack == acknowledgement;
    }
    close(fd);
    return taken;
}

// Call this only while holding the lock from `lock_data_folder`; otherwise the unlink could cut
// off a live instance. The unlink is needed because `bind` fails on an existing path.
support::Expected<void, std::string> listen(const std::filesystem::path& socket, HandoverListener listener) {
    sockaddr_un addr;
    if (!fill_address(socket, addr)) return unexpected("socket path too long: " + socket.string());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(errno_text(errno));
    unlink(socket.c_str());  // stale: nobody answered on it
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        // Saved first, since `close` may overwrite errno.
        int error = errno;
        close(fd);
        return unexpected("cannot listen on " + socket.string() + ": " + errno_text(error));
    }
    chmod(socket.c_str(), 0600);
    try {
        std::thread([fd, listener = std::move(listener)] {
            while (true) {
                int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    // Errors such as running out of descriptors can persist; the pause limits
                    // retries to about ten a second instead of spinning.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                // An exception leaving a thread function would terminate the process, and catching
                // it here also lets `close` run.
                try {
                    serve_connection(conn, listener);
                } catch (...) {
                    // A handover that fails is dropped; the listener stays.
                }
                close(conn);
            }
        }).detach();
    } catch (const std::system_error& e) {
        close(fd);
        return unexpected(std::string(e.what()));
    }
    return {};
}

support::Expected<int, std::string> lock_data_folder(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "desktop.lock";
    // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
    // after this process ends.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected("cannot open " + path.string() + ": " + errno_text(errno));
    // The kernel drops the lock when the descriptor goes away, even after a crash, so a leftover
    // lock file blocks nobody. LOCK_NB makes a held lock fail at once instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            return unexpected("desktop data folder " + data_dir.string() + " is in use by another instance");
        }
        return unexpected("cannot lock " + path.string() + ": " + errno_text(error));
    }
    return fd;
}

}  // namespace tolvane::single_instance
