/*
 * Drives the page commands through the fake kit as a page would: a window is opened, its address
 * set, a command sent, and the loop pumped until the answer arrives. The access check admits
 * everything here, so each refusal comes from the commands' own checks of window label, address
 * and action. Deep-link tests share pending prompts with the tray code by window label, and the
 * service log tests share a database record and a log file. Log reads run on worker threads, which
 * the fixture joins before the kit goes away.
 */
#include "src/app_state/shell_fixture.hpp"
#include "src/page_commands/dispatch.hpp"
#include "src/page_commands/service_log.hpp"
#include "src/tray/prompts.hpp"
#include "src/util/util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tolvane::page_commands {
namespace {

// As the application does: closing the last window leaves the loop running.
void keep_running(desktop_kit::FakeKit& kit) {
    // A request without a code comes from the last window closing and is held back; an exit with a
    // code goes through. Without this, tests that close their only window could not go on using
    // the loop.
    kit.start([](desktop_kit::Kit&, desktop_kit::RunEvent& event) {
        auto* request = std::get_if<desktop_kit::ExitRequested>(&event);
        if (request && !request->code()) request->prevent_exit();
    });
}

using desktop_kit::Json;
using namespace shell_testing;

// The confirmation prefix followed by an id. One test appends the action to it to get a separate
// window for each round.
const std::string deeplink_label = "deeplink-confirm-request0123456789abcdef0123456789abcdef";

class PageCommandsTest : public ShellTest {
protected:
    PageCommandsTest() {
        keep_running(kit);
        // Admit every call, so that the commands' own guards are what is tested.
        kit.set_access_check([](const desktop_kit::PageCall&) { return true; });
        PageCommands commands;
        commands.version = "0.1.44";
        // The command gets a way to start its task instead of starting threads itself. The fixture
        // keeps those threads, so it can wait for them at the end.
        commands.read_service_log = [this](desktop_kit::PageInvocation& invocation) {
            read_service_log(kit, invocation, [this](std::function<void()> task) {
                workers.emplace_back(std::move(task));
            });
        };
        kit.set_command_dispatcher(page_command_dispatcher(kit, std::move(commands)));
    }
    // Destroying a thread that is still joinable ends the program. The join also has to happen
    // here, while the kit and state the tasks use, which belong to the base class, still exist.
    ~PageCommandsTest() override {
        for (auto& w : workers) w.join();
    }

    // A failed ASSERT_TRUE leaves only this helper, not the calling test, which then goes on
    // without the window.
    void open(const std::string& label, const std::string& page) {
        desktop_kit::WindowSpec spec;
        spec.label = label;
        spec.page = page;
        spec.navigation_guard = [](std::string_view) { return true; };
        ASSERT_TRUE(kit.open_window(std::move(spec)));
    }
    // The page's call, answered (after the workers of task commands finish).
    desktop_kit::Result<Json> call(const std::string& label, const std::string& command, Json args) {
        auto id = kit.page_call(label, command, std::move(args));
        // The loop has to be pumped while waiting, since a plain blocking wait would leave the
        // main thread's work undone.
        EXPECT_TRUE(kit.pump_until([&] { return kit.page_answer(id).has_value(); }, std::chrono::seconds(5)));
        auto answer = kit.page_answer(id);
        // A timeout becomes an ordinary error, so the caller's comparison fails with a readable
        // text instead of reading an empty optional.
        if (!answer) return support::unexpected(std::string("no answer"));
        return *answer;
    }
    // Puts success and failure into one string, so a table of cases needs a single expected
    // column.
    static std::string error_of(const desktop_kit::Result<Json>& r) { return r ? "<ok>" : r.error(); }

    std::vector<std::thread> workers;
};

TEST_F(PageCommandsTest, NamesOutsideTheFiveAndBadArgumentsAreAnsweredByTheFramework) {
    open("about", "about.html");
    // Names must match exactly: a capital letter, a trailing space or another spelling is an
    // unknown command.
    for (std::string name : {"About_action", "about_action ", "openUrl"}) {
        EXPECT_EQ(error_of(call("about", name, {{"action", "info"}})), "Command " + name + " not found");
    }
    EXPECT_EQ(error_of(call("about", "about_action", Json::object())),
              "invalid args `action` for command `about_action`: missing required key");
    EXPECT_EQ(error_of(call("about", "about_action", {{"action", 3}})),
              "invalid args `action` for command `about_action`: invalid type, expected a string");
    // A known name whose body the application does not provide counts as unknown.
    EXPECT_EQ(error_of(call("about", "onboarding_action", {{"action", "setup"}})),
              "Command onboarding_action not found");
    EXPECT_TRUE(kit.has_window("about"));
}

TEST_F(PageCommandsTest, AboutAnswersOnlyItsOwnWindowOnTheAppOrigin) {
    open("about", "about.html");
    open("welcome", "index.html");
    struct Case {
        std::string label;
        std::optional<std::string> url;
        std::string action;
        std::string expected;  // "<ok>" or the error
    };
    const std::string refused(refusal::about);
    const std::vector<Case> cases{
        {"about", "tolvane-app://localhost/about.html", "info", "<ok>"},
        {"about", "tolvane-app://localhost:8080/elsewhere.html?q#f", "info", "<ok>"},  // path and port play no part
        {"welcome", "tolvane-app://localhost/index.html", "info", refused},
        {"welcome", "tolvane-app://localhost/index.html", "close", refused},
        {"about", "https://example.com/about.html", "info", refused},
        {"about", "https://example.com/about.html", "close", refused},
        {"about", "tolvane-app://localhost/about.html", "", "Unknown About action"},
        {"about", "tolvane-app://localhost/about.html", "Info", "Unknown About action"},
    };
    for (const auto& c : cases) {
        // Changes the address the window reports without opening another page, so the guard is
        // tested on the current address, not on the one the window was opened with.
        kit.set_page_url(c.label, c.url);
        auto answer = call(c.label, "about_action", {{"action", c.action}});
        EXPECT_EQ(error_of(answer), c.expected) << c.label << " " << *c.url << " " << c.action;
        if (answer) {
            EXPECT_EQ(*answer, (Json{{"version", "0.1.44"}}));
        }
    }
    // The refused "close" from the welcome window must have had no effect, not merely an error
    // answer.
    EXPECT_TRUE(kit.has_window("welcome"));
    kit.set_page_url("about", "tolvane-app://localhost/about.html");
    kit.clear_calls();
    auto closed = call("about", "about_action", {{"action", "close"}});
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->is_null());
    // The window goes only once the loop has run, after the page has had its answer.
    kit.pump();
    EXPECT_FALSE(kit.has_window("about"));
}

TEST_F(PageCommandsTest, DeeplinkGuardNeedsPrefixOriginExactPathAndKnownAction) {
    open(deeplink_label, "deeplink.html");
    open("deeplink-confirm-", "deeplink.html");
    // The right page under a label without the prefix, so that only the label can be the reason
    // for its refusal.
    open("about", "deeplink.html");
    const std::string refused(refusal::deeplink);
    const std::string gone(confirmation_gone);
    struct Case {
        std::string label, url, action, expected;
    };
    // No prompt is registered in this test, so a call that passes the guard fails with the "gone"
    // text. That tells it apart from a refusal. A query does not matter, but a trailing slash or a
    // capital in the action does.
    const std::vector<Case> cases{
        {deeplink_label, "tolvane-app://localhost/deeplink.html?x=1", "read", gone},  // guard passed
        {"deeplink-confirm-", "tolvane-app://localhost/deeplink.html", "read", gone},
        {deeplink_label, "tolvane-app://localhost/deeplink.html/", "read", refused},
        {deeplink_label, "tolvane-app://localhost/index.html", "read", refused},
        {deeplink_label, "https://evil.example/deeplink.html", "open", refused},
        {deeplink_label, "tolvane-app://localhost/deeplink.html", "Read", refused},
        {deeplink_label, "tolvane-app://localhost/deeplink.html", "accept", refused},
        {"about", "tolvane-app://localhost/deeplink.html", "read", refused},
    };
    for (const auto& c : cases) {
        kit.set_page_url(c.label, c.url);
        EXPECT_EQ(error_of(call(c.label, "deeplink_action", {{"action", c.action}})), c.expected)
            << c.label << " " << c.url << " " << c.action;
    }
}

TEST_F(PageCommandsTest, DeeplinkReadThenDecideOnceAndClose) {
    for (auto [action, decision] : {std::pair<std::string, bool>{"open", true}, {"cancel", false}}) {
        SCOPED_TRACE(action);
        const std::string label = deeplink_label + action;
        open(label, "deeplink.html");
        auto [sender, receiver] = tray::decision_channel();
        const Json details = {{"endpoint", "E"}, {"workspace", "W"}, {"link", "tolvane://open/e/W/"}};
        // Stands in for the tray's side: the prompt is stored under the window's label, which is
        // how the command finds it, and the receiver stays with the test.
        tray::register_prompt(label, tray::PendingPrompt{std::move(sender), details});

        EXPECT_EQ(*call(label, "deeplink_action", {{"action", "read"}}), details);
        EXPECT_EQ(*call(label, "deeplink_action", {{"action", "read"}}), details);  // unchanged
        auto decided = call(label, "deeplink_action", {{"action", action}});
        ASSERT_TRUE(decided);
        EXPECT_TRUE(decided->is_null());
        // "open" arrives as true and "cancel" as false; an empty optional would mean that no
        // decision came.
        EXPECT_EQ(receiver.wait(), std::optional<bool>(decision));
        // Deciding removes the prompt, so a second decision finds nothing to answer.
        EXPECT_FALSE(tray::prompt_details(label));
        kit.pump();
        EXPECT_FALSE(kit.has_window(label));  // closed after the decision
    }
    // A window whose confirmation was decided already: "read" fails, a late decision still answers null.
    open(deeplink_label, "deeplink.html");
    EXPECT_EQ(error_of(call(deeplink_label, "deeplink_action", {{"action", "read"}})), confirmation_gone);
    // Nothing is registered under this label, yet the answer is null and the window closes, so a
    // late click does not leave a dead window behind.
    auto late = call(deeplink_label, "deeplink_action", {{"action", "open"}});
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->is_null());
    kit.pump();
    EXPECT_FALSE(kit.has_window(deeplink_label));
}

// Calls the guard as a plain function, without kit or windows. The page name in the address is
// arbitrary because only the origin counts, and an action allowed in one setup window is refused
// in the other.
TEST(OnboardingGuard, EachSetupWindowHasItsOwnActions) {
    const std::string app = "tolvane-app://localhost/whatever.html";
    struct Case {
        std::string label, url, action;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"welcome", app, "setup", true},
        {"welcome", app, "dismiss", true},
        {"welcome", app, "initialize", false},
        {"workspace-setup", app, "chooseDirectory", true},
        {"workspace-setup", app, "initialize", true},
        {"workspace-setup", app, "setup", false},
        {"workspace-setup", "https://example.com/setup.html", "initialize", false},
        {"about", app, "setup", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(onboarding_caller_allowed(c.label, c.url, c.action), c.allowed) << c.label << " " << c.action;
    }
}

// Adds one stored service to the fixture. Its id determines the window label, the page's query and
// the log file's name, so the tests derive all three from the record.
class ServiceLogTest : public PageCommandsTest {
protected:
    ServiceLogTest() {
        record.id = "s0123456789abcdef0123456789abcdef";
        record.workspace_id = "w1";
        record.worktree = (home.home() / "proj").string();
        record.command = "npm run daemon";
        record.last_status = "stopped";
        // Both opening the window and reading the log look the service up, and answer "Service not
        // found" without this row.
        state->db.with([&](db::Database& d) { ASSERT_TRUE(db::write_service(d, record)); });
        label = service_log_label(record.id);
    }
    std::string log_path() const { return (util::logs_dir() / (record.id + ".log")).string(); }
    db::ServiceRecord record;
    std::string label;
};

TEST_F(ServiceLogTest, OpensOneWindowPerServiceAndFocusesItAgain) {
    EXPECT_EQ(label, "service-log-" + util::workdir_hash(record.id));
    ASSERT_TRUE(open_service_log_window(kit, record.id));
    ASSERT_TRUE(open_service_log_window(kit, record.id));
    // The second call opens nothing. It brings the existing window back in this order: out of the
    // minimized state, visible, then focused.
    EXPECT_EQ(kit.calls(), (std::vector<std::string>{"open " + label + " log.html?id=" + record.id,
                                                      "unminimize " + label, "show " + label, "focus " + label}));
    auto window = kit.window_state(label);
    ASSERT_TRUE(window);
    // The title takes the last part of the worktree path and eight characters of the worktree's
    // hash, while the label uses the hash of the id.
    EXPECT_EQ(window->title, "Tolvane · Startup log · proj · " + util::workdir_hash(record.worktree).substr(0, 8));
    EXPECT_EQ(window->inner_size.width, 920);
    EXPECT_EQ(window->min_inner_size->height, 320);
    // The id is form-encoded: the space becomes + and the ampersand %26, so it cannot start a
    // second query parameter.
    EXPECT_EQ(service_log_page("s a&b"), "log.html?id=s+a%26b");

    // The window is still open, so this call takes the focusing path, and the failure of that step
    // must reach the caller.
    kit.fail_next("focus", label, "focus failed");
    EXPECT_EQ(open_service_log_window(kit, record.id).error(), "focus failed");
    EXPECT_EQ(open_service_log_window(kit, "s-missing").error(), "Service not found");
}

TEST_F(ServiceLogTest, OnlyTheServicesOwnWindowReadsItsLog) {
    ASSERT_TRUE(open_service_log_window(kit, record.id));
    auto answer = call(label, "read_service_log", {{"id", record.id}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"worktree", record.worktree}, {"status", "stopped"}, {"path", log_path()},
                             {"text", ""}}));  // no log file yet

    // This id has no row either, yet the answer is a refusal: access is checked before the lookup,
    // so a window cannot find out which other services exist.
    EXPECT_EQ(error_of(call(label, "read_service_log", {{"id", "s-other"}})), log_access_refused);
    kit.set_page_url(label, "https://example.com/log.html?id=" + record.id);
    EXPECT_EQ(error_of(call(label, "read_service_log", {{"id", record.id}})), log_access_refused);
    // An address that cannot be read gets its own error, distinct from a foreign one.
    kit.set_page_url(label, std::nullopt);
    EXPECT_EQ(error_of(call(label, "read_service_log", {{"id", record.id}})), unreadable_address);
    kit.set_page_url(label, "tolvane-app://localhost/log.html");
    EXPECT_EQ(error_of(call(label, "read_service_log", Json::object())),
              "invalid args `id` for command `read_service_log`: missing required key");

    // The window outlives its record. Its address no longer carries the id either, and the call
    // still passes the guard, so the label and origin are enough to reach the lookup.
    state->db.with([&](db::Database& d) { ASSERT_TRUE(db::remove_service(d, record.id)); });
    EXPECT_EQ(error_of(call(label, "read_service_log", {{"id", record.id}})), "Service not found");
    EXPECT_EQ(open_service_log_window(kit, record.id).error(), "Service not found");
}

TEST_F(ServiceLogTest, AnswersTheLastThousandLinesInFileOrder) {
    {
        // The inner block closes the stream, so all lines are on disk before the task reads them.
        std::ofstream out(log_path(), std::ios::binary);
        for (int i = 1; i <= 5000; ++i) out << "line " << i << "\n";
    }
    // Calls the task directly, without page, guard or worker, so only the reading is tested.
    auto answer = service_log_task(kit, record.id);
    ASSERT_TRUE(answer);
    const std::string text = (*answer)["text"];
    // Of 5000 lines the last 1000 remain, so the first is 5000 - 1000 + 1 = 4001.
    EXPECT_TRUE(text.starts_with("line 4001\nline 4002\n"));
    EXPECT_TRUE(text.ends_with("\nline 5000"));
    // The lines are joined without a final newline: 1000 lines have 999 separators.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 999);
}

}  // namespace
}  // namespace tolvane::page_commands
