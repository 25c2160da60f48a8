#include "core/daemon/secret_key.hpp"

#include "core/daemon/private_file.hpp"

#include "support/codec/codec.hpp"
#include "support/log/log.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::daemon {

using support::Error;
using support::unexpected;
using taln_base::SecretKey;

namespace {

constexpr const char* kKeyLogTarget = "tolvane_daemon::daemon";

using KeyBytes = std::array<std::uint8_t, 32>;

// Overwrites a working copy of key material when it goes out of scope.
template <class T>
struct Wipe {
    T& buffer;
    // An empty vector may have no storage at all, and explicit_bzero takes no null pointer.
    ~Wipe() {
        if (!buffer.empty()) explicit_bzero(buffer.data(), buffer.size() * sizeof(buffer[0]));
    }
};
// Spelled out for compilers without deduction from aggregate initialisation (the clang of the fuzz build).
template <class T>
Wipe(T&) -> Wipe<T>;

struct Absent {};
struct Malformed {};
struct ReadFailed {
    Error error;
};
using ReadOutcome = std::variant<KeyBytes, Absent, Malformed, ReadFailed>;

// A key file others can read (left so by an older version, or by hand) is made owner-only before its key
// is used; the warning tells the user that the key may have been seen.
void restrict_to_owner(int fd, mode_t mode, const std::filesystem::path& path) {
    if ((mode & 077) == 0) return;
    if (::fchmod(fd, 0600) != 0) {
        TLOG_WARN(kKeyLogTarget, "the secret key file {} is readable by others (mode {:o}) and cannot be made owner-only: {}",
                  path.string(), mode & 0777, Error::from_errno(errno));
        return;
    }
    TLOG_WARN(kKeyLogTarget, "the secret key file {} was readable by others (mode {:o}); it is now owner-only (0600)",
              path.string(), mode & 0777);
}

ReadOutcome read_secret_file(const std::filesystem::path& path) {
    // Non-blocking so that a FIFO planted in place of the file cannot stall the start-up.
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return Absent{};
        return ReadFailed{Error::from_errno(errno)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ReadFailed{Error::from_errno(errno)};
    if (!S_ISREG(st.st_mode)) return ReadFailed{Error("not a regular file")};
    restrict_to_owner(fd.get(), st.st_mode, path);

    std::array<char, kMaxSecretFileBytes + 1> buffer{};
    Wipe wipe{buffer};
    std::size_t len = 0;
    while (len < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + len, buffer.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadFailed{Error::from_errno(errno)};
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    // Not a file of ours, but it may still hold a key among white space: leave it alone.
    if (len > kMaxSecretFileBytes) {
        return ReadFailed{Error(fmt::format("the file is larger than {} bytes", kMaxSecretFileBytes))};
    }
    const std::string_view text(buffer.data(), len);
    if (!support::text::is_valid_utf8(text)) return Malformed{};
    auto key = parse_hex32(text);
    if (!key) return Malformed{};
    return *key;
}

}  // namespace

support::Expected<std::array<std::uint8_t, 32>, Error> parse_hex32(std::string_view text) {
    const std::string_view digits = support::text::trim(text);
    auto bytes = support::codec::hex_decode(digits);
    if (!bytes) return unexpected(Error(fmt::format("bad --secret: {}", bytes.error().message())));
    Wipe wipe{*bytes};
    if (bytes->size() != 32) return unexpected(Error("--secret must be 32 bytes"));
    KeyBytes out;
    std::memcpy(out.data(), bytes->data(), out.size());
    return out;
}

namespace detail {

support::Expected<void, Error> write_secret_file(const std::filesystem::path& folder, const SecretKey& key,
                                                 const std::function<void()>& before_rename) {
    KeyBytes bytes = key.to_bytes();
    Wipe wipe_bytes{bytes};
    std::array<char, 65> text{};
    Wipe wipe_text{text};
    support::codec::hex_encode_to(bytes, text.data());
    text[64] = '\n';
    return write_private_file(folder, kSecretTempFileName, kSecretFileName, std::string_view(text.data(), text.size()),
                              "key file", before_rename);
}

}  // namespace detail

std::optional<SecretKey> load_or_create_secret(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return std::nullopt;
    const std::filesystem::path path = *folder / kSecretFileName;

    ReadOutcome outcome = read_secret_file(path);
    if (auto* bytes = std::get_if<KeyBytes>(&outcome)) {
        Wipe wipe{*bytes};
        return SecretKey::from_bytes(*bytes);
    }
    if (auto* failed = std::get_if<ReadFailed>(&outcome)) {
        TLOG_WARN(kKeyLogTarget,
                  "cannot read the secret key file {}: {}; using a new key for this run only and leaving "
                  "the file as it is",
                  path.string(), failed->error);
        return SecretKey::generate();
    }
    if (std::holds_alternative<Malformed>(outcome)) {
        TLOG_WARN(kKeyLogTarget, "the secret key file {} holds no valid key; replacing it with a new key",
                  path.string());
    }

    SecretKey key = SecretKey::generate();
    if (auto written = detail::write_secret_file(*folder, key); !written) {
        TLOG_WARN(kKeyLogTarget,
                  "cannot write the secret key file {}: {:#}; the new key is used for this run only",
                  path.string(), written.error());
    }
    return key;
}

}  // namespace tolvane::daemon
