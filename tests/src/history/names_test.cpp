// History names: the manifest title fetched through a loopback "gateway" (a real HTTP server here)
// becomes the label of the remote entry; attempts, pauses, time-outs and the quiet failure paths.
#include "fake_host.hpp"
#include "src/history/names.hpp"
#include "support/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <future>

namespace tolvane::history {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace http = support::http;

// Labels, log lines and expected texts below use the first eight characters of the endpoint and of
// the hash: 4f1c0b2a and 0a1b2c3d.
constexpr const char* kNamesEndpoint = "4f1c0b2a9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a291807f6e5d4c3b2a19080";
constexpr const char* kNamesHash = "0a1b2c3d4e5f6a7b";
// A label of this form, with both short ids and no name, marks an entry as still unnamed: the
// start-up pass looks this one up and leaves "Named · ffffeeee (remote)" alone.
const std::string kFirstLabel = "4f1c0b2a \u00B7 0a1b2c3d (remote)";
const std::string kNoName = "[history] workspace 4f1c0b2a \u00B7 0a1b2c3d published no name";

// A stand-in for the daemon's gateway: answers manifest requests from a script (404 when it runs out)
// and records their paths.
class ManifestServer {
public:
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };

    // The handler gets a raw pointer to the state, so the state must outlive the running loop; the
    // destructor joins the loop thread before the members are destroyed.
    ManifestServer() : state_(std::make_shared<State>()) {
        http::Router router;
        router.get("/:endpoint/:hash/manifest.json",
                   [state = state_.get()](http::Request& req) { return handle(state, req); });
        http::ServerOptions options;
        options.drain_timeout = 1s;
        // Port 0 lets the system pick a free port, which url() reads back from the bound server.
        auto server = http::Server::bind(io_.get_executor(), "127.0.0.1", 0, std::move(router), options);
        if (!server) throw std::runtime_error(server.error().to_string());
        server_ = *server;
        asio::co_spawn(io_, server_->serve(), [this](std::exception_ptr, auto&&...) { served_.set_value(); });
        // Started after serve() is spawned: run() returns as soon as the loop has no work, so an
        // earlier start could end the thread at once.
        thread_ = std::thread([this] { io_.run(); });
    }
    // A reply still held back is let go first, so that its connection ends before the loop stops rather
    // than being left to the server's drain.
    ~ManifestServer() {
        // Cancelling is posted because the timers belong to the loop thread, and a steady_timer
        // must not be used from two threads at once. Timers of finished replies are already gone,
        // so their weak pointers give null and are skipped.
        asio::post(io_, [state = state_] {
            std::lock_guard lock(state->mutex);
            state->stopping = true;
            for (auto& weak : state->delays) {
                if (auto timer = weak.lock()) timer->cancel();
            }
        });
        server_->shutdown();
        // The wait is limited so that a server that does not finish cannot hang the test run.
        // stop() must come before join(), as run() could otherwise keep the thread going.
        served_.get_future().wait_for(10s);
        io_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    void script(std::vector<Reply> replies) {
        std::lock_guard lock(state_->mutex);
        for (auto& r : replies) state_->replies.push_back(std::move(r));
    }
    std::vector<std::string> paths() const {
        std::lock_guard lock(state_->mutex);
        return state_->paths;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::deque<Reply> replies;
        std::vector<std::string> paths;
        bool stopping = false;
        std::vector<std::weak_ptr<asio::steady_timer>> delays;
    };

    static asio::awaitable<http::Response> handle(State* state, http::Request& req) {
        Reply reply{404, "", 0ms};
        {
            // The lock ends with this block, before the co_await below: another request on the
            // same loop thread could otherwise try to lock the mutex while this one is suspended.
            std::lock_guard lock(state->mutex);
            state->paths.emplace_back(req.target());
            if (!state->replies.empty()) {
                reply = std::move(state->replies.front());
                state->replies.pop_front();
            }
        }
        if (reply.delay.count() > 0) {
            auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, reply.delay);
            {
                std::lock_guard lock(state->mutex);
                // Once the destructor has passed over the list, nothing will cancel this timer; an
                // expiry in the past ends the wait at once.
                if (state->stopping) timer->expires_at(asio::steady_timer::time_point::min());
                state->delays.push_back(timer);
            }
            // as_tuple returns a cancellation as a value instead of throwing, so a cancelled wait
            // still goes on to the reply.
            co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return http::Response::json_text(static_cast<std::uint16_t>(reply.status), reply.body);
    }

    asio::io_context io_;
    std::shared_ptr<State> state_;
    std::shared_ptr<http::Server> server_;
    std::promise<void> served_;
    std::thread thread_;
};

std::string title(const std::string& t) { return nlohmann::json{{"title", t}}.dump(); }

class NamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = std::make_shared<FakeHost>();
        // The base URL ends in a slash here, yet the recorded path must equal manifest_path(),
        // with a single slash at its start.
        host_->gateway = gateway_.url() + "/";
        host_->store(remote_entry(kNamesEndpoint, kNamesHash, kFirstLabel, 42));
    }
    // A lookup thread still running could use the gateway and the host, so its end is awaited
    // while both exist.
    void TearDown() override { EXPECT_TRUE(wait_for_lookups(host_)); }

    std::string key() const { return std::string("remote:") + kNamesEndpoint + ":" + kNamesHash; }
    std::string manifest_path() const { return std::string("/") + kNamesEndpoint + "/" + kNamesHash + "/manifest.json"; }

    ManifestServer gateway_;
    std::shared_ptr<FakeHost> host_;
};

TEST_F(NamesTest, TitleBecomesTheLabel) {
    // Forty characters, more than a label takes. substr(9) drops "abcdefghi", so the ellipsis and
    // the last 31 characters remain, 32 in all.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789WXYZ";
    // The short hash is appended unless the title already holds it, in either case of letters, as
    // "Build 0A1B2C3D" does; white space around the title is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Shop", "Shop \u00B7 0a1b2c3d (remote)"},
        {"Build 0A1B2C3D", "Build 0A1B2C3D (remote)"},
        {"  Shop\t", "Shop \u00B7 0a1b2c3d (remote)"},
        {forty, "\u2026" + forty.substr(9) + " \u00B7 0a1b2c3d (remote)"},
    };
    int refreshes = 0;
    for (const auto& [published, label] : cases) {
        gateway_.script({{200, title(published)}});
        resolve_history_label(*host_, kNamesEndpoint, kNamesHash);
        auto entry = host_->entry(key());
        ASSERT_TRUE(entry);
        auto expected = remote_entry(kNamesEndpoint, kNamesHash, label, 42);  // only the label changed
        EXPECT_EQ(*entry, expected) << published;
        EXPECT_EQ(host_->tray_refreshes(), ++refreshes);
    }
    EXPECT_EQ(gateway_.paths(), std::vector<std::string>(cases.size(), manifest_path()));
    EXPECT_TRUE(host_->sleeps().empty());
    EXPECT_TRUE(host_->logs().empty());
}

TEST_F(NamesTest, NoNameAfterThreeAttemptsLeavesTheLabel) {
    // Each answer is unusable for its own reason: a title blank after trimming (U+3000 is white
    // space too), a title that is not a string, no title, no object, no JSON, a good body under
    // status 500 or 404, and text after the object.
    const std::vector<ManifestServer::Reply> answers = {
        {200, title(" \u3000 ")},        {200, R"({"title":5})"},         {200, R"({"name":"Shop"})"},
        {200, R"(["Shop"])"},            {200, "not json"},               {500, title("Shop")},
        {404, title("Shop")},            {200, title("Shop") + " trailing"},
    };
    for (const auto& answer : answers) {
        // A new host per answer starts without logs or pauses. The gateway is shared, so requests
        // are counted from requests_before: the second answer takes the count from 3 to 6.
        auto host = std::make_shared<FakeHost>();
        host->gateway = gateway_.url();
        host->store(remote_entry(kNamesEndpoint, kNamesHash, kFirstLabel, 42));
        auto before = host->snapshot();
        auto requests_before = gateway_.paths().size();
        gateway_.script({answer, answer, answer});
        resolve_history_label(*host, kNamesEndpoint, kNamesHash);
        EXPECT_EQ(gateway_.paths().size(), requests_before + 3) << answer.body;
        EXPECT_EQ(host->sleeps(), (std::vector<std::chrono::milliseconds>{700ms, 700ms})) << answer.body;
        EXPECT_EQ(host->logs(), std::vector<std::string>{kNoName}) << answer.body;
        EXPECT_EQ(host->snapshot(), before) << answer.body;
        EXPECT_EQ(host->tray_refreshes(), 0);
    }
}

TEST_F(NamesTest, ThirdAttemptMayGiveTheName) {
    gateway_.script({{404, ""}, {404, ""}, {200, title("Shop")}});
    resolve_history_label(*host_, kNamesEndpoint, kNamesHash);
    EXPECT_EQ(host_->entry(key())->label, "Shop \u00B7 0a1b2c3d (remote)");
    EXPECT_EQ(gateway_.paths().size(), 3u);
    EXPECT_EQ(host_->sleeps(), (std::vector<std::chrono::milliseconds>{700ms, 700ms}));
}

TEST_F(NamesTest, AnswerAfterTheTimeLimitIsAFailedAttempt) {
    // The first reply is held for 20 s, far past this limit, so that attempt fails and the next
    // one gets the second reply.
    host_->request_timeout = 300ms;
    // The late answer comes long after anything the lookup may take, even slowed down by a sanitizer.
    gateway_.script({{200, title("Late"), 20s}, {200, title("Shop")}});
    auto start = std::chrono::steady_clock::now();
    resolve_history_label(*host_, kNamesEndpoint, kNamesHash);
    // Ten seconds is below the 20 s hold, so passing shows that the lookup did not sit out the
    // late reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(host_->entry(key())->label, "Shop \u00B7 0a1b2c3d (remote)");
    EXPECT_EQ(host_->sleeps().size(), 1u);
}

TEST_F(NamesTest, GatewayNotReadyLogsOnceAndAsksNothing) {
    host_->gateway.reset();
    resolve_history_label(*host_, kNamesEndpoint, kNamesHash);
    EXPECT_EQ(host_->logs(), std::vector<std::string>{"[history] cannot resolve workspace name: local gateway is not ready"});
    EXPECT_TRUE(gateway_.paths().empty());
    EXPECT_TRUE(host_->sleeps().empty());
}

TEST_F(NamesTest, QuietWhenNothingToWrite) {
    struct Case {
        std::string name;
        std::function<void(FakeHost&)> seed;
    };
    // The title arrives in each case; what is lacking is a row to change: none stored, one that
    // has the label already, one that cannot be parsed.
    const std::vector<Case> cases = {
        {"entry_removed_meanwhile", [](FakeHost&) {}},
        {"label_already_the_name",
         [](FakeHost& h) { h.store(remote_entry(kNamesEndpoint, kNamesHash, "Shop \u00B7 0a1b2c3d (remote)", 42)); }},
        {"row_unreadable",
         [&](FakeHost& h) { db::testing::put_raw(h.database(), db::table::history, key(), "{\"key\":1}"); }},
    };
    for (const auto& c : cases) {
        auto host = std::make_shared<FakeHost>();
        host->gateway = gateway_.url();
        c.seed(*host);
        auto before = host->snapshot();
        gateway_.script({{200, title("Shop")}});
        resolve_history_label(*host, kNamesEndpoint, kNamesHash);
        EXPECT_EQ(host->snapshot(), before) << c.name;
        EXPECT_TRUE(host->logs().empty()) << c.name;
        EXPECT_EQ(host->tray_refreshes(), 0) << c.name;
    }
}

TEST_F(NamesTest, StoreFailureLeavesTheRowQuietly) {
    // The store calls of a label write, in order; the index of a step is the zero-based number of
    // the call that fails.
    const std::vector<std::string> steps = {"begin history label write", "open history table", "read history row",
                                            "write history label", "commit history label write"};
    for (std::size_t n = 0; n < steps.size(); ++n) {
        auto host = std::make_shared<FakeHost>();
        host->gateway = gateway_.url();
        host->store(remote_entry(kNamesEndpoint, kNamesHash, kFirstLabel, 42));
        auto before = host->snapshot();
        db::testing::FaultyStore faults(host->database());
        faults.fail_at(n);
        gateway_.script({{200, title("Shop")}});
        resolve_history_label(*host, kNamesEndpoint, kNamesHash);
        // The lookup makes no further store call after the failed one: a failure at "read history
        // row", n = 2, leaves three calls.
        EXPECT_EQ(faults.calls(), n + 1) << steps[n];
        EXPECT_EQ(host->snapshot(), before) << steps[n];
        EXPECT_TRUE(host->logs().empty()) << steps[n];
        EXPECT_EQ(host->tray_refreshes(), 0) << steps[n];
    }
}

TEST_F(NamesTest, RemoteVisitStartsALookupThread) {
    gateway_.script({{200, title("Shop")}});
    // The fixture's endpoint in upper case. The request path and the stored key must both use the
    // lower-case form, or the label checked below would not be the visited entry's.
    const std::string upper = "4F1C0B2A9E8D7C6B5A4F3E2D1C0B9A8F7E6D5C4B3A291807F6E5D4C3B2A19080";
    record_remote_visit(host_, upper, "0A1B2C3D4E5F6A7B", "http://127.0.0.1:9/");
    // The lookup runs on its own thread, so the paths and the label are read after it has ended.
    ASSERT_TRUE(wait_for_lookups(host_));
    EXPECT_EQ(gateway_.paths(), std::vector<std::string>{manifest_path()});  // lower-cased
    EXPECT_EQ(host_->entry(key())->label, "Shop \u00B7 0a1b2c3d (remote)");
    EXPECT_EQ(host_->tray_refreshes(), 2);  // the visit, then the name
}

TEST_F(NamesTest, StartUpPassLooksUpOnlyFirstLabels) {
    // Two entries the pass must skip: a remote one that already has a name, and a local one,
    // although its label also ends in a short hash.
    const std::string other_endpoint(64, 'b');
    const std::string other_hash = "ffffeeeeddddcccc";
    host_->store(remote_entry(other_endpoint, other_hash, "Named \u00B7 ffffeeee (remote)", 43));
    db::HistoryRecord local;
    local.key = "local:w1:/p";
    local.label = "p \u00B7 12345678";
    local.workspace_id = "w1";
    local.worktree = "/p";
    local.workhash = "1234567890abcdef";
    host_->store(local);

    gateway_.script({{200, title("Shop")}});
    resolve_pending_history_names(host_);
    ASSERT_TRUE(wait_for_lookups(host_));
    EXPECT_EQ(gateway_.paths(), std::vector<std::string>{manifest_path()});
    EXPECT_EQ(host_->entry(key())->label, "Shop \u00B7 0a1b2c3d (remote)");
    EXPECT_EQ(host_->entry("remote:" + other_endpoint + ":" + other_hash)->label, "Named \u00B7 ffffeeee (remote)");
}

}  // namespace
}  // namespace tolvane::history
