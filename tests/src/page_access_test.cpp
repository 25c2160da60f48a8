/*
 * Checks which page calls PageAccessPolicy lets through. The first test asks the policy directly
 * with hand-made calls; the second installs it as the fake kit's access check in front of a
 * dispatcher that records what reaches it. The answer depends on both the command's name and the
 * page's address, so a kit: command is refused even when one of the application's own pages sends
 * it.
 */
#include "src/page_access.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "desktop_kit/fake_kit.hpp"

namespace tolvane::desktop {
namespace {

using desktop_kit::Json;

// A ceiling, not a delay: pump_until returns as soon as its condition holds.
constexpr auto wait_limit = std::chrono::seconds(10);

TEST(PageAccessPolicy, OwnPagesReachApplicationCommandsOnly) {
    struct Case {
        std::string command;
        std::optional<std::string> url;
        bool admitted;
    };
    // Scheme and host both count: localhost over http is refused, and so is a call whose address
    // is unknown.
    const std::vector<Case> cases{
        {"onboarding_action", "tolvane-app://localhost/index.html", true},
        {"about_action", "tolvane-app://localhost/about.html", true},
        {"unknown_command", "tolvane-app://localhost/about.html", true},  // the dispatcher answers "not found"
        {"about_action", "https://example.com/about.html", false},
        {"about_action", "http://localhost/about.html", false},
        {"about_action", std::nullopt, false},
        {"kit:event.listen", "tolvane-app://localhost/index.html", false},
        {"kit:autostart.enable", "tolvane-app://localhost/index.html", false},
        {"kit:clipboard.write_text", "https://example.com/", false},
    };
    PageAccessPolicy policy;
    for (const auto& c : cases) {
        desktop_kit::PageCall call{c.command, Json::object(), "welcome", "welcome", c.url};
        EXPECT_EQ(policy.admits(call), c.admitted) << c.command << " from " << c.url.value_or("(unreadable)");
    }
}

// The welcome page as the kit sees it: its own command reaches the dispatcher; a plugin call and a
// subscription to host events are refused, so the host's events change nothing in the page.
TEST(PageAccessPolicy, GuardsTheKitBeforeDispatch) {
    desktop_kit::FakeKit kit;
    kit.start([](desktop_kit::Kit&, desktop_kit::RunEvent&) {});
    PageAccessPolicy policy;
    // The policy is captured by value, so the kit's check does not depend on the local variable.
    kit.set_access_check([policy](const desktop_kit::PageCall& call) { return policy.admits(call); });
    std::vector<std::string> dispatched;
    kit.set_command_dispatcher([&](desktop_kit::PageInvocation& invocation) {
        // Recorded before anything else, so a call that slipped past the check would show in the
        // list whatever its answer.
        dispatched.push_back(invocation.call.command);
        invocation.reply.resolve(nullptr);
        return invocation.call.command == "onboarding_action";
    });
    desktop_kit::WindowSpec spec;
    spec.label = "welcome";
    spec.page = "index.html";
    spec.inner_size = {940, 740};
    ASSERT_TRUE(kit.open_window(std::move(spec)));

    auto own = kit.page_call("welcome", "onboarding_action", Json{{"action", "dismiss"}});
    auto plugin = kit.page_call("welcome", "kit:autostart.enable");
    auto listen = kit.page_call("welcome", std::string(desktop_kit::listen_command), Json{{"event", "builtin-event"}});
    ASSERT_TRUE(kit.pump_until([&] { return kit.page_answer(listen).has_value(); }, wait_limit));
    // Sent only after the subscription has been answered; sent earlier, an empty event list would
    // not show that the refusal took effect.
    kit.emit_to_all("builtin-event", Json{{"type", "service.ready"}});
    kit.pump();

    EXPECT_TRUE(*kit.page_answer(own));
    EXPECT_EQ(kit.page_answer(plugin)->error(), "Command kit:autostart.enable not allowed by ACL");
    EXPECT_EQ(kit.page_answer(listen)->error(), "Command kit:event.listen not allowed by ACL");
    EXPECT_THAT(dispatched, testing::ElementsAre("onboarding_action"));
    EXPECT_TRUE(kit.page_events("welcome").empty());
}

}  // namespace
}  // namespace tolvane::desktop
