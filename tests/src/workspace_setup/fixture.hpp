// Temporary folders, files and git repositories for the workspace tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvane::workspace_setup::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/ws-test-XXXXXX";
        path_ = fs::canonical(mkdtemp(templ.data()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command line built from fixed test text; fails the test on a non-zero exit.
inline void sh(const std::string& command) {
    int rc = std::system(command.c_str());
    ASSERT_EQ(rc, 0) << command;
}

// A repository with one commit on "main"; git's identity comes from the environment of the command.
inline void init_repo(const fs::path& dir) {
    fs::create_directories(dir);
    sh("cd '" + dir.string() +
       "' && git init -q -b main && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
       "GIT_COMMITTER_EMAIL=t@t git commit -q --allow-empty -m init");
}

}  // namespace tolvane::workspace_setup::testing
