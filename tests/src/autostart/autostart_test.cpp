/*
 * Checks launch at login from the point of view of whoever reads the result. exec_argument's
 * quoting is undone by read_exec, an independent reader, and must give the argument back;
 * exec_line picks the Exec value out of a written entry for the same reader. The fixture puts a
 * launcher in the kit, and the tests switch it on and off, then compare the file on disk with the
 * stored setting, also after failures.
 */
#include "src/app_state/shell_fixture.hpp"
#include "src/autostart/autostart.hpp"
#include "src/db/settings.hpp"

#include <vector>

namespace tolvane::shell_testing {
namespace {

using autostart::LaunchAtLogin;

// Splits an Exec value the way a desktop-entry reader does: the string escapes first, then the
// quoting rules of the Exec key.
std::vector<std::string> read_exec(std::string_view value) {
    // Two passes are needed because a backslash is escaped twice: four in the value become two
    // here and one in the quoted branch below. An unlisted escape gives the character itself.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            unescaped += value[i];
        }
    }
    std::vector<std::string> args;
    std::string current;
    // any marks that an argument has begun, so a quoted empty string counts as one while a run of
    // spaces adds none.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (quoted) {
            if (c == '\\' && i + 1 < unescaped.size()) current += unescaped[++i];
            else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') current += unescaped[++i];
            else if (c == '"') quoted = false;
            else current += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any) args.push_back(current);
            current.clear();
            any = false;
        } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            current += '%';
            ++i;
            any = true;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) args.push_back(current);
    return args;
}

std::string exec_line(const std::string& entry) {
    // The leading newline ties the match to the start of a line; 6 is the length of the searched
    // text. Without a final newline the length passed to substr is huge and is cut at the end.
    auto start = entry.find("\nExec=");
    if (start == std::string::npos) return "";
    start += 6;
    return entry.substr(start, entry.find('\n', start) - start);
}

TEST(ExecArgument, ReadersGetTheArgumentBack) {
    for (std::string arg : {"/usr/bin/tolvane", "--background", "/opt/My App/tolvane", "/a/$HOME/`x`",
                            "/q/\"quoted\"", "/b/back\\slash", "/p/100%/x", "/t/tab\there", "/u/\u00e9"}) {
        std::string value = autostart::exec_argument(arg);
        // Comparing with a one-element list also catches an argument that falls apart at its
        // space.
        EXPECT_EQ(read_exec(value), std::vector<std::string>{arg}) << value;
    }
    // Quotes are added only where needed: a plain path stays as it is, a space brings them in.
    EXPECT_EQ(autostart::exec_argument("/usr/bin/tolvane"), "/usr/bin/tolvane");
    EXPECT_EQ(autostart::exec_argument("/opt/My App/t"), "\"/opt/My App/t\"");
}

class LaunchAtLoginTest : public ShellTest {
protected:
    LaunchAtLoginTest() {
        // The folder name holds a space, so the entry written for this program has to be quoted.
        program = (home.dir.path() / "bin dir" / "tolvane").string();
        kit.manage(std::make_shared<LaunchAtLogin>("Tolvane", program,
                                                   std::vector<std::string>{"--background"}));
    }
    fs::path entry() const { return home.home() / ".config" / "autostart" / "Tolvane.desktop"; }
    std::optional<std::string> setting() {
        auto value = state->db.with([](db::Database& d) { return db::read_setting(d, db::setting::autostart); });
        EXPECT_TRUE(value);
        return *value;
    }
    LaunchAtLogin& launcher() { return kit.state<LaunchAtLogin>(); }

    std::string program;
};

TEST_F(LaunchAtLoginTest, SwitchingOnAndOffKeepsEntryAndSettingInStep) {
    ASSERT_TRUE(autostart::set_launch_at_login(kit, true));
    // Switching on twice must succeed and still leave one file, which the folder listing below
    // shows.
    ASSERT_TRUE(autostart::set_launch_at_login(kit, true));
    EXPECT_EQ(setting(), "true");
    EXPECT_EQ(*launcher().is_enabled(), true);
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(entry().parent_path())) entries.push_back(e.path());
    EXPECT_EQ(entries, std::vector<fs::path>{entry()});  // one entry, no leftovers
    std::string text = read_file(entry());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=Tolvane\n"), std::string::npos);
    EXPECT_EQ(read_exec(exec_line(text)), (std::vector<std::string>{program, "--background"}));

    ASSERT_TRUE(autostart::set_launch_at_login(kit, false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(setting(), "false");
    EXPECT_EQ(*launcher().is_enabled(), false);
    // Off again with nothing to delete: still a success, still recorded.
    ASSERT_TRUE(state->db.with([](db::Database& d) { return db::write_setting(d, "autostart", "true"); }));
    // The setting was put back to "true" by hand, so the "false" read next can only come from this
    // call.
    ASSERT_TRUE(autostart::set_launch_at_login(kit, false));
    EXPECT_EQ(setting(), "false");
}

TEST_F(LaunchAtLoginTest, ConfigFolderFollowsXdgThenHome) {
    // The launcher was made before these variables change, so entry_path must read the environment
    // at each call.
    home.env.set("XDG_CONFIG_HOME", (home.dir.path() / "xdg").string());
    fs::create_directories(home.dir.path() / "xdg");
    EXPECT_EQ(*launcher().entry_path(), home.dir.path() / "xdg" / "autostart" / "Tolvane.desktop");
    // A relative XDG_CONFIG_HOME is not valid and is ignored.
    home.env.set("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(*launcher().entry_path(), entry());
    ASSERT_TRUE(launcher().enable());  // creates .config and autostart
    EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(LaunchAtLoginTest, FailureIsReportedAndLeavesTheSettingAlone) {
    ASSERT_TRUE(state->db.with([](db::Database& d) { return db::write_setting(d, "autostart", "false"); }));
    struct Case {
        std::function<void()> arrange;
        bool enable;
        std::string error_start;
    } cases[] = {
        {[&] {
             home.env.unset("XDG_CONFIG_HOME");
             home.env.unset("HOME");
         },
         true, "failed to enable launch at login: could not find the home directory"},
        {[&] {
             home.env.set("HOME", home.home().string());
             write_file(home.home() / ".config" / "autostart", "a file in the way");
         },
         true,
         "failed to enable launch at login: cannot create"},
        {[&] {
             fs::remove(home.home() / ".config" / "autostart");
             fs::create_directories(entry() / "x");  // a non-empty folder where the entry goes
         },
         false, "failed to disable launch at login: cannot remove"},
    };
    // The rows run in order and build on each other: the second gives HOME back and puts a file
    // where the folder should be, the third removes that file and puts a folder in place of the
    // entry.
    for (auto& c : cases) {
        c.arrange();
        auto result = autostart::set_launch_at_login(kit, c.enable);
        ASSERT_FALSE(result) << c.error_start;
        EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << result.error();
        EXPECT_EQ(setting(), "false");
    }
}

TEST(LaunchAtLoginEntry, RefusesWhatCannotBeWrittenSafely) {
    struct Case {
        std::string name;
        std::string program;
        std::string error_start;
    } cases[] = {
        {"Tolvane", "", "the executable path is missing"},
        {"Tolvane", "bin/tolvane", "the executable path bin/tolvane is not absolute"},
        {"Tolvane", "/bin/x\nName=evil", "the command line cannot be written"},
        {"Tol/vane", "/bin/x", "invalid application name"},
    };
    // A newline in the program would end the Exec line and let the rest pass as a key of its own,
    // here a second Name.
    for (const auto& c : cases) {
        auto text = LaunchAtLogin(c.name, c.program, {"--background"}).entry_text();
        ASSERT_FALSE(text) << c.program;
        EXPECT_EQ(text.error().rfind(c.error_start, 0), 0u) << text.error();
    }
    auto own = LaunchAtLogin::for_this_program("Tolvane").entry_text();
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(read_exec(exec_line(*own)).back(), "--background");
    // /proc/self/exe links to the running program, so the entry must name this test binary by its
    // resolved path.
    EXPECT_EQ(read_exec(exec_line(*own)).front(), fs::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace tolvane::shell_testing
