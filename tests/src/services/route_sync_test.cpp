// The route list sent to the daemon: which services and exposures are routed, what a route carries, and
// what happens without a daemon or when the request fails.
#include "lifecycle_fixture.hpp"
#include "src/services/route_sync.hpp"
#include "src/util/util.hpp"

namespace tolvane::services::testing {
namespace {

// Puts entries into the runtime table and the database directly, so that a sync can be checked
// without starting processes. The sync helper stands in for the daemon and keeps each body it is
// given.
class RouteSyncTest : public LifecycleTest {
protected:
    // Sets status, url and port independently, which allows combinations such as running without a
    // url. An entry with the same id is replaced.
    void run_entry(const std::string& id, std::string_view status, std::string url, std::uint16_t port) {
        auto t = table.lock();
        ServiceRuntime e;
        e.status = std::string(status);
        e.url = std::move(url);
        e.port = port;
        t->insert_or_assign(id, std::move(e));
    }
    // The title and base are built from the id, so the expected routes can be rebuilt from the id
    // and hash alone.
    void add_exposure(const std::string& id, const std::string& hash, bool enabled, db::Millis seen) {
        db::ExposureRecord e;
        e.id = id;
        e.title = "T " + id;
        e.base = "http://127.0.0.1:9/" + id;
        e.workdir_hash = hash;
        e.enabled = enabled;
        e.policy = {{"mode", "open"}};
        e.created_at = seen;  // listing order follows creation
        e.last_seen_at = seen;
        ASSERT_TRUE(database->with([&](db::Database& d) { return db::write_exposure(d, e); }));
    }
    // Syncs once, recording the bodies sent.
    std::vector<nlohmann::json> sync(std::optional<support::Expected<void, std::string>> result = {
                                         support::Expected<void, std::string>{}}) {
        // The result handed back plays the daemon: nullopt means there is none, an empty Expected
        // is a request that worked, and an error is one that failed. The list stays empty when the
        // sync sends nothing.
        std::vector<nlohmann::json> bodies;
        sync_workdir_routes(*host, [&](const nlohmann::json& body) {
            bodies.push_back(body);
            return result;
        });
        return bodies;
    }
};

// Sets up one service or exposure for each reason to be routed or left out, then compares the
// whole body, so an extra route, a missing one or a changed order fails the test.
TEST_F(RouteSyncTest, RoutesRunningExposedServicesThenFreshExposuresOncePerHash) {
    const db::Millis now = 10'000'000;
    // A fixed clock lets the age of an exposure be placed exactly on the limit and one millisecond
    // past it.
    host->wall_clock = [now] { return now; };
    const std::string a = root() + "/a", b = root() + "/b", c = root() + "/c", d = root() + "/d";
    add_service("s1", a);
    add_service("s2", a);  // same worktree as s1, later in database order
    auto hidden = add_service("s3", b);
    hidden.exposed = false;
    // add_service has already stored the record, so the changed copy has to be written again to
    // take effect.
    ASSERT_TRUE(database->with([&](db::Database& x) { return db::write_service(x, hidden); }));
    add_service("s4", c);
    add_service("s5", d);
    add_service("s6", root() + "/e");
    add_service("s7", root() + "/f");
    run_entry("s1", status::running, "http://127.0.0.1:5001", 5001);
    run_entry("s2", status::running, "http://127.0.0.1:5002", 5002);
    // Running, but not exposed: the status alone does not earn a route.
    run_entry("s3", status::running, "http://127.0.0.1:5003", 5003);
    run_entry("s4", status::running, "", 5004);  // no url: built from the port
    run_entry("s5", status::running, "", 0);     // neither: left out
    run_entry("s6", status::starting, "http://127.0.0.1:5006", 5006);
    run_entry("s7", status::restarting, "http://127.0.0.1:5007", 5007);

    // The hash of the worktree that s1 serves. Giving it to e5 makes an exposure compete with a
    // service for one route.
    const std::string ha = util::workdir_hash(a);
    // An age equal to the limit still counts as fresh, and a negative age, as for e3, does too.
    // Creation times put e1 before e6, so e1 takes h1 and the later one is dropped.
    add_exposure("e1", "h1", true, now - exposure_fresh_limit_ms);      // exactly at the limit
    add_exposure("e2", "h2", true, now - exposure_fresh_limit_ms - 1);  // just too old
    add_exposure("e3", "h3", true, now + 5000);                         // seen "in the future"
    add_exposure("e4", "h4", false, now);                               // disabled
    add_exposure("e5", ha, true, now + 6000);                           // collides with s1
    add_exposure("e6", "h1", true, now + 7000);                         // collides with e1

    auto bodies = sync();
    ASSERT_EQ(bodies.size(), 1u);
    nlohmann::json policy{{"mode", "open"}};
    auto exposure = [&](const std::string& id, const std::string& hash) {
        return nlohmann::json{{"base", "http://127.0.0.1:9/" + id}, {"kind", "exposure"}, {"policy", policy},
                              {"serviceId", id}, {"title", "T " + id}, {"workdir", hash}, {"worktree", ""}};
    };
    // s1 and s4 are the services left over: s2 shares its worktree with s1 and comes later, s3 is
    // hidden, s5 has no address, and s6 and s7 are not running. Exposures follow after all
    // services.
    nlohmann::json expected{{"routes",
                             {{{"base", "http://127.0.0.1:5001"}, {"serviceId", "s1"}, {"workdir", ha}},
                              {{"base", "http://127.0.0.1:5004"}, {"serviceId", "s4"},
                               {"workdir", util::workdir_hash(c)}},
                              exposure("e1", "h1"), exposure("e3", "h3")}}};
    EXPECT_EQ(bodies[0], expected) << bodies[0].dump(1);
    // Keys go out sorted.
    EXPECT_EQ(bodies[0]["routes"][0].dump(),
              R"({"base":"http://127.0.0.1:5001","serviceId":"s1","workdir":")" + ha + "\"}");

    std::lock_guard lock(rec.mutex);
    // Both collisions come from exposures. The drop of s2 in favour of s1 leaves no line, and
    // neither do the stale and disabled exposures.
    EXPECT_EQ(rec.logs, (std::vector<std::string>{
                            "[exposure] route collision for " + ha + " (e5); keeping the service route",
                            "[exposure] route collision for h1 (e6); keeping the service route"}));
}

TEST_F(RouteSyncTest, EmptyListWithoutDaemonAndFailures) {
    // Nothing routed: the daemon's list is emptied.
    add_service("s1", root());
    // A stopped service has an entry in the table but gets no route, so the list comes out empty.
    run_entry("s1", status::stopped, "", 0);
    auto bodies = sync();
    // The empty list must still be sent, because skipping the request would leave earlier routes
    // in place at the daemon.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].dump(), R"({"routes":[]})");

    // No daemon: nothing logged.
    sync(std::nullopt);
    // A failed request is logged only.
    sync(support::Expected<void, std::string>(support::unexpected(std::string("daemon API request failed: refused"))));
    std::lock_guard lock(rec.mutex);
    // The whole log is compared, so this also shows that the first two syncs wrote nothing.
    EXPECT_EQ(rec.logs, (std::vector<std::string>{
                            "[daemon] failed to sync workdir routes: daemon API request failed: refused"}));
}

// One row that cannot be read must not withdraw every route: the sync sends nothing and says why.
TEST_F(RouteSyncTest, UnreadableListsSkipThePut) {
    // This service could be routed, so a sync that merely left out the broken row would send one
    // route and fail the check for an empty list.
    add_service("s1", root());
    run_entry("s1", status::running, "http://127.0.0.1:5001", 5001);
    // Both lists feed the same request, so either one being unreadable has to hold it back.
    for (std::string_view table : {std::string_view("services"), std::string_view("exposures")}) {
        SCOPED_TRACE(std::string(table));
        database->with([&](db::Database& d) {
            auto txn = d.begin_write();
            ASSERT_TRUE(txn);
            auto t = txn->open_table(table);
            ASSERT_TRUE(t);
            // Put into the table as raw text, past the record writers, so that the row exists but
            // cannot be parsed when the list is read.
            ASSERT_TRUE(t->put("broken", "{not json"));
            ASSERT_TRUE(txn->commit());
        });
        EXPECT_TRUE(sync().empty());
        {
            // Locked in a block of its own, so the mutex is free again before the next round syncs
            // and logs.
            std::lock_guard lock(rec.mutex);
            ASSERT_FALSE(rec.logs.empty());
            EXPECT_TRUE(rec.logs.back().starts_with("[daemon] skipped route sync: cannot list " + std::string(table)))
                << rec.logs.back();
        }
        database->with([&](db::Database& d) {
            auto txn = d.begin_write();
            ASSERT_TRUE(txn);
            auto t = txn->open_table(table);
            ASSERT_TRUE(t);
            // Has to go before the next round, or the exposures round would still fail on the
            // services table and name the wrong list.
            ASSERT_TRUE(t->remove("broken"));
            ASSERT_TRUE(txn->commit());
        });
    }
    // Readable again: the route goes out.
    auto bodies = sync();
    ASSERT_EQ(bodies.size(), 1u);
    // The skipped syncs have left nothing behind that blocks a later one.
    EXPECT_EQ(bodies[0]["routes"].size(), 1u);
}

}  // namespace
}  // namespace tolvane::services::testing
