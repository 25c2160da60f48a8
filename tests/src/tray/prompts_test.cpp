/*
 * Checks that a prompt registered under a label gives its waiter at most one decision. The tests
 * move the sending half of a channel into the registry, resolve the label and read the receiving
 * half. The registry is reached through free functions and shared by the tests, so each test keeps
 * to a label of its own.
 */
#include "src/tray/prompts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace tolvane::tray {
namespace {

nlohmann::json details(const std::string& endpoint) {
    return {{"endpoint", endpoint}, {"workspace", "w"}, {"link", "l"},
            {"warning", ""},        {"description", "d"}, {"localNotice", ""}};
}

TEST(PendingPrompts, UnknownLabelsHaveNothing) {
    EXPECT_FALSE(prompt_details("never-registered"));
    resolve_prompt("never-registered", true);  // no effect, no failure
    EXPECT_FALSE(prompt_details("never-registered"));
}

TEST(PendingPrompts, OnlyTheFirstDecisionArrives) {
    auto [sender, receiver] = decision_channel();
    register_prompt("confirm-1", PendingPrompt{std::move(sender), details("e1")});
    EXPECT_EQ(prompt_details("confirm-1"), details("e1"));

    // The wait blocks, so it runs on its own thread. The timeout that follows shows that
    // registering alone does not release it.
    auto waiter = std::async(std::launch::async, [r = std::move(receiver)]() mutable { return r.wait(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    resolve_prompt("confirm-1", true);
    resolve_prompt("confirm-1", false);  // the window's destroyed event after "open"
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::optional<bool>(true));
    EXPECT_FALSE(prompt_details("confirm-1"));
}

TEST(PendingPrompts, CancelIsDeliveredAsFalse) {
    auto [sender, receiver] = decision_channel();
    register_prompt("confirm-2", PendingPrompt{std::move(sender), details("e2")});
    resolve_prompt("confirm-2", false);
    // The decision was sent before this wait began, so the channel has to hold it. A cancel
    // arrives as the value false, distinct from the nullopt of a closed channel.
    EXPECT_EQ(receiver.wait(), std::optional<bool>(false));
}

TEST(PendingPrompts, ReplacingAPendingPromptCancelsTheFirstWaiter) {
    auto [first_sender, first] = decision_channel();
    auto [second_sender, second] = decision_channel();
    register_prompt("confirm-3", PendingPrompt{std::move(first_sender), details("first")});
    register_prompt("confirm-3", PendingPrompt{std::move(second_sender), details("second")});
    EXPECT_EQ(first.wait(), std::nullopt);  // closed: counts as a cancel
    EXPECT_EQ(prompt_details("confirm-3"), details("second"));
    resolve_prompt("confirm-3", true);
    EXPECT_EQ(second.wait(), std::optional<bool>(true));
}

TEST(PendingPrompts, ADecisionForAWaiterThatLeftIsIgnored) {
    auto [sender, receiver] = decision_channel();
    register_prompt("confirm-4", PendingPrompt{std::move(sender), details("e4")});
    { auto gone = std::move(receiver); }
    // The receiver is already destroyed here. Resolving must still drop the entry, or its details
    // would stay readable.
    resolve_prompt("confirm-4", true);
    EXPECT_FALSE(prompt_details("confirm-4"));
}

}  // namespace
}  // namespace tolvane::tray
