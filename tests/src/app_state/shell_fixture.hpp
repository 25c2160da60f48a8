// Shared helpers for the desktop shell's tests: temporary folders, an environment whose HOME, XDG
// folders and data directory point into one, and a fake desktop with the application state registered.
#pragma once

#include "desktop_kit/fake_kit.hpp"
#include "src/app_state/app_state.hpp"
#include "src/db/db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace tolvane::shell_testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/shell-test-XXXXXX";
        path_ = fs::canonical(mkdtemp(templ.data()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

// Sets or unsets environment variables for the test's lifetime and restores them afterwards.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old) setenv(name.c_str(), old->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* old = std::getenv(name.c_str());
        saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A home folder, its XDG folders and the data directory inside one temporary folder, so that no test
// touches the real home.
class IsolatedHome {
public:
    IsolatedHome() {
        env.set("HOME", (dir.path() / "home").string());
        env.set("XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string());
        env.unset("USERPROFILE");
        env.set("TOLVANE_DESKTOP_DIR", data_dir().string());
        fs::create_directories(dir.path() / "home");
    }
    fs::path home() const { return dir.path() / "home"; }
    fs::path data_dir() const { return dir.path() / "data"; }

    TempDir dir;
    EnvGuard env;
};

inline db::Database open_db(bool with_tables = true) {
    auto database = db::Database::open_in_memory();
    EXPECT_TRUE(database);
    if (with_tables) {
        auto init = db::init_database(*database);
        EXPECT_TRUE(init);
    }
    return std::move(database).value();
}

// The fake desktop with `AppState` registered; the test thread is the main thread.
class ShellTest : public ::testing::Test {
protected:
    explicit ShellTest(bool with_tables = true)
        : state(std::make_shared<app_state::AppState>(open_db(with_tables), [this] { ++tray_refreshes; })) {
        app_state::register_app_state(kit, state);
    }

    IsolatedHome home;
    desktop_kit::FakeKit kit;
    int tray_refreshes = 0;
    std::shared_ptr<app_state::AppState> state;
};

}  // namespace tolvane::shell_testing
