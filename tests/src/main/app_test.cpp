// The application's tray actions that run on the main thread, and the run-event handler, on the fake
// desktop: what reaches the clipboard, the windows, the database and the host log.
#include "src/app_state/shell_fixture.hpp"
#include "src/autostart/autostart.hpp"
#include "src/daemon_host/daemon_host.hpp"
#include "src/db/db.hpp"
#include "src/db/settings.hpp"
#include "src/main/app.hpp"
#include "src/services/app_host.hpp"
#include "src/services/app_wiring.hpp"
#include "src/tray/menu.hpp"
#include "src/util/util.hpp"

#include <gmock/gmock.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

namespace tolvane::app {
namespace {

namespace act = app_state::tray_action;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_testing::write_file;

// Kills a process group the test started, however the test ends, and reaps its leader.
class GroupGuard {
public:
    // Takes the positive group id, which is also the leader's process id: the destructor negates
    // it to signal the whole group and passes it as it is to waitpid.
    explicit GroupGuard(pid_t group) : group_(group) {}
    ~GroupGuard() {
        ::kill(-group_, SIGKILL);
        ::waitpid(group_, nullptr, WNOHANG);
    }
    // A copy would signal the same id a second time, when the system may already have given it to
    // another process.
    GroupGuard(const GroupGuard&) = delete;
    GroupGuard& operator=(const GroupGuard&) = delete;

private:
    pid_t group_;
};

class AppTest : public shell_testing::ShellTest {
protected:
    // Fills the daemon slot with a handle, which is enough for the actions to see a daemon as
    // ready; no process is started.
    void use_daemon(const std::string& endpoint_id) {
        state->daemon.with([&](auto& slot) { slot = app_state::DaemonHandle{{endpoint_id, 4100, 4200}}; });
    }
    // Gives an empty string for an empty log, as back() on an empty vector is undefined.
    std::string last_log() {
        auto lines = app_state::host_log_snapshot(*state);
        return lines.empty() ? std::string() : lines.back();
    }
};

TEST_F(AppTest, CopyActionsPutTextOnTheClipboardOnlyWithADaemon) {
    // The id has 64 characters and starts in upper case. It is copied unchanged, while the link
    // below carries it in lower case: "ABCDEF1…" becomes "abcdef1…".
    const std::string id = "ABCDEF" + std::string(58, '1');
    const std::string tree = home.home().string();
    const std::string link = "https://tolvane.dev/s/abcdef" + std::string(58, '1') + "/" + util::workdir_hash(tree) + "/";
    struct Case {
        const char* name;
        bool daemon;
        std::optional<std::string> clipboard_failure;
        app_state::TrayAction action;
        std::optional<std::string> clipboard;  // none: untouched
        std::string log;
    };
    // A full id is not written to the log: after a copy, the line shows an ellipsis and the last
    // 11 characters. A link is logged whole.
    const std::vector<Case> cases = {
        {"id without daemon", false, std::nullopt, act::CopyEndpointId{}, std::nullopt,
         "[tray] Endpoint ID is unavailable: the embedded daemon is not running"},
        {"link without daemon", false, std::nullopt, act::CopyDeepLink{tree}, std::nullopt,
         "[tray] cannot copy deep link: daemon is not ready"},
        {"id", true, std::nullopt, act::CopyEndpointId{}, id, "[tray] Copied Endpoint ID …" + std::string(11, '1')},
        {"link", true, std::nullopt, act::CopyDeepLink{tree}, link, "[tray] Copied deep link " + link},
        {"id, clipboard refuses", true, "no owner", act::CopyEndpointId{}, std::nullopt,
         "[tray] failed to copy Endpoint ID: no owner"},
        {"link, clipboard refuses", true, "no owner", act::CopyDeepLink{tree}, std::nullopt,
         "[tray] failed to copy deep link: no owner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new kit per case starts with an untouched clipboard. The app state is shared, so its
        // log grows from case to case and only the last line is compared.
        desktop_kit::FakeKit fresh;
        app_state::register_app_state(fresh, state);
        // Empties the slot that an earlier case may have filled, so the order of the cases does
        // not matter.
        state->daemon.with([](auto& slot) { slot.reset(); });
        if (c.daemon) use_daemon(id);
        // The text given here comes back as the reason after the colon in the expected log line.
        if (c.clipboard_failure) fresh.fail_next("clipboard", "", *c.clipboard_failure);
        handle_tray_action(fresh, c.action);
        EXPECT_EQ(fresh.clipboard_text(), c.clipboard);
        EXPECT_EQ(last_log(), c.log);
    }
}

TEST_F(AppTest, FixedWindowsOpenOnceAndComeToTheFront) {
    handle_tray_action(kit, act::ShowAbout{});
    handle_tray_action(kit, act::ShowAbout{});
    auto calls = kit.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open about about.html"), 1);
    // Two focus calls for one open: the first action also brings its new window to the front, and
    // the second finds the window and just focuses it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "focus about"), 2);
    auto about = kit.window_state("about");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->title, "About Tolvane");
    EXPECT_EQ(about->inner_size.width, 680);
    ASSERT_TRUE(about->min_inner_size);
    EXPECT_EQ(about->min_inner_size->width, 640);

    // A window that fails to open is logged under the category of its action, here "account" for
    // signing in.
    kit.fail_next("open", "login", "no display");
    handle_tray_action(kit, act::SignIn{});
    EXPECT_EQ(last_log(), "[account] no display");
}

// Auto-start on a worktree without a service: a new record, switched the other way; nothing starts when
// it is switched off.
TEST_F(AppTest, SetAutoStartStoresANewRecord) {
    const std::string tree = home.home().string();
    // The last field is the present state, not the wanted one: true means auto-start is on, so the
    // action stores the record with enabled false.
    handle_tray_action(kit, act::SetAutoStart{"w1", tree, true});
    auto record = state->db.with([&](db::Database& d) { return db::find_service(d, "w1", tree); });
    // Two checks in one: the read succeeded, and it found a record.
    ASSERT_TRUE(record && *record);
    // A generated id is the letter s followed by 32 lower-case hexadecimal digits.
    EXPECT_TRUE(std::regex_match((*record)->id, std::regex("s[0-9a-f]{32}")));
    EXPECT_FALSE((*record)->enabled);
    EXPECT_TRUE((*record)->exposed);
    EXPECT_TRUE((*record)->auto_restart);
    EXPECT_EQ((*record)->port, 0);
    EXPECT_EQ((*record)->last_status, "stopped");
    EXPECT_EQ((*record)->last_url, "");
    EXPECT_EQ((*record)->command, "npm run daemon");
    EXPECT_EQ(last_log(), "[service] disabled auto-start with the app (the current process keeps running)");
    // An empty process table shows that switching off did not start the new service.
    EXPECT_TRUE(state->processes.lock()->empty());
}

// The tray's actions that change the database, the launch-at-login entry or the daemon, with the
// service host the desktop registers; workers are done once no hold of the kit is left.
class TrayActionTest : public AppTest {
protected:
    // The service host and the login entry must be registered with the kit before an action runs,
    // since the handler is given nothing but the kit and the action.
    TrayActionTest() {
        kit.manage(std::make_shared<services::ServiceHost>(
            services::app_service_host(kit, services::app_service_wiring(kit))));
        kit.manage(std::make_shared<autostart::LaunchAtLogin>("Tolvane", "/usr/bin/true",
                                                               std::vector<std::string>{"--background"}));
    }
    // Runs before the base fixture is torn down, so services a test left running are stopped while
    // the kit and the state still exist.
    ~TrayActionTest() override { services::stop_all_services(service_host(kit)); }

    // Runs the action and serves the main thread until its workers (and the tray refresh) have ended.
    void act(const app_state::TrayAction& action) {
        handle_tray_action(kit, action);
        // pump_until gives false when the holds have not gone within 30 s, which fails the test
        // instead of hanging it.
        EXPECT_TRUE(kit.pump_until([&] { return kit.holds() == 0; }, 30s));
    }
    // Tells whether the tray has been built at all in this test, not how often, so a false result
    // means something only before the first refresh.
    bool tray_rebuilt() { return kit.tray_state(std::string(tray::tray_id)).has_value(); }
    std::vector<std::string> logs() { return app_state::host_log_snapshot(*state); }
    // The last host-log line of the category ("[category] ..."), empty when there is none.
    std::string last_of(std::string_view category) {
        const std::string prefix = "[" + std::string(category) + "] ";
        auto lines = logs();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->starts_with(prefix)) return *it;
        }
        return {};
    }
    bool logged(const std::string& line) {
        auto lines = logs();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Returns whatever the function returns. Functions that use ASSERT macros must return void,
    // because a failed ASSERT is a plain return.
    template <class F>
    decltype(auto) with_db(F&& f) {
        return state->db.with(std::forward<F>(f));
    }
    void put_history(const std::string& key, const std::string& workspace_id) {
        db::HistoryRecord h;
        h.key = key;
        h.label = key;
        h.url = "http://127.0.0.1:42001/";
        h.workspace_id = workspace_id;
        h.visited_at = 7;
        // A failed ASSERT in here leaves just this function, and the test goes on with the row
        // missing.
        with_db([&](db::Database& d) {
            auto txn = d.begin_write();
            ASSERT_TRUE(txn);
            auto t = txn->open_table(db::table::history);
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->put(key, h.serialize().value()));
            ASSERT_TRUE(txn->commit());
        });
    }
    std::size_t history_size() {
        return with_db([](db::Database& d) { return db::list_history(d).value().size(); });
    }
};

// The question names the workspace as stored; only Yes removes it, its services (a running one is
// stopped first) and its history; the folder stays.
TEST_F(TrayActionTest, DeleteWorkspaceOnlyAfterYes) {
    // Double quotes and an apostrophe check that the name reaches the question and the log line
    // unescaped.
    const std::string name = "my \"best\" app's";
    const std::string root = home.home().string();
    with_db([&](db::Database& d) {
        ASSERT_TRUE(db::write_workspace(d, db::Workspace{"w1", name, root, 0, 1}));
        for (const char* id : {"s1", "s2"}) {
            db::ServiceRecord s;
            s.id = id;
            s.workspace_id = "w1";
            s.worktree = root + "/" + id;
            s.command = "npm run daemon";
            s.last_status = "stopped";
            ASSERT_TRUE(db::write_service(d, s));
        }
    });
    put_history("local:w1:" + root, "w1");
    // This entry belongs to another workspace and must survive the removal, which is why the
    // history size is 1 afterwards.
    put_history("local:w9:/other", "w9");
    // s1 runs: a process of its own group.
    const pid_t child = ::fork();
    // Child and parent both call setpgid, so the group exists before either goes on, whichever
    // runs first. _exit is reached only if execl fails.
    if (child == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::setpgid(child, child);
    // Made after the check on fork: with a failed fork's -1, the guard's negated id would address
    // process 1.
    GroupGuard guard(child);
    {
        // The block releases the table before the action runs, as its workers need the same lock
        // to stop the service.
        auto table = state->processes.lock();
        // Enters the sleeping process as service s1, then marks it as running, so that removal has
        // a live process to stop. s2 has a record but no process.
        auto entry = services::starting_entry(services::ChildProcess(static_cast<std::uint32_t>(child)), 42001, 0);
        entry.status = "running";
        table->emplace("s1", std::move(entry));
    }

    // The answer is queued before the action, because the box is shown and answered while the
    // action runs.
    kit.queue_message_box_answer(desktop_kit::message_box_no);
    act(app_state::tray_action::DeleteWorkspace{"w1"});
    ASSERT_EQ(kit.message_boxes().size(), 1u);
    EXPECT_EQ(kit.message_boxes()[0].message,
              "Remove workspace \"" + name + "\" from Tolvane?\nFiles on disk are not deleted.");
    EXPECT_TRUE(with_db([](db::Database& d) { return db::read_workspace(d, "w1").value().has_value(); }));
    EXPECT_EQ(with_db([](db::Database& d) { return db::list_services(d).value().size(); }), 2u);
    // Signal 0 sends nothing and just tests whether the process exists.
    EXPECT_EQ(::kill(child, 0), 0) << "the running service was stopped";
    EXPECT_FALSE(tray_rebuilt());

    kit.queue_message_box_answer(desktop_kit::message_box_yes);
    act(app_state::tray_action::DeleteWorkspace{"w1"});
    EXPECT_FALSE(with_db([](db::Database& d) { return db::read_workspace(d, "w1").value().has_value(); }));
    EXPECT_TRUE(with_db([](db::Database& d) { return db::list_services(d).value().empty(); }));
    EXPECT_EQ(history_size(), 1u);
    // A process that has ended but was not waited for still accepts signal 0, so failure here
    // shows that the service was both stopped and reaped.
    EXPECT_NE(::kill(child, 0), 0) << "the running service still runs";
    EXPECT_TRUE(state->processes.lock()->empty());
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(logged("[workspace] removed workspace " + name));
    EXPECT_TRUE(tray_rebuilt());

    // A workspace that is gone asks nothing.
    act(app_state::tray_action::DeleteWorkspace{"w1"});
    // Still the two questions from No and Yes: the third action found no workspace and showed no
    // box.
    EXPECT_EQ(kit.message_boxes().size(), 2u);
}

// The direction comes from the launch-at-login entry, or from the stored setting when the entry cannot
// be looked at; a refusal is logged and refreshes nothing.
TEST_F(TrayActionTest, ToggleAutostartDirectionAndFallback) {
    const fs::path entry = home.home() / ".config" / "autostart" / "Tolvane.desktop";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string stored;  // the setting "autostart"
        bool entry_after;
        std::string autostart_after;
        std::string log;
    };
    // In the first two cases the stored setting contradicts the entry, so the result shows that
    // the entry decides: absent with "true" stored still switches on. In the last two the entry
    // cannot be read, and the stored value is what gets reversed.
    const std::vector<Case> cases = {
        {"entry absent: on", [] {}, "true", true, "true", "[autostart] enabled launch at login"},
        {"entry present: off", [&] { write_file(entry, "[Desktop Entry]\n"); }, "false", false, "false",
         "[autostart] disabled launch at login"},
        // A link to itself: the entry cannot be looked at, but it can be replaced or removed.
        {"unknown, stored on: off", [&] { fs::create_symlink(entry, entry); }, "true", false, "false",
         "[autostart] disabled launch at login"},
        {"unknown, stored off: on", [&] { fs::create_symlink(entry, entry); }, "false", true, "true",
         "[autostart] enabled launch at login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the entry or link the previous case left, so that each case prepares its own
        // from an empty folder.
        fs::remove_all(home.home() / ".config");
        fs::create_directories(entry.parent_path());
        c.prepare();
        ASSERT_TRUE(with_db([&](db::Database& d) { return db::write_setting(d, "autostart", c.stored); }));
        state->tray_signature.with([](auto& signature) { signature.reset(); });
        act(app_state::tray_action::ToggleAutostart{});
        // After the last case this also shows that the link to itself was replaced by a real file.
        EXPECT_EQ(fs::is_regular_file(entry), c.entry_after);
        EXPECT_EQ(with_db([](db::Database& d) { return db::read_setting(d, "autostart").value(); }),
                  c.autostart_after);
        EXPECT_EQ(last_of("autostart"), c.log);
    }

    // Refused: the configuration folder is a file.
    fs::remove_all(home.home() / ".config");
    // With a file in place of the folder there is no entry, so the action tries to switch on and
    // fails when it creates the folder.
    write_file(home.home() / ".config", "not a folder");
    state->tray_signature.with([](auto& signature) { signature.reset(); });
    const auto refreshes = kit.calls().size();
    act(app_state::tray_action::ToggleAutostart{});
    // rfind from position 0 looks at the start of the line alone, so 0 means that the line begins
    // with this text; the path and system reason after it are left open.
    EXPECT_EQ(last_of("autostart").rfind("[autostart] failed to enable launch at login: cannot create ", 0), 0u)
        << last_of("autostart");
    EXPECT_EQ(kit.calls().size(), refreshes) << "the tray was rebuilt";
}

// Clearing the history refreshes the tray; a failed clear keeps it all and refreshes nothing.
TEST_F(TrayActionTest, ClearHistory) {
    put_history("local:w1:/a", "w1");
    put_history("remote:e:h", "");
    with_db([](db::Database& d) {
        // Fails the start of a write transaction and lets other operations pass, so history_size()
        // can still read the rows while the hook is set.
        d.set_fault_hook([](const support::kv::OpInfo& op) -> std::optional<support::Error> {
            if (op.op == support::kv::Op::BeginWrite) {
                return support::Error::with_message(support::kv::KvError::Injected, "injected fault");
            }
            return std::nullopt;
        });
    });
    act(app_state::tray_action::ClearHistory{});
    // The line names the step that failed, not the injected error's own text.
    EXPECT_EQ(last_of("history"), "[history] failed to clear history: begin history clear");
    EXPECT_EQ(history_size(), 2u);
    EXPECT_FALSE(tray_rebuilt());

    // The hook stays in force until it is replaced, so it must go before the second clear.
    with_db([](db::Database& d) { d.set_fault_hook({}); });
    act(app_state::tray_action::ClearHistory{});
    EXPECT_TRUE(logged("[history] cleared workspace history"));
    EXPECT_EQ(history_size(), 0u);
    EXPECT_TRUE(tray_rebuilt());
}

// A page the opener refuses is not recorded as visited.
TEST_F(TrayActionTest, VisitWorkspaceRecordsNothingWhenTheOpenerRefuses) {
    const std::string tree = home.home().string();
    // One address with a scheme the opener refuses and one that is blank.
    for (const std::string url : {"ftp://127.0.0.1/x", " "}) {
        SCOPED_TRACE(url);
        act(app_state::tray_action::VisitWorkspace{"w1", tree, url});
        EXPECT_EQ(last_of("tray").rfind("[tray] failed to open: ", 0), 0u) << last_of("tray");
        EXPECT_EQ(history_size(), 0u);
    }
}

// Switching auto-start on stores the record enabled and starts the service without waiting for it; its
// failure is logged under "tray" and the tray is refreshed all the same.
TEST_F(TrayActionTest, SetAutoStartSwitchedOnStartsTheService) {
    const std::string tree = home.home().string();
    // The present state is off, so this switches on. No workspace "w-unknown" has been stored, yet
    // the record is written before the start is tried.
    act(app_state::tray_action::SetAutoStart{"w-unknown", tree, false});
    auto record = with_db([&](db::Database& d) { return db::find_service(d, "w-unknown", tree); });
    ASSERT_TRUE(record && *record);
    EXPECT_TRUE(std::regex_match((*record)->id, std::regex("s[0-9a-f]{32}")));
    // The record stays enabled although the start fails: the failure is logged and does not undo
    // the setting.
    EXPECT_TRUE((*record)->enabled);
    EXPECT_TRUE((*record)->exposed);
    EXPECT_TRUE((*record)->auto_restart);
    EXPECT_EQ((*record)->port, 0);
    EXPECT_EQ((*record)->last_url, "");
    // act() returns after the workers have ended, so the failure of the background start is
    // already in the log.
    EXPECT_EQ(last_of("tray").rfind("[tray] failed to start service: ", 0), 0u) << last_of("tray");
    EXPECT_TRUE(tray_rebuilt());
}

// The tray's daemon restart is the built-in API's: the same host-log lines around it.
TEST_F(TrayActionTest, RestartDaemonTakesTheSharedRestartPath) {
    daemon_host::HostSettings settings;
    settings.run = [](daemon_host::DaemonOptions, daemon_host::ReadySender,
                      support::http::Router) -> boost::asio::awaitable<support::Expected<void, std::string>> {
        co_return support::unexpected(std::string("no relay"));
    };
    daemon_host::register_host_settings(kit, settings);
    act(app_state::tray_action::RestartDaemon{});
    std::vector<std::string> daemon_lines;
    for (const auto& line : logs()) {
        // Keeps one category, since the log may hold lines of others; the whole list is then
        // compared, so an extra daemon line would fail too.
        if (line.starts_with("[daemon] ")) daemon_lines.push_back(line);
    }
    EXPECT_EQ(daemon_lines, (std::vector<std::string>{
                                "[daemon] restarting embedded daemon…",
                                "[daemon] failed to restart daemon: daemon exited during startup: no relay"}));
    EXPECT_TRUE(tray_rebuilt());
}

TEST_F(AppTest, ExitRequestsPassOnlyWithACodeOrWhileQuitting) {
    struct Case {
        const char* name;
        bool quitting;
        std::optional<std::int32_t> code;
        bool prevented;
        std::string log;
    };
    // Code 0 is still a code: it lets the exit pass, while a request without one is held back
    // unless the application is quitting.
    const std::vector<Case> cases = {
        {"last window closed", false, std::nullopt, true, "[lifecycle] all windows closed; continuing in the tray"},
        {"explicit code", false, 0, false, "[lifecycle] exit requested code=Some(0) windows=0"},
        {"quitting", true, std::nullopt, false, "[lifecycle] exit requested code=None windows=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->quitting = c.quitting;
        // The handler records its decision in the event itself, so the same variable is read again
        // after the call.
        desktop_kit::RunEvent event = desktop_kit::ExitRequested(c.code);
        run_event_handler(kit, event);
        EXPECT_EQ(std::get<desktop_kit::ExitRequested>(event).exit_prevented(), c.prevented);
        EXPECT_EQ(last_log(), c.log);
    }
}

}  // namespace
}  // namespace tolvane::app
