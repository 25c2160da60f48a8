/*
 * Follows a page's call to the host and back. A message is parsed, its command goes through the
 * access check, and admitted commands reach either the kit's own handling or the dispatcher; the
 * answer is then looked up by call id after pumping. Further tests cover events sent from host to
 * pages, the script put into pages, and the JSON form of an answer.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include "kit_fixture.hpp"

namespace desktop_kit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto bridge_wait_limit = std::chrono::seconds(10);

// Opens one window, "about", and installs a check and a dispatcher that record what they see, so a
// test can tell how far a call got. Each command name the dispatcher knows stands for one way a
// command can end.
class PageBridgeTest : public KitTest {
protected:
    void SetUp() override {
        start();
        // Refuses two names and admits everything else, unknown commands included, so "not found"
        // can be told apart from "not allowed".
        kit.set_access_check([this](const PageCall& call) {
            checked.push_back(call.command);
            return call.command != "refused" && call.command != "kit:clipboard.write_text";
        });
        kit.set_command_dispatcher([this](PageInvocation& invocation) {
            dispatched.push_back(invocation.call);
            const auto& command = invocation.call.command;
            if (command == "echo") {
                invocation.reply.resolve(invocation.call.args);
                return true;
            }
            if (command == "later") {
                // Moving the reply into the thread lets the dispatcher return at once; true only
                // says that the command was taken, not that it has been answered.
                workers.emplace_back([reply = std::move(invocation.reply)]() mutable {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    reply.resolve(Json{{"from", "worker"}});
                    reply.reject("ignored: answered already");
                });
                return true;
            }
            if (command == "forgetful") {
                // The reply is destroyed unanswered at the end of this block, which has to produce
                // an error for the page rather than leave it waiting.
                PageReply dropped = std::move(invocation.reply);
                return true;
            }
            if (command == "throws") throw std::runtime_error("command blew up");
            // False means no such command, which the page sees as "not found".
            return false;
        });
        ASSERT_TRUE(kit.open_window(window("about", "about.html")));
    }

    void TearDown() override {
        // Destroying a joinable thread ends the process, so each is joined here. A test that joins
        // them itself must also clear the list, because a second join throws.
        for (auto& worker : workers) worker.join();
    }

    // Pumps until the call has an answer. It uses EXPECT because ASSERT needs a function returning
    // void; on a timeout the caller gets the error "no answer" instead of an empty optional.
    Result<Json> answer(std::uint64_t id) {
        EXPECT_TRUE(kit.pump_until([&] { return kit.page_answer(id).has_value(); }, bridge_wait_limit));
        auto outcome = kit.page_answer(id);
        return outcome ? *outcome : support::unexpected(std::string("no answer"));
    }

    std::vector<std::string> checked;
    std::vector<PageCall> dispatched;
    std::vector<std::thread> workers;
};

TEST_F(PageBridgeTest, RefusalsAndUnknownCommandsAnswerWithTheBridgeTexts) {
    struct Case {
        std::string command;
        std::string error;
    };
    const std::vector<Case> cases{
        {"refused", "Command refused not allowed by ACL"},
        {"kit:clipboard.write_text", "Command kit:clipboard.write_text not allowed by ACL"},
        {"x", "Command x not found"},
        {"About_action", "Command About_action not found"},
        {"kit:window.close", "Command kit:window.close not found"},  // admitted, but the kit has no such command
        {"throws", "command blew up"},
        {"forgetful", "Command forgetful ended without an answer"},
    };
    for (const auto& c : cases) {
        auto outcome = answer(kit.page_call("about", c.command));
        ASSERT_FALSE(outcome) << c.command;
        EXPECT_EQ(outcome.error(), c.error);
    }
    // Refused calls never reach the dispatcher, nor do kit commands.
    std::vector<std::string> reached;
    // The order matters too: calls are answered one after another, so the dispatcher sees the
    // admitted, non-kit commands in table order.
    for (const auto& call : dispatched) reached.push_back(call.command);
    EXPECT_THAT(reached, ElementsAre("x", "About_action", "throws", "forgetful"));
}

TEST_F(PageBridgeTest, TheCallCarriesArgumentsWindowAndPageAddress) {
    kit.set_page_url("about", "tolvane-app://localhost/about.html?x=1");
    auto echoed = answer(kit.page_call("about", "echo", Json{{"action", "info"}}));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, (Json{{"action", "info"}}));
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].window_label, "about");
    EXPECT_EQ(dispatched[0].webview_label, "about");
    EXPECT_EQ(dispatched[0].page_url, "tolvane-app://localhost/about.html?x=1");

    // Missing arguments become an empty object; an unreadable address reaches the command as none.
    kit.set_page_url("about", std::nullopt);
    // Sent as a raw message because the "args" member has to be absent altogether.
    ASSERT_TRUE(answer(kit.page_message("about", R"({"cmd":"echo"})")));
    EXPECT_EQ(dispatched[1].args, Json::object());
    EXPECT_FALSE(dispatched[1].page_url.has_value());
}

TEST_F(PageBridgeTest, AnswersFromAnotherThreadArriveOnceOnTheMainThread) {
    auto id = kit.page_call("about", "later");
    auto outcome = answer(id);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Json{{"from", "worker"}}));
    // Once the worker has ended, its late rejection has certainly been made; the pump then
    // delivers anything it might have queued, so a second answer would show up below.
    for (auto& worker : workers) worker.join();
    workers.clear();
    kit.pump();
    EXPECT_TRUE(*kit.page_answer(id));  // the late rejection changed nothing
}

TEST_F(PageBridgeTest, MalformedMessagesAreRejectedWithoutReachingTheCheck) {
    // Each text fails at a different point: nothing to parse, not JSON, not an object, no command,
    // and a command that is not a string.
    for (std::string message : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":42})"}) {
        auto outcome = answer(kit.page_message("about", message));
        ASSERT_FALSE(outcome) << message;
        EXPECT_EQ(outcome.error(), "malformed page call");
    }
    EXPECT_THAT(checked, IsEmpty());
}

TEST_F(PageBridgeTest, HostEventsReachOnlyPagesThatSubscribed) {
    ASSERT_TRUE(kit.open_window(window("login", "login.html")));
    ASSERT_TRUE(answer(kit.page_call("about", std::string(listen_command), Json{{"event", "log"}})));
    // The event name has to be a string, so a number is answered with an error.
    auto bad = answer(kit.page_call("about", std::string(listen_command), Json{{"event", 1}}));
    ASSERT_FALSE(bad);

    // Emitting from another thread only queues the event; the pump below delivers it. The page
    // "login" never subscribed and must stay empty.
    std::thread([&] { kit.emit_to_all("log", Json{{"source", "lifecycle"}, {"line", "ü"}}); }).join();
    kit.emit_to_all("builtin-event", Json{{"type", "x"}});
    kit.pump();
    EXPECT_THAT(kit.page_events("about"),
                ElementsAre(std::make_pair(std::string("log"), Json{{"source", "lifecycle"}, {"line", "ü"}})));
    EXPECT_THAT(kit.page_events("login"), IsEmpty());

    // A new page starts without subscriptions.
    ASSERT_TRUE(kit.navigate("about", "tolvane-app://localhost/about.html"));
    kit.emit_to_all("log", Json{{"line", "again"}});
    kit.pump();
    // The one event is the one from before the navigation; the record of received events is kept
    // while the subscription is gone.
    EXPECT_EQ(kit.page_events("about").size(), 1u);
}

TEST_F(PageBridgeTest, WithoutAnAccessCheckEveryCallIsRefused) {
    // An empty check refuses instead of admitting, so a host that forgets to install one exposes
    // no commands.
    kit.set_access_check({});
    auto outcome = answer(kit.page_call("about", "echo"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Command echo not allowed by ACL");
    EXPECT_THAT(dispatched, IsEmpty());
}

TEST(PageBridgeScript, UsesTheHostsChannelAndSubscriptionCommand) {
    std::string_view script = page_bridge_script();
    EXPECT_NE(script.find("handlers." + std::string(page_bridge_channel)), std::string_view::npos);
    // The quotes are part of the search, so the command must appear as a complete string literal.
    EXPECT_NE(script.find('"' + std::string(listen_command) + '"'), std::string_view::npos);
}

TEST(PageOutcome, EncodedAsAsciiJsonThatCarriesTheMessageUnchanged) {
    std::string rejected = encode_page_outcome(support::unexpected(std::string("Fehler: \"ü\" </script>")));
    // The cast is needed where char is signed: a byte such as 0xC3 would otherwise be negative and
    // pass the comparison.
    for (char c : rejected) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    Json parsed = Json::parse(rejected);
    EXPECT_EQ(parsed["ok"], false);
    EXPECT_EQ(parsed["error"], "Fehler: \"ü\" </script>");

    Json resolved = Json::parse(encode_page_outcome(Json{{"version", "0.1.44"}}));
    EXPECT_EQ(resolved, (Json{{"ok", true}, {"value", {{"version", "0.1.44"}}}}));
    // Invalid UTF-8 from a command does not break the answer.
    EXPECT_NO_THROW(Json::parse(encode_page_outcome(support::unexpected(std::string("bad \xff byte")))));
}

}  // namespace
}  // namespace desktop_kit::testing
