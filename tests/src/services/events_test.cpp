/*
 * Checks how desktop events are built and delivered. Publishing makes one record from the event
 * name, its data, the source and the time of the clock passed in, then gives it to the window
 * emitter and to a broadcast channel. Each receiver of that channel has its own position, starting
 * where it subscribed, and learns how many records it missed when it falls too far behind. The two
 * ways are independent: a missing receiver or a throwing window does not stop the other.
 */
#include "fixture.hpp"
#include "src/services/events.hpp"
#include "support/json/json.hpp"

#include <stdexcept>

namespace tolvane::services::testing {
namespace {

// Keeps every name and payload in the order emitted. The emitter holds a pointer to this object,
// so the object must stay in place while the emitter is in use.
struct Windows {
    std::vector<std::pair<std::string, nlohmann::json>> emitted;
    WindowEmitter emitter() {
        return [this](std::string name, nlohmann::json payload) {
            emitted.emplace_back(std::move(name), std::move(payload));
        };
    }
};

TEST(DesktopEvents, WithoutSubscriberOnlyTheWindowsGetTheRecord) {
    auto [tx, rx] = builtin_event_channel();
    { auto dropped = std::move(rx); }  // the desktop keeps no receiver
    Windows windows;
    publish_builtin_event(
        tx, windows.emitter(), [] { return db::Millis{1700000000123}; }, event::service_stopped,
        service_stopped_data("s1"));
    ASSERT_EQ(windows.emitted.size(), 1u);
    EXPECT_EQ(windows.emitted[0].first, "builtin-event");
    // The keys come out in alphabetical order, however the record was filled, which is why whole
    // strings can be compared.
    EXPECT_EQ(support::json::to_compact_string(windows.emitted[0].second),
              R"({"data":{"id":"s1"},"event":"service.stopped","source":"desktop","ts":1700000000123})");
}

TEST(DesktopEvents, SubscribersReadFromWhereTheySubscribedInOrder) {
    auto [tx, early] = builtin_event_channel();
    Windows windows;
    db::Millis now = 5;
    db::WallClock clock = [&now] { return now; };
    publish_builtin_event(tx, windows.emitter(), clock, event::service_ready,
                          service_ready_data("s1", "http://127.0.0.1:1"));
    // Subscribed after the ready event, so the first record this receiver gets is the restarting
    // one, although the early receiver has read nothing yet.
    auto late = tx.subscribe();
    publish_builtin_event(tx, windows.emitter(), clock, event::service_restarting,
                          service_restarting_data("s1", 2, "signal"));
    publish_builtin_event(tx, windows.emitter(), clock, event::service_exited,
                          service_exited_data("s1", "signal"));

    std::vector<std::string> seen_early;
    while (auto r = early.try_recv()) seen_early.push_back(support::json::to_compact_string(r->value()));
    ASSERT_EQ(seen_early.size(), 3u);
    EXPECT_EQ(
        seen_early[0],
        R"({"data":{"id":"s1","url":"http://127.0.0.1:1"},"event":"service.ready","source":"desktop","ts":5})");
    EXPECT_EQ(
        seen_early[1],
        R"({"data":{"attempt":2,"id":"s1","reason":"signal"},"event":"service.restarting","source":"desktop","ts":5})");
    EXPECT_EQ(seen_early[2],
              R"({"data":{"code":"signal","id":"s1"},"event":"service.exited","source":"desktop","ts":5})");

    auto first_late = late.try_recv();
    ASSERT_TRUE(first_late);
    EXPECT_EQ(first_late->value()["event"], "service.restarting");
    EXPECT_EQ(windows.emitted.size(), 3u);
}

TEST(DesktopEvents, SlowSubscriberLosesTheOldestBeyond512) {
    auto [tx, rx] = builtin_event_channel();
    for (int i = 0; i < 520; ++i) {
        // The empty braces pass an emitter without a function, which the publisher has to accept.
        publish_builtin_event(
            tx, {}, [] { return db::Millis{1}; }, "tick", nlohmann::json{{"n", i}});
    }
    auto first = rx.try_recv();
    ASSERT_TRUE(first && first->is_lagged());
    // 520 records went into a channel that keeps 512, so the 8 oldest, n = 0 to 7, are lost. The
    // gap is reported once, and reading goes on with the oldest record still kept, n = 8.
    EXPECT_EQ(first->lagged(), 8u);
    auto next = rx.try_recv();
    ASSERT_TRUE(next && next->is_value());
    EXPECT_EQ(next->value()["data"]["n"], 8);
}

TEST(DesktopEvents, FailingWindowDoesNotReachThePublisher) {
    auto [tx, rx] = builtin_event_channel();
    WindowEmitter broken = [](std::string, nlohmann::json) { throw std::runtime_error("no windows"); };
    EXPECT_NO_THROW(publish_builtin_event(tx, broken, db::system_now_ms, "x", nlohmann::json::object()));
    // The record still reaches the channel although the window threw.
    auto got = rx.try_recv();
    ASSERT_TRUE(got && got->is_value());
    EXPECT_EQ(got->value()["source"], "desktop");
    EXPECT_EQ(make_builtin_event("tool.done", {{"k", 1}}, source_api, 9)["source"], "api");
}

}  // namespace
}  // namespace tolvane::services::testing
