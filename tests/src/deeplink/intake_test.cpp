/*
 * Checks the way of a link from its arrival to the address that is opened. The text is parsed into
 * an OpenLink or refused with a logged reason; an accepted link shows a confirmation window, one
 * link at a time, and only a yes leads on, to the gateway for a peer's endpoint or to a launched
 * service for the local one. The host records logs, launches and opened addresses, and the fake
 * kit's loop has to be pumped for windows and events to move. Outcomes are read from the log once
 * no link is in flight.
 */
#include "tests/src/deeplink/link_host.hpp"

#include "src/tray/prompts.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolvane::deeplink {
namespace {

// As the application does: closing the last window leaves the loop running.
void keep_running(desktop_kit::FakeKit& kit) {
    kit.start([](desktop_kit::Kit&, desktop_kit::RunEvent& event) {
        auto* request = std::get_if<desktop_kit::ExitRequested>(&event);
        // Only a request without a code is held back. One that carries a code is left as it is.
        if (request && !request->code()) request->prevent_exit();
    });
}

using namespace shell_testing;
using testing::LinkHost;
using Json = nlohmann::json;

const std::string E = "ab12";
const std::string W = "0f1e";

support::Expected<OpenLink, std::string> parse(const std::string& text) {
    auto url = support::url::Url::parse(text);
    // The result is used on the next line, so a text in the table must be a valid URL even where
    // the link itself is to be refused.
    EXPECT_TRUE(url) << text;
    return parse_open_link(*url);
}

TEST(ParseOpenLink, GrammarOfOpenLinks) {
    // Exactly one of `link` and `error` counts: a row without a link expects the error.
    struct Case {
        std::string text;
        std::optional<OpenLink> link;
        std::string error;
    };
    const std::vector<Case> cases{
        {"tolvane://open/" + E + "/" + W, OpenLink{E, W, "", {}, {}}, ""},
        {"tolvane://open/" + E + "/" + W + "/app/page?x=1#top", OpenLink{E, W, "app/page", "x=1", "top"}, ""},
        {"tolvane:open/" + E + "/" + W, OpenLink{E, W, "", {}, {}}, ""},
        {"TOLVANE://OPEN/" + E + "/" + W + "/", OpenLink{E, W, "", {}, {}}, ""},
        {"tolvane://open/AB12/0F1E/a//b/?#", OpenLink{"AB12", "0F1E", "a//b/", "", ""}, ""},  // kept as written
        {"tolvane://open", {}, "missing workhash"},
        {"tolvane://open/" + E, {}, "missing workhash"},
        {"tolvane:open//" + W, {}, "missing endpointId"},
        {"tolvane://open//" + W, {}, "missing workhash"},  // every leading "/" of the path goes
        {"tolvane://open/" + E + "//app", {}, "missing workhash"},
        {"tolvane://share/" + E + "/" + W, {}, "unknown tolvane link: share"},
        {"tolvane:Share/" + E + "/" + W, {}, "unknown tolvane link: share"},
        {"https://open/" + E + "/" + W, {}, "unsupported scheme: https"},
        // Only what a workspace hash can be, and no path that climbs out of the confirmed workspace.
        {"tolvane://open/" + E + "/0123456789abcdef0", {}, "invalid workhash: 0123456789abcdef0"},
        {"tolvane://open/" + E + "/xyz", {}, "invalid workhash: xyz"},
        {"tolvane://open/" + E + "/%30f", {}, "invalid workhash: %30f"},
        {"tolvane:open/" + E + "/" + W + "/a/%2e%2E/b", {}, "invalid path: a/%2e%2E/b"},
        {"tolvane:open/" + E + "/" + W + "/./b", {}, "invalid path: ./b"},
        {"tolvane://open/" + E + "/" + W + "/a/%5Cb", {}, "invalid path: a/%5Cb"},
        {"tolvane:open/" + E + "/" + W + "/..", {}, "invalid path: .."},
        // Encoded slashes are decoded before the path is split: no segment may hide behind them.
        {"tolvane://open/" + E + "/" + W + "/x%2F..%2F..", {}, "invalid path: x%2F..%2F.."},
        {"tolvane://open/" + E + "/" + W + "/a%2f.%2fb", {}, "invalid path: a%2f.%2fb"},
        {"tolvane://open/" + E + "/" + W + "/a%2F%2e%2e", {}, "invalid path: a%2F%2e%2e"},
        {"tolvane://open/" + E + "/" + W + "/a%2F..b%2Fc", OpenLink{E, W, "a%2F..b%2Fc", {}, {}}, ""},
    };
    for (const auto& c : cases) {
        auto got = parse(c.text);
        if (c.link) {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.link) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
}

TEST(DeepLinkArguments, PicksTheSchemesLinksFromTheCommandLine) {
    const char* argv[] = {"tolvane", "--flag", "tolvane://open/a/b", "TOLVANE:open/c/d", "tolvane-app://x", "tolvane",
                          nullptr};
    EXPECT_EQ(desktop_kit::deep_link_arguments(6, argv, "tolvane"),
              (std::vector<std::string>{"tolvane://open/a/b", "TOLVANE:open/c/d"}));
}

// Gives each test a host on the shared state and a running fake loop, with helpers that pump the
// loop until something happens or a time limit passes. Tests that leave links open rely on the
// destructor to cancel them.
class IntakeTest : public ShellTest {
protected:
    // The loop is set to keep running before any confirmation opens; otherwise closing the only
    // window would ask it to exit.
    IntakeTest() : host(std::make_shared<LinkHost>(state)), app{&kit, host} { keep_running(kit); }
    ~IntakeTest() override {
        // Cancel whatever still waits, so that no link thread outlives the test.
        kit.pump_until(
            [&] {
                // Windows are closed anew in each round, because the next waiting link shows its
                // window only after the one before it is gone.
                for (const auto& label : kit.window_labels()) kit.user_closes(label);
                return links_in_flight() == 0;
            },
            std::chrono::seconds(10));
    }

    std::optional<std::string> confirmation_window() {
        for (const auto& label : kit.window_labels()) {
            if (label.starts_with(label_prefix)) return label;
        }
        return std::nullopt;
    }
    std::string wait_for_window() {
        // On a timeout the failure is recorded and the label returned is empty.
        EXPECT_TRUE(kit.pump_until([&] { return confirmation_window().has_value(); }, std::chrono::seconds(5)));
        return confirmation_window().value_or("");
    }
    bool wait_for_log(const std::string& line) {
        return kit.pump_until(
            [&] {
                // The logs are fetched again in each round, and the whole line must match,
                // category included.
                auto logs = host->logs();
                return std::find(logs.begin(), logs.end(), line) != logs.end();
            },
            std::chrono::seconds(5));
    }
    bool wait_idle() {
        return kit.pump_until([] { return links_in_flight() == 0; }, std::chrono::seconds(5));
    }
    void set_daemon(const std::string& endpoint) {
        // The last number is the gateway port: addresses for peers are expected on 7002.
        state->daemon.with([&](auto& slot) { slot = app_state::DaemonHandle{{endpoint, 7001, 7002}}; });
    }
    // Handles the link and answers its confirmation with `open`; the logged outcome.
    std::string decide(const std::string& text, bool open) {
        // The steps need this order: the window must exist before its prompt can be answered, and
        // the log is read only after the link has finished. The text must be a valid URL, as the
        // parsed value is used unchecked.
        handle_deep_link(app, *support::url::Url::parse(text));
        const std::string label = wait_for_window();
        // As the page does: the decision, then the window closes (which decides nothing more).
        tray::resolve_prompt(label, open);
        kit.user_closes(label);
        EXPECT_TRUE(wait_idle());
        // The last line of the link's own category (the history logs on threads of its own).
        auto logs = host->logs();
        // Searches from the end, so a test that calls decide() several times gets the outcome of
        // its latest link.
        for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
            if (it->starts_with("[deeplink] ")) return *it;
        }
        return "";
    }

    // Declared before `app`, which is built from it: members are initialized in the order of their
    // declaration.
    std::shared_ptr<LinkHost> host;
    LinkApp app;
};

TEST_F(IntakeTest, RefusalsAreLoggedAndBadBatchesIgnored) {
    kit.deliver_deep_links({"tolvane://share/a/b"});  // no listener yet: dropped
    // Lets the first batch go by while nobody listens, so that it cannot reach the listener added
    // next.
    kit.pump();
    start_deep_link_intake(app);
    kit.deliver_deep_links({"tolvane://share/a/b", "tolvane://open/a"});
    kit.deliver_deep_links({"tolvane://share/c/d", "not a url"});  // ignored as a whole
    kit.pump();
    EXPECT_EQ(host->logs(), (std::vector<std::string>{"[deeplink] tolvane://share/a/b: unknown tolvane link: share",
                                                      "[deeplink] tolvane://open/a: missing workhash"}));
    // A refused link is only logged and does not ask the user.
    EXPECT_FALSE(confirmation_window());
}

TEST_F(IntakeTest, OpeningLinksAreHandledInOrderAtStart) {
    desktop_kit::KitOptions options;
    // Here the bad text is skipped alone and the links around it are still handled, unlike in a
    // delivered batch, which is dropped as a whole. The log is complete without pumping, so these
    // links are handled within start_deep_link_intake() itself.
    options.opening_urls = {"tolvane://share/a/b", "not a url", "tolvane://open//x"};
    desktop_kit::FakeKit opened(std::move(options));
    start_deep_link_intake(LinkApp{&opened, host});
    EXPECT_EQ(host->logs(), (std::vector<std::string>{"[deeplink] tolvane://share/a/b: unknown tolvane link: share",
                                                      "[deeplink] tolvane://open//x: missing workhash"}));
}

TEST_F(IntakeTest, AtMostSixteenLinksWaitBehindTheOneShown) {
    // With a limit of 16 the loop sends 18 links, numbered 0 to 17. One is shown and 16 wait,
    // which makes 17 in flight, and the last, number 17, is refused. The numbers also serve as
    // hashes, since their digits are valid hex.
    for (std::size_t i = 0; i < max_waiting_links + 2; ++i) {
        handle_deep_link(app, *support::url::Url::parse("tolvane://open/" + E + "/" + std::to_string(i)));
    }
    EXPECT_EQ(links_in_flight(), max_waiting_links + 1);
    EXPECT_EQ(host->logs(), std::vector<std::string>{"[deeplink] tolvane://open/ab12/17: too many links are waiting"});
    wait_for_window();
}

TEST_F(IntakeTest, ClosingTheWindowCancelsAndLinksWaitTheirTurn) {
    handle_deep_link(app, *support::url::Url::parse("tolvane://open/" + E + "/" + W));
    handle_deep_link(app, *support::url::Url::parse("tolvane://open/cd/" + W + "?"));
    // Sets, because the test does not fix which of the two links is shown first.
    std::set<std::string> links;
    std::set<std::string> labels;
    for (int turn = 0; turn < 2; ++turn) {
        const std::string label = wait_for_window();
        auto window = kit.window_state(label);
        ASSERT_TRUE(window);
        EXPECT_EQ(label.size(), 56u);
        EXPECT_EQ(window->title, "Tolvane · Open shared workspace");
        EXPECT_EQ(window->inner_size.width, 720);
        EXPECT_EQ(window->min_inner_size->height, 620);
        // The window may stay only on its own page: another page of the application and the same
        // page name on another host are refused, while an added query is allowed.
        EXPECT_FALSE(kit.navigate(label, "tolvane-app://localhost/index.html"));
        EXPECT_FALSE(kit.navigate(label, "https://example.com/deeplink.html"));
        EXPECT_TRUE(kit.navigate(label, "tolvane-app://localhost/deeplink.html?x"));
        auto details = tray::prompt_details(label);
        ASSERT_TRUE(details);
        links.insert((*details)["link"].get<std::string>());
        labels.insert(label);

        // The other link waits while this confirmation is open.
        kit.pump_until([] { return false; }, std::chrono::milliseconds(100));
        // The loop ran for the full 100 ms, as its condition is never true, and still there is
        // only this one window.
        EXPECT_EQ(kit.window_labels(), std::vector<std::string>{label});

        kit.user_closes(label);
        // The details disappear once the prompt is settled. Waiting for that ends this turn before
        // the next one looks for a window.
        EXPECT_TRUE(kit.pump_until([&] { return !tray::prompt_details(label); }, std::chrono::seconds(5)));
    }
    EXPECT_EQ(labels.size(), 2u);
    // The prompt shows the link with a "/" after the hash, while the log lines below give it as it
    // was handed in.
    EXPECT_EQ(links, (std::set<std::string>{"tolvane://open/ab12/0f1e/", "tolvane://open/cd/0f1e/?"}));
    ASSERT_TRUE(wait_for_log("[deeplink] tolvane://open/ab12/0f1e -> cancelled by user"));
    ASSERT_TRUE(wait_for_log("[deeplink] tolvane://open/cd/0f1e? -> cancelled by user"));
    EXPECT_TRUE(wait_idle());
}

// 64 digits, the length of a full endpoint id; `peer` has the same length in upper case, to show
// where case is changed.
const std::string local_id(64, 'a');
const std::string peer = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST_F(IntakeTest, RemoteLinkOpensThePeersWorkspaceThroughTheGateway) {
    set_daemon(local_id);
    const std::string text = "tolvane://open/" + peer + "/0F1E//app/?q#";
    const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The address lowers the endpoint but keeps the hash as 0F1E, drops the slashes around "app"
    // and keeps the "#" of the empty fragment. The history key below has both the endpoint and the
    // hash in lower case.
    const std::string url = "http://127.0.0.1:7002/" + lower + "/0F1E/app?q#";
    EXPECT_EQ(decide(text, true), "[deeplink] tolvane://open/" + peer + "/0F1E//app/?q# -> " + url);
    EXPECT_EQ(host->opened(), std::vector<std::string>{url});
    bool recorded = false;
    state->db.with([&](db::Database& d) {
        auto list = db::list_history(d);
        // ASSERT returns from the lambda only; `recorded` then stays false and the check after it
        // fails as well.
        ASSERT_TRUE(list);
        for (auto& r : *list) recorded |= r.key == "remote:" + lower + ":0f1e";
    });
    EXPECT_TRUE(recorded);
}

TEST_F(IntakeTest, WithoutADaemonTheConfirmationShowsButOpeningFails) {
    // No daemon is set yet. The user is asked all the same, and its absence shows only after the
    // yes.
    EXPECT_EQ(decide("tolvane://open/" + peer + "/" + W, true),
              "[deeplink] tolvane://open/" + peer + "/" + W + " failed: daemon is not ready");
    set_daemon(local_id);
    // One digit short of 64, so it is no full remote id, and it does not match the local id of a's
    // either. The message shortens the local id to its end.
    const std::string almost(63, 'b');
    EXPECT_EQ(decide("tolvane://open/" + almost + "/" + W, true),
              "[deeplink] tolvane://open/" + almost + "/" + W + " failed: not a local endpointId and not a full remote id: " +
                  almost + " (local \u2026aaaaaaaaaaa)");
    EXPECT_TRUE(host->opened().empty());
}

// Adds a daemon with the local id and two real directories, whose paths give the hashes that links
// refer to.
class LocalLinkTest : public IntakeTest {
protected:
    LocalLinkTest() {
        set_daemon(local_id);
        for (auto name : {"one", "two"}) fs::create_directories(home.home() / name);
    }
    void add_service(const std::string& id, const std::string& worktree) {
        db::ServiceRecord r;
        r.id = id;
        // The workspace id is derived from the service id, so a result tells which record it came
        // from: "w-s1" for service s1.
        r.workspace_id = "w-" + id;
        r.worktree = worktree;
        state->db.with([&](db::Database& d) { ASSERT_TRUE(db::write_service(d, r)); });
    }
    void add_workspace(const std::string& id, const std::string& root) {
        db::Workspace w;
        w.id = id;
        w.name = id;
        w.root = root;
        state->db.with([&](db::Database& d) { ASSERT_TRUE(db::write_workspace(d, w)); });
    }
    std::string path(const char* name) { return (home.home() / name).string(); }
};

TEST_F(LocalLinkTest, LocalLinkStartsTheMatchingServiceAndOpensIt) {
    add_service("s1", path("one"));
    const std::string hash = util::workdir_hash(path("one"));
    // Eight capital A's match the local id of 64 small ones, so the endpoint may be shortened and
    // its case does not matter. Six digits of the hash are enough to find the worktree.
    const std::string text = "tolvane://open/AAAAAAAA/" + hash.substr(0, 6) + "/";  // prefix of the local id
    EXPECT_EQ(decide(text, true), "[deeplink] " + text + " -> http://127.0.0.1:4100");
    EXPECT_EQ(host->launched(), std::vector<std::string>{"w-s1 " + path("one")});
    EXPECT_EQ(host->opened(), std::vector<std::string>{"http://127.0.0.1:4100"});

    // 70000 is above 65535, so the launch succeeds but its port is refused. In the next case the
    // launch itself fails and its text is passed on unchanged.
    host->launch_result = Json{{"id", "s1"}, {"port", 70000}};
    EXPECT_EQ(decide(text, true), "[deeplink] " + text + " failed: service did not return a valid port");
    host->launch_result = support::unexpected(std::string("worktree directory does not exist: x"));
    EXPECT_EQ(decide(text, true), "[deeplink] " + text + " failed: worktree directory does not exist: x");
    // The launch result is still the error set above, so "cancelled" also shows that a no ends the
    // link before any launch.
    EXPECT_EQ(decide(text, false), "[deeplink] " + text + " -> cancelled by user");
    // Only the first of the four decisions opened an address.
    EXPECT_EQ(host->opened().size(), 1u);
}

TEST_F(LocalLinkTest, CandidatesFromServicesHideWorkspacesAndExactHashesWin) {
    const std::string h1 = util::workdir_hash(path("one"));
    const std::string h2 = util::workdir_hash(path("two"));
    add_workspace("w-root", path("two"));
    // No service: the workspace roots are searched.
    // No matching service: the workspace roots are searched.
    EXPECT_EQ(find_candidates(*host, h2), (std::vector<WorktreeCandidate>{{"w-root", path("two"), h2}}));
    add_service("s1", path("one"));
    // A service exists now, but its hash differs, so the workspace roots are still searched.
    EXPECT_EQ(find_candidates(*host, h2), (std::vector<WorktreeCandidate>{{"w-root", path("two"), h2}}));
    // A matching service record hides the workspaces.
    add_service("s2", path("two"));
    EXPECT_EQ(find_candidates(*host, h2), (std::vector<WorktreeCandidate>{{"w-s2", path("two"), h2}}));
    // An empty prefix matches both services, and the workspace stays hidden. A full hash with a
    // digit added matches nothing.
    EXPECT_EQ(find_candidates(*host, "").size(), 2u);
    EXPECT_TRUE(find_candidates(*host, h1 + "0").empty());

    // The two hashes differ only in their last digit, so "0123" fits both and only a full hash
    // tells them apart.
    const std::vector<WorktreeCandidate> two{{"w1", "/b", "0123456789abcdef"}, {"w2", "/a", "0123456789abcdee"}};
    EXPECT_EQ(choose_candidate(two, "0123456789abcdee")->workspace_id, "w2");  // exact hash wins
    EXPECT_EQ(choose_candidate({two[0]}, "01")->workspace_id, "w1");           // the only one
    EXPECT_EQ(choose_candidate({}, "ff").error(), "no worktree matches workhash prefix: ff");
    EXPECT_EQ(choose_candidate(two, "0123").error(),
              "workhash prefix 0123 is ambiguous: \u202656789abcdee /a, \u202656789abcdef /b");
}

TEST(LocalWorkspaceUrl, PathQueryAndFragment) {
    struct Case {
        OpenLink link;
        std::string url;
    };
    // An empty path adds no slash, leading slashes shrink to one, and a trailing slash is kept,
    // unlike in the gateway address. An empty query or fragment still writes its "?" or "#", an
    // absent one writes nothing. Port 80 is written out.
    const std::vector<Case> cases{
        {{"e", "w", "", {}, {}}, "http://127.0.0.1:80"},
        {{"e", "w", "/a/b/", "", ""}, "http://127.0.0.1:80/a/b/?#"},
        {{"e", "w", "//x", "q=1", {}}, "http://127.0.0.1:80/x?q=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(local_workspace_url(80, c.link), c.url);
}

}  // namespace
}  // namespace tolvane::deeplink
