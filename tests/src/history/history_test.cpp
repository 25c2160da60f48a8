// The visit history: keys and labels, what a local and a remote visit store, the trim to 20 entries in
// the same transaction, failures that leave the table as it was, and reopening entries.
#include "fake_host.hpp"
#include "src/history/history.hpp"

#include <gtest/gtest.h>

namespace tolvane::history {
namespace {

using namespace testing;

// Already lower case, so it serves both as input and as the expected stored form of the upper-case
// spelling. Labels show its first eight characters, 4f1c0b2a.
constexpr const char* kEndpoint = "4f1c0b2a9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a291807f6e5d4c3b2a19080";
constexpr const char* kHash = "0a1b2c3d4e5f6a7b";

// No gateway behind this address: the name lookups that remote visits start fail at once.
constexpr const char* kDeadGateway = "http://127.0.0.1:1";

std::shared_ptr<FakeHost> make_host() {
    auto host = std::make_shared<FakeHost>();
    // With an address set, a remote visit's lookup gets as far as a refused request; a test that
    // wants the "not ready" error resets this field.
    host->gateway = kDeadGateway;
    return host;
}

TEST(HistoryKeys, RemoteKeyLowerCasesAsciiOnly) {
    EXPECT_EQ(remote_history_key("4F1C0B2A", "0A1B"), "remote:4f1c0b2a:0a1b");
    // The P and the H are lowered while the accented capitals stay, so the result does not depend
    // on locale or Unicode case rules.
    EXPECT_EQ(remote_history_key("\u00C9P", "H\u00C4SH"), "remote:\u00C9p:h\u00C4sh");
}

// The expected label is the trimmed title, or the first eight characters of the endpoint when the
// title is missing or blank. A title of more than 32 characters becomes an ellipsis and its last
// 31. The first eight characters of the hash follow, unless the shortened name already holds them
// in either letter case, and "(remote)" closes the label.
TEST(HistoryLabel, Table) {
    // 26 letters, 10 digits and 4 capitals make 40 characters. substr(9) leaves the last 31, which
    // together with the ellipsis fill the limit of 32.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789WXYZ";
    struct Case {
        std::string name;
        std::optional<std::string> title;
        std::string endpoint, hash, expected;
    };
    const std::vector<Case> cases = {
        {"no_name_uses_endpoint_as_passed", std::nullopt, "4F1C0B2A9E8D", kHash, "4F1C0B2A \u00B7 0a1b2c3d (remote)"},
        {"blank_name_is_no_name", " \t\u3000 ", kEndpoint, kHash, "4f1c0b2a \u00B7 0a1b2c3d (remote)"},
        {"name_and_hash", "My App", kEndpoint, kHash, "My App \u00B7 0a1b2c3d (remote)"},
        {"trimmed_name", "  My App\n", kEndpoint, kHash, "My App \u00B7 0a1b2c3d (remote)"},
        {"name_holding_hash_in_other_case", "build 0A1B2C3D", kEndpoint, kHash, "build 0A1B2C3D (remote)"},
        {"thirty_two_characters_kept", forty.substr(0, 32), kEndpoint, kHash,
         forty.substr(0, 32) + " \u00B7 0a1b2c3d (remote)"},
        {"forty_characters_shortened", forty, kEndpoint, kHash,
         "\u2026" + forty.substr(9) + " \u00B7 0a1b2c3d (remote)"},
        // The hash is looked for after shortening: here it was cut off with the start of the name.
        {"hash_cut_off_by_shortening", "0a1b2c3d" + forty, kEndpoint, kHash,
         "\u2026" + forty.substr(9) + " \u00B7 0a1b2c3d (remote)"},
        {"characters_not_bytes", std::string(33 * 2, '\0'), kEndpoint, kHash, ""},  // filled in below
        {"short_hash", "Name", kEndpoint, "ab", "Name \u00B7 ab (remote)"},
        {"short_endpoint", std::nullopt, "ab", kHash, "ab \u00B7 0a1b2c3d (remote)"},
    };
    // Taken by value because the next case rewrites its title and expected label.
    for (auto c : cases) {
        if (c.name == "characters_not_bytes") {
            c.title.reset();
            std::string e33, e31;
            // The letter takes two bytes in UTF-8, so it is appended in a loop; the fill
            // constructor of std::string repeats a single byte. The 33 letters are 66 bytes but
            // one character over the limit, so 31 of them must remain after the ellipsis.
            for (int i = 0; i < 33; ++i) e33 += "\u00E9";
            for (int i = 0; i < 31; ++i) e31 += "\u00E9";
            c.title = e33;
            c.expected = "\u2026" + e31 + " \u00B7 0a1b2c3d (remote)";
        }
        // The view points into c.title, which lives through this pass, and a missing title stays
        // distinct from an empty one.
        std::optional<std::string_view> title;
        if (c.title) title = *c.title;
        EXPECT_EQ(history_label(title, c.endpoint, c.hash), c.expected) << c.name;
    }
}

TEST(RecordVisit, LocalRevisitReplacesTheEntry) {
    auto host = make_host();
    record_local_visit(host, "w1", "/home/ann/app", "http://127.0.0.1:4100/");
    host->set_now(2000);
    // Same workspace and path, so the same key: this visit overwrites the url and time of the
    // first. The next one differs by a trailing slash and gets a row of its own, which makes two
    // rows after three visits.
    record_local_visit(host, "w1", "/home/ann/app", "http://127.0.0.1:4200/");
    record_local_visit(host, "w1", "/home/ann/app/", "http://127.0.0.1:4300/");  // paths are not normalised

    auto list = host->history();
    ASSERT_EQ(list.size(), 2u);
    db::HistoryRecord expected;
    expected.key = "local:w1:/home/ann/app";
    expected.label = host->display_label("/home/ann/app");
    expected.url = "http://127.0.0.1:4200/";
    expected.workspace_id = "w1";
    expected.worktree = "/home/ann/app";
    expected.workhash = host->workdir_hash("/home/ann/app");
    expected.visited_at = 2000;
    // Compares the whole record, so a field that is not set above, such as endpoint, must have
    // kept its default.
    EXPECT_EQ(host->entry("local:w1:/home/ann/app"), expected);
    EXPECT_TRUE(host->entry("local:w1:/home/ann/app/"));
    // One refresh for each recorded visit, whether it added a row or replaced one.
    EXPECT_EQ(host->tray_refreshes(), 3);
    EXPECT_TRUE(host->logs().empty());
}

TEST(RecordVisit, RemoteVisitsShareOneLowerCaseEntryAndKeepTheStoredLabel) {
    auto host = make_host();
    const std::string upper_endpoint = "4F1C0B2A9E8D7C6B5A4F3E2D1C0B9A8F7E6D5C4B3A291807F6E5D4C3B2A19080";
    record_remote_visit(host, upper_endpoint, "0A1B2C3D4E5F6A7B", "http://127.0.0.1:25001/a/");
    const std::string key = std::string("remote:") + kEndpoint + ":" + kHash;
    // The lookup started by the visit may still be running, but it finds no name and so leaves
    // this label alone.
    auto first = host->entry(key);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->label, "4F1C0B2A \u00B7 0A1B2C3D (remote)");  // built from the texts as passed
    EXPECT_EQ(first->endpoint, kEndpoint);
    EXPECT_EQ(first->workhash, kHash);
    EXPECT_EQ(first->workspace_id, "");
    EXPECT_EQ(first->worktree, "");
    EXPECT_EQ(first->url, "http://127.0.0.1:25001/a/");

    // The name was resolved meanwhile; a revisit in the other letter case keeps it.
    auto named = *first;
    named.label = "Shop \u00B7 0a1b2c3d (remote)";
    host->store(named);
    host->set_now(5000);
    record_remote_visit(host, kEndpoint, kHash, "http://127.0.0.1:25001/b/");
    auto list = host->history();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].label, "Shop \u00B7 0a1b2c3d (remote)");
    EXPECT_EQ(list[0].url, "http://127.0.0.1:25001/b/");
    EXPECT_EQ(list[0].visited_at, 5000u);

    // Every remote visit starts a lookup (here against a gateway that does not answer).
    ASSERT_TRUE(wait_for_lookups(host));
    auto logs = host->logs();
    // Both lines are in lower case although the first visit passed capitals: the lookup reports
    // the lowered endpoint and hash. The logs are complete only after the wait above.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "[history] workspace 4f1c0b2a \u00B7 0a1b2c3d published no name"), 2);
}

TEST(RecordVisit, KeepsTheTwentyNewest) {
    auto host = make_host();
    for (int i = 0; i < 21; ++i) {
        // Distinct times from 1000 to 1020 settle which entry is oldest: w0, the one that the 21st
        // visit pushes out.
        host->set_now(1000 + static_cast<db::Millis>(i));
        record_local_visit(host, "w" + std::to_string(i), "/p", "u");
    }
    EXPECT_EQ(host->snapshot()["history"].size(), 20u);
    EXPECT_FALSE(host->entry("local:w0:/p"));
    EXPECT_TRUE(host->entry("local:w1:/p"));

    // A revisit of a stored key with 20 entries removes nothing.
    host->set_now(5000);
    // Before this visit w1 is the oldest, at 1001. The visit moves it to 5000 and makes w2 the
    // oldest, so w2 would be the one lost if a replacement were counted as a new row.
    record_local_visit(host, "w1", "/p", "u");
    auto rows = host->snapshot()["history"];
    EXPECT_EQ(rows.size(), 20u);
    EXPECT_TRUE(rows.count("local:w2:/p"));
    // The list is ordered newest first, so the revisited entry leads it.
    EXPECT_EQ(host->history().front().key, "local:w1:/p");
}

TEST(RecordVisit, UnreadableRowFailsEveryVisit) {
    auto host = make_host();
    db::testing::put_raw(host->database(), db::table::history, "junk", "not json");
    auto before = host->snapshot();
    record_local_visit(host, "w1", "/p", "u");
    // The new entry is written before the rows are read back for trimming, so an unchanged table
    // shows that the write was rolled back with the failed read.
    EXPECT_EQ(host->snapshot(), before);
    // Takes the expected text from the reader itself, so rewording its error does not break this
    // test.
    auto reader_error = db::HistoryRecord::deserialize("not json").error().to_string();
    EXPECT_EQ(host->logs(), std::vector<std::string>{"[history] failed to record visit: " + reader_error});
    EXPECT_EQ(host->tray_refreshes(), 0);
}

// A store failure at each call of a visit that trims: the step is named and nothing changes.
TEST(RecordVisit, StoreFailureAtEachStepLeavesTheTable) {
    // Listed in the order in which the visit makes its store calls, so steps[n] is the text
    // expected when call n fails. A change in the number or order of those calls has to be
    // repeated here.
    std::vector<std::string> steps = {"begin history write", "open history table", "write history entry",
                                      "iterate history"};
    // The 20 seeded rows and the new one give 21 reads, and one more call finds the end. With four
    // steps before and two after, the list has 28 entries.
    for (int i = 0; i < 22; ++i) steps.push_back("read history row");  // 21 rows and the end
    steps.push_back("trim history entry");
    steps.push_back("commit history write");

    // Passes 0 to 27 each fail one call; the extra pass, with n equal to the size, injects no
    // failure and must succeed.
    for (std::size_t n = 0; n <= steps.size(); ++n) {
        SCOPED_TRACE(n);
        auto host = make_host();
        for (int i = 0; i < 20; ++i) {
            db::HistoryRecord r;
            r.key = "local:w" + std::to_string(i) + ":/p";
            r.label = "l";
            r.workspace_id = "w" + std::to_string(i);
            r.worktree = "/p";
            // Times 100 to 119 are all below the host clock's 1000, so the new visit is the newest
            // and w0 is the one to trim. Exactly 20 seeded rows make that single trim necessary.
            r.visited_at = 100 + static_cast<db::Millis>(i);
            host->store(r);
        }
        auto before = host->snapshot();
        // Set up after the seeding and the first snapshot, so the call count begins with the visit
        // itself.
        db::testing::FaultyStore faults(host->database());
        faults.fail_at(n < steps.size() ? std::optional(n) : std::nullopt);
        record_local_visit(host, "new", "/p", "u");
        if (n == steps.size()) {
            // Ties the list to the code: a store call added to the visit or dropped from it
            // changes the count and fails here.
            EXPECT_EQ(faults.calls(), steps.size()) << "the visit makes more store calls than listed";
            EXPECT_EQ(host->tray_refreshes(), 1);
            EXPECT_EQ(host->snapshot()["history"].size(), 20u);
            EXPECT_FALSE(host->entry("local:w0:/p"));
            continue;
        }
        EXPECT_EQ(host->logs(), std::vector<std::string>{"[history] failed to record visit: " + steps[n]}) << n;
        EXPECT_EQ(host->snapshot(), before) << steps[n];
        // The tray is refreshed after a successful commit, so a failed visit must leave it alone.
        EXPECT_EQ(host->tray_refreshes(), 0);
    }
}

// An entry with both workspace id and worktree launches the service, waits for it and opens its
// url. One with endpoint and hash goes through the gateway, one with just a url is opened
// directly, and the rest are logged as having no target. Local and remote entries are recorded as
// visited only after the opener succeeded; a plain url is not recorded.
TEST(OpenHistoryEntry, Table) {
    // The url is a parameter because it is the fallback when the launched service's view has no
    // url or an empty one.
    const auto local = [](std::string url) {
        db::HistoryRecord r;
        r.key = "local:w1:/home/ann/app";
        r.label = "app \u00B7 12345678";
        r.url = std::move(url);
        r.workspace_id = "w1";
        r.worktree = "/home/ann/app";
        r.workhash = "1234567890abcdef";
        r.visited_at = 1;
        return r;
    };
    const auto remote = remote_entry(kEndpoint, kHash, "Shop \u00B7 0a1b2c3d (remote)", 1);
    const auto url_only = [] {
        db::HistoryRecord r;
        r.key = "other";
        r.label = "Docs";
        r.url = "https://docs.example/";
        return r;
    }();
    db::HistoryRecord no_target;
    no_target.key = "odd";
    no_target.label = "Odd";
    db::HistoryRecord half_local = remote;  // a workspace id without a worktree is not a local entry
    half_local.workspace_id = "w9";

    // Differs from the url stored in the entry, which uses port 25001, so a match proves that the
    // address was rebuilt from the current gateway. The case with two trailing slashes expects
    // this same text, so the base is stripped of them before joining.
    const std::string gateway_url = std::string("http://127.0.0.1:1/") + kEndpoint + "/" + kHash + "/";
    struct Case {
        std::string name;
        db::HistoryRecord entry;
        std::function<void(FakeHost&)> script;
        // Attempts, not successes: a case whose opener fails still lists its target here.
        std::vector<std::string> opened;
        std::vector<std::string> logs;
        std::optional<std::string> visited_url;  // the url of the entry afterwards, when a visit was recorded
    };
    const std::vector<Case> cases = {
        {"local_service_url", local("http://127.0.0.1:4000/"),
         [](FakeHost& h) { h.launch_result = Json{{"id", "s1"}, {"url", "http://127.0.0.1:4100"}}; },
         {"http://127.0.0.1:4100"}, {}, "http://127.0.0.1:4100"},
        {"local_entry_url_when_view_has_none", local("http://127.0.0.1:4000/"),
         [](FakeHost& h) { h.launch_result = Json{{"id", "s1"}}; }, {"http://127.0.0.1:4000/"}, {},
         "http://127.0.0.1:4000/"},
        {"local_entry_url_when_view_url_empty", local("http://127.0.0.1:4000/"),
         [](FakeHost& h) { h.launch_result = Json{{"id", "s1"}, {"url", ""}}; }, {"http://127.0.0.1:4000/"}, {},
         "http://127.0.0.1:4000/"},
        {"local_without_any_url", local(""), [](FakeHost& h) { h.launch_result = Json{{"id", "s1"}}; }, {},
         {"[history] failed to open app \u00B7 12345678: service has no URL"}, std::nullopt},
        {"local_launch_fails", local("u"),
         [](FakeHost& h) { h.launch_result = support::unexpected(std::string("workspace not found")); }, {},
         {"[history] failed to open app \u00B7 12345678: workspace not found"}, std::nullopt},
        {"local_not_ready", local("u"),
         [](FakeHost& h) {
             // The text holds a line break on purpose: the whole error, not just its first line,
             // must reach the log.
             h.ready_result = support::unexpected(std::string("Workspace is not ready. Check the startup log.\nx"));
         },
         {}, {"[history] failed to open app \u00B7 12345678: Workspace is not ready. Check the startup log.\nx"},
         std::nullopt},
        {"local_opener_fails", local("u"),
         [](FakeHost& h) {
             h.launch_result = Json{{"id", "s1"}, {"url", "http://127.0.0.1:4100"}};
             // The launch and the wait succeed here, so the failure comes from the last step
             // before the visit is recorded; hence an opened target but no stored url.
             h.open_error = "open failed with exit code 3";
         },
         {"http://127.0.0.1:4100"}, {"[history] failed to open app \u00B7 12345678: open failed with exit code 3"},
         std::nullopt},
        {"remote_through_gateway", remote, [](FakeHost& h) { h.gateway = "http://127.0.0.1:1//"; },
         {gateway_url}, {}, gateway_url},
        {"remote_gateway_not_ready", remote, [](FakeHost& h) { h.gateway.reset(); }, {},
         {"[history] failed to open Shop \u00B7 0a1b2c3d (remote): local gateway is not ready"}, std::nullopt},
        {"half_local_is_remote", half_local, [](FakeHost& h) { h.gateway = "http://127.0.0.1:1"; },
         {gateway_url}, {}, gateway_url},
        {"url_only", url_only, [](FakeHost&) {}, {"https://docs.example/"}, {}, std::nullopt},
        {"url_only_fails_naming_the_url", url_only, [](FakeHost& h) { h.open_error = "boom"; },
         {"https://docs.example/"}, {"[history] failed to open https://docs.example/: boom"}, std::nullopt},
        {"no_target", no_target, [](FakeHost&) {}, {}, {"[history] cannot open Odd: entry has no target"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto host = make_host();
        // Removes the address set by make_host, so a gateway exists only where the case scripts
        // one, and the local cases show that they need none.
        host->gateway.reset();
        c.script(*host);
        // Differs from the visited_at of 1 that the local and remote entries carry, so the check
        // at the end can tell a fresh stamp from a copied one.
        host->set_now(777);
        open_history_entry(host, c.entry);
        ASSERT_TRUE(wait_for_lookups(host)) << c.name;
        EXPECT_EQ(host->opened(), c.opened) << c.name;
        auto logs = host->logs();
        // Remote visits start a name lookup; its outcome is not what this table checks.
        std::erase_if(logs, [](const std::string& l) { return l.find("published no name") != std::string::npos; });
        EXPECT_EQ(logs, c.logs) << c.name;
        // The entry was passed in but never stored beforehand, so a row under its key can come
        // only from the visit recorded while opening it.
        auto stored = host->entry(c.entry.key);
        EXPECT_EQ(stored ? std::optional(stored->url) : std::nullopt, c.visited_url) << c.name;
        if (stored) {
            EXPECT_EQ(stored->visited_at, 777u) << c.name;
        }
    }
}

}  // namespace
}  // namespace tolvane::history
