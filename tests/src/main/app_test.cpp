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

class AppTest : public shell_testing::ShellTest {
protected:
    void use_daemon(const std::string& endpoint_id) {
        state->daemon.with([&](auto& slot) { slot = app_state::DaemonHandle{{endpoint_id, 4100, 4200}}; });
    }
    std::string last_log() {
        auto lines = app_state::host_log_snapshot(*state);
        return lines.empty() ? std::string() : lines.back();
    }
};

TEST_F(AppTest, CopyActionsPutTextOnTheClipboardOnlyWithADaemon) {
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
        desktop_kit::FakeKit fresh;
        app_state::register_app_state(fresh, state);
        state->daemon.with([](auto& slot) { slot.reset(); });
        if (c.daemon) use_daemon(id);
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
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "focus about"), 2);
    auto about = kit.window_state("about");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->title, "About Tolvane");
    EXPECT_EQ(about->inner_size.width, 680);
    ASSERT_TRUE(about->min_inner_size);
    EXPECT_EQ(about->min_inner_size->width, 640);

    kit.fail_next("open", "login", "no display");
    handle_tray_action(kit, act::SignIn{});
    EXPECT_EQ(last_log(), "[account] no display");
}

// Auto-start on a worktree without a service: a new record, switched the other way; nothing starts when
// it is switched off.
TEST_F(AppTest, SetAutoStartStoresANewRecord) {
    const std::string tree = home.home().string();
    handle_tray_action(kit, act::SetAutoStart{"w1", tree, true});
    auto record = state->db.with([&](db::Database& d) { return db::find_service(d, "w1", tree); });
    ASSERT_TRUE(record && *record);
    EXPECT_TRUE(std::regex_match((*record)->id, std::regex("s[0-9a-f]{32}")));
    EXPECT_FALSE((*record)->enabled);
    EXPECT_TRUE((*record)->exposed);
    EXPECT_TRUE((*record)->auto_restart);
    EXPECT_EQ((*record)->port, 0);
    EXPECT_EQ((*record)->last_status, "stopped");
    EXPECT_EQ((*record)->last_url, "");
    EXPECT_EQ((*record)->command, "npm run daemon");
    EXPECT_EQ(last_log(), "[service] disabled auto-start with the app (the current process keeps running)");
    EXPECT_TRUE(state->processes.lock()->empty());
}

// The tray's actions that change the database, the launch-at-login entry or the daemon, with the
// service host the desktop registers; workers are done once no hold of the kit is left.
class TrayActionTest : public AppTest {
protected:
    TrayActionTest() {
        kit.manage(std::make_shared<services::ServiceHost>(
            services::app_service_host(kit, services::app_service_wiring(kit))));
        kit.manage(std::make_shared<autostart::LaunchAtLogin>("Tolvane", "/usr/bin/true",
                                                               std::vector<std::string>{"--background"}));
    }
    ~TrayActionTest() override { services::stop_all_services(service_host(kit)); }

    // Runs the action and serves the main thread until its workers (and the tray refresh) have ended.
    void act(const app_state::TrayAction& action) {
        handle_tray_action(kit, action);
        EXPECT_TRUE(kit.pump_until([&] { return kit.holds() == 0; }, 30s));
    }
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
    const std::vector<Case> cases = {
        {"last window closed", false, std::nullopt, true, "[lifecycle] all windows closed; continuing in the tray"},
        {"explicit code", false, 0, false, "[lifecycle] exit requested code=Some(0) windows=0"},
        {"quitting", true, std::nullopt, false, "[lifecycle] exit requested code=None windows=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->quitting = c.quitting;
        desktop_kit::RunEvent event = desktop_kit::ExitRequested(c.code);
        run_event_handler(kit, event);
        EXPECT_EQ(std::get<desktop_kit::ExitRequested>(event).exit_prevented(), c.prevented);
        EXPECT_EQ(last_log(), c.log);
    }
}

}  // namespace
}  // namespace tolvane::app
