/*
 * Runs host_log against a fake desktop and an isolated home, and checks the four places a line
 * reaches: error output, the in-memory list in the app state, logs/host.log under the data
 * directory, and a "log" event to listening pages. The fixture opens a window and subscribes its
 * page before a test logs anything; the tests then read the places back and compare them. They
 * also cover trimming, the limits on memory and file size, a logs folder that cannot be made, and
 * a kit without app state. Error output is captured around the calls, so it can be compared or
 * kept out of the test output.
 */
#include "src/app_state/shell_fixture.hpp"
#include "src/host_log/host_log.hpp"
#include "src/util/util.hpp"

#include <regex>
#include <vector>

namespace tolvane::shell_testing {
namespace {

using host_log::host_log;

class HostLogTest : public ShellTest {
protected:
    HostLogTest() {
        // Lets page calls through, so that the listen call below is accepted. The page must be
        // listening before the first host_log, or that line's event would find no listener.
        kit.set_access_check([](const desktop_kit::PageCall&) { return true; });
        EXPECT_TRUE(kit.open_window({"main", "index.html", "t", {800, 600}, std::nullopt, {}, {}}));
        kit.page_call("main", std::string(desktop_kit::listen_command), {{"event", "log"}});
        kit.pump();
    }
    fs::path log_file() const { return home.data_dir() / "logs" / "host.log"; }
    std::vector<std::string> file_lines() const {
        std::vector<std::string> lines;
        std::stringstream in(read_file(log_file()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Pumps first, so that events still queued are delivered, then keeps the payloads of "log"
    // events in order of arrival.
    std::vector<desktop_kit::Json> log_events() {
        kit.pump();
        std::vector<desktop_kit::Json> out;
        for (auto& [event, payload] : kit.page_events("main")) {
            if (event == "log") out.push_back(payload);
        }
        return out;
    }
};

TEST_F(HostLogTest, OneCallReachesErrorOutputMemoryFileAndPages) {
    ::testing::internal::CaptureStderr();
    std::uint64_t before = util::now_millis();
    host_log(kit, "daemon", "embedded daemon restarted\n\n");
    std::uint64_t after = util::now_millis();
    std::string err = ::testing::internal::GetCapturedStderr();

    // Both newlines at the end of the message go, and one is added to end the line.
    EXPECT_EQ(err, "[daemon] embedded daemon restarted\n");
    EXPECT_EQ(app_state::host_log_snapshot(*state), std::vector<std::string>{"[daemon] embedded daemon restarted"});
    auto lines = file_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"((\d+) \[daemon\] embedded daemon restarted)")));
    // The number that opens a file record is a time in milliseconds, so it must lie between the
    // two clock readings around the call.
    std::uint64_t stamp = std::stoull(m[1].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(log_events(),
              (std::vector<desktop_kit::Json>{{{"source", "daemon"}, {"line", "embedded daemon restarted"}}}));
}

TEST_F(HostLogTest, OnlyTrailingWhiteSpaceIsTrimmed) {
    // U+00A0 and U+3000 count as white space at the end; leading spaces, inner spaces and inner
    // line breaks stay.
    struct Case {
        std::string message;
        std::optional<std::string> kept;  // none: nothing logged anywhere
    } cases[] = {
        {"  indented", "  indented"},
        {"a  b \t\r\n", "a  b"},
        {"nbsp\u00a0\u3000", "nbsp"},
        {"line one\nline two\n", "line one\nline two"},
        {"   \n\t ", std::nullopt},
        {"", std::nullopt},
    };
    std::vector<std::string> expected_lines;
    std::vector<desktop_kit::Json> expected_events;
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        host_log(kit, "tray", c.message);
        if (!c.kept) continue;
        expected_lines.push_back("[tray] " + *c.kept);
        expected_events.push_back({{"source", "tray"}, {"line", *c.kept}});
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app_state::host_log_snapshot(*state), expected_lines);
    EXPECT_EQ(log_events(), expected_events);
    std::string expected_err;
    for (const auto& line : expected_lines) expected_err += line + "\n";
    EXPECT_EQ(err, expected_err);
    // The blank messages wrote nothing to the file either: one record per kept message.
    std::size_t records = 0;
    // Counts stamps rather than lines: the message with an inner line break fills two lines but
    // has one stamp, so five lines hold four records.
    for (const auto& line : file_lines()) records += std::regex_search(line, std::regex(R"(^\d+ \[tray\])"));
    EXPECT_EQ(records, expected_lines.size());
}

TEST_F(HostLogTest, MemoryKeepsTheNewest2000Lines) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2001; ++i) host_log(kit, "service", "line " + std::to_string(i));
    ::testing::internal::GetCapturedStderr();
    auto lines = app_state::host_log_snapshot(*state);
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_EQ(lines.front(), "[service] line 1");
    EXPECT_EQ(lines.back(), "[service] line 2000");
}

TEST_F(HostLogTest, FileLargerThanOneMebibyteIsStartedAfresh) {
    struct Case {
        std::size_t size;
        bool deleted;
    } cases[] = {{host_log::max_file_bytes + 1, true}, {host_log::max_file_bytes, false}};
    // One byte over the limit discards the old content; a file of exactly the limit is kept and
    // appended to.
    for (const auto& c : cases) {
        write_file(log_file(), std::string(c.size, 'x'));
        ::testing::internal::CaptureStderr();
        host_log(kit, "runtime", "after");
        ::testing::internal::GetCapturedStderr();
        std::string text = read_file(log_file());
        if (c.deleted) {
            EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d+ \[runtime\] after\n)"))) << text.size();
        } else {
            EXPECT_GT(text.size(), c.size);
            EXPECT_EQ(text.substr(0, c.size), std::string(c.size, 'x'));
        }
    }
}

TEST_F(HostLogTest, UnwritableLogsFolderStillReachesMemoryAndPages) {
    // The data directory is a plain file, so the logs folder cannot be made.
    fs::remove_all(home.data_dir());
    write_file(home.data_dir(), "not a folder");
    ::testing::internal::CaptureStderr();
    host_log(kit, "window", "failed to open about window");
    std::string err = ::testing::internal::GetCapturedStderr();
    // The failed file write adds no line of its own to error output or memory.
    EXPECT_EQ(err, "[window] failed to open about window\n");
    EXPECT_EQ(app_state::host_log_snapshot(*state), std::vector<std::string>{"[window] failed to open about window"});
    EXPECT_EQ(log_events().size(), 1u);
}

TEST(HostLogWithoutState, StillWritesTheFile) {
    IsolatedHome home;
    // No app state is registered with this kit, so there is no memory list to fill; error output
    // and the file must work without it.
    desktop_kit::FakeKit kit;
    ::testing::internal::CaptureStderr();
    host_log(kit, "lifecycle", "exit");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[lifecycle] exit\n");
    EXPECT_TRUE(std::regex_match(read_file(home.data_dir() / "logs" / "host.log"),
                                 std::regex(R"(\d+ \[lifecycle\] exit\n)")));
}

}  // namespace
}  // namespace tolvane::shell_testing
