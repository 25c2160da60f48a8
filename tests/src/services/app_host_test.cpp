// The lifecycle's host over the registered desktop state.
#include "src/app_state/shell_fixture.hpp"
#include "src/services/app_host.hpp"

namespace tolvane::services {
namespace {

class AppHostTest : public shell_testing::ShellTest {};

TEST_F(AppHostTest, ReachesTheRegisteredStateLogAndEvents) {
    // A receiver sees only what is published after it subscribed, so this has to come before the
    // publish below.
    auto receiver = state->events.subscribe();
    ServiceHost host = app_service_host(kit, {});
    // Comparing addresses shows that the host works on the registered process table itself, not on
    // a copy of it.
    EXPECT_EQ(&host.processes, &state->processes);
    EXPECT_EQ(host.logs_dir, home.data_dir() / "logs");

    host.publish("service.stopped", {{"id", "s1"}});
    auto got = receiver.try_recv();
    ASSERT_TRUE(got && got->is_value());
    EXPECT_EQ(got->value()["event"], "service.stopped");
    EXPECT_EQ(got->value()["source"], "desktop");
    EXPECT_EQ(got->value()["data"], (nlohmann::json{{"id", "s1"}}));

    // Without a service start wired in, a launch fails instead of pretending to start.
    db::Workspace w{"w1", "App", home.home().string(), 42000, 1};
    ASSERT_TRUE(state->db.with([&](db::Database& d) { return db::write_workspace(d, w); }));
    auto launched = launch_service(host, "w1", std::nullopt, std::nullopt, std::nullopt, false);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "service start unavailable");

    host.log("service", "s1 stopped");
    // The host log is read back from the state, not from the host, which shows that both use the
    // same log.
    auto lines = app_state::host_log_snapshot(*state);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[service] s1 stopped");

    // No service was started, so the stop has nothing to end; what counts is that it sets the
    // quitting flag of the shared state through the host.
    stop_all_services(host);
    EXPECT_TRUE(state->quitting.load());
}

}  // namespace
}  // namespace tolvane::services
