// A throw-away desktop session for keychain tests: a private D-Bus session bus and gnome-keyring's
// Secret Service on it, unlocked, with HOME and XDG_RUNTIME_DIR in a fresh temporary folder. Starting
// one points this process at that bus (environment variables), so use it once per process, before
// anything connects to a session bus.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tolvane::auth::testing {

class KeyringSession {
public:
    // The running session, or none with the reason in `why_not`.
    static std::unique_ptr<KeyringSession> start(std::string& why_not);
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // Runs a shell command in the session; its standard output.
    std::string run(const std::string& command) const;

private:
    KeyringSession() = default;
    std::filesystem::path dir_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

// A fresh temporary folder (0700).
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace tolvane::auth::testing
