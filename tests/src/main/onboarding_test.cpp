// The onboarding command on the fake desktop with the npm fixture project: the folder chooser's answer
// (a link resolves to its target), then "initialize" registers the folder as a workspace once, starts its
// service, opens the start-up log window and records that onboarding is done.
#include "src/app_state/shell_fixture.hpp"
#include "src/db/db.hpp"
#include "src/db/settings.hpp"
#include "src/main/app.hpp"
#include "src/services/app_host.hpp"
#include "src/services/app_wiring.hpp"

#include <signal.h>

#include <future>
#include <regex>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OnboardingTest : public shell_testing::ShellTest {
protected:
    OnboardingTest() {
        kit.manage(std::make_shared<services::ServiceHost>(
            services::app_service_host(kit, services::app_service_wiring(kit))));
    }
    ~OnboardingTest() override {
        // No service outlives the test.
        services::stop_all_services(service_host(kit));
    }
    // Runs the task on a worker while the test thread serves the main thread.
    support::Expected<nlohmann::json, std::string> run(const std::string& window, const std::string& action,
                                                       std::optional<std::string> path = std::nullopt) {
        auto task = std::async(std::launch::async, [&] { return onboarding_task(kit, window, action, path); });
        EXPECT_TRUE(kit.pump_until([&] { return task.wait_for(0s) == std::future_status::ready; }, 60s));
        return task.get();
    }
};

TEST_F(OnboardingTest, ChooseThenInitializeStartsTheWorkspaceService) {
    const fs::path project = home.home() / "project";
    fs::copy(TOLVANE_NPM_FIXTURE, project, fs::copy_options::recursive);
    fs::create_directory_symlink(project, home.home() / "link");

    kit.queue_folder_answer((home.home() / "link").string());
    auto chosen = run("workspace-setup", "chooseDirectory");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, project.string());
    kit.queue_folder_answer(std::nullopt);
    auto cancelled = run("workspace-setup", "chooseDirectory");
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());

    for (const char* blank : {"", "   "}) {
        auto refused = run("workspace-setup", "initialize", std::string(blank));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Choose a directory first");
    }
    auto missing = run("workspace-setup", "initialize", (home.home() / "nothing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "directory does not exist: " + (home.home() / "nothing").string() +
                                   " (No such file or directory)");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto view = run("workspace-setup", "initialize", "~/project");
        ASSERT_TRUE(view) << view.error();
        auto workspaces = state->db.with([](db::Database& d) { return db::list_workspaces(d); });
        ASSERT_TRUE(workspaces);
        ASSERT_EQ(workspaces->size(), 1u);  // the second round registers nothing
        const auto& ws = workspaces->front();
        EXPECT_TRUE(std::regex_match(ws.id, std::regex("w[0-9a-f]{32}")));
        EXPECT_EQ(ws.name, "project");
        EXPECT_EQ(ws.root, project.string());
        auto service = state->db.with([&](db::Database& d) { return db::find_service(d, ws.id, ws.root); });
        ASSERT_TRUE(service && *service);
        EXPECT_EQ((*view)["id"], (*service)->id);
        auto onboarded = state->db.with([](db::Database& d) { return db::has_setting(d, db::setting::onboarding_v1); });
        EXPECT_TRUE(onboarded && *onboarded);
        EXPECT_FALSE(state->processes.lock()->empty());
    }
    auto calls = kit.calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
        return c.starts_with("open service-log-") && c.find("log.html?id=s") != std::string::npos;
    })) << ::testing::PrintToString(calls);
}

// A chooser that cannot be shown answers as a cancel; a folder name that is not UTF-8 reaches the page,
// the root and the name decoded the same way (U+FFFD for the stray byte).
TEST_F(OnboardingTest, ChooserFailureAnswersNullAndNamesAreDecodedLossily) {
    // Asked from the main thread, the chooser cannot wait for the user.
    auto failed = onboarding_task(kit, "workspace-setup", "chooseDirectory", std::nullopt);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_TRUE(failed->is_null());
    EXPECT_EQ(kit.folder_choosers_shown(), 0u);

    const fs::path odd = home.home() / "caf\xe9";  // Latin-1, not UTF-8
    fs::create_directories(odd);
    const std::string decoded = (home.home() / "caf\xEF\xBF\xBD").string();
    kit.queue_folder_answer(odd.string());
    auto chosen = run("workspace-setup", "chooseDirectory");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, decoded);

    (void)run("workspace-setup", "initialize", odd.string());
    auto workspaces = state->db.with([](db::Database& d) { return db::list_workspaces(d); });
    ASSERT_TRUE(workspaces);
    ASSERT_EQ(workspaces->size(), 1u);
    EXPECT_EQ(workspaces->front().root, decoded);
    EXPECT_EQ(workspaces->front().name, "caf\xEF\xBF\xBD");
}

// The last window closing leaves the application running in the tray.
TEST_F(OnboardingTest, DismissRecordsTheWelcomeAndClosesItsWindow) {
    kit.start(run_event_handler);
    ASSERT_TRUE(open_or_focus_window(kit, "welcome", "index.html", "Welcome to Tolvane", 940, 740));
    auto dismissed = run("welcome", "dismiss");
    ASSERT_TRUE(dismissed) << dismissed.error();
    auto onboarded = state->db.with([](db::Database& d) { return db::has_setting(d, db::setting::onboarding_v1); });
    EXPECT_TRUE(onboarded && *onboarded);
    kit.pump();
    EXPECT_FALSE(kit.has_window("welcome"));
    auto lines = app_state::host_log_snapshot(*state);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[lifecycle] all windows closed; continuing in the tray");

    auto setup = run("welcome", "setup");
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_TRUE(kit.has_window("workspace-setup"));
}

}  // namespace
}  // namespace tolvane::app
