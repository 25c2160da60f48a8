// The sign-in command: who may call it, the input rules, the code-request limit, the order of the
// sign-in steps and what a failed step leaves behind.
#include "account_fixture.hpp"
#include "src/auth/sign_in.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace tolvane::auth::testing {
namespace {

using fixtures::ScriptedAnswer;

// Label, scheme, host and path must each match exactly, with case counting in the label, while the
// query and fragment in the second row make no difference. A trailing slash or an extra folder
// already makes another path.
TEST(SignInRules, OnlyTheLoginWindowOnItsOwnPage) {
    struct Case {
        const char* label;
        const char* url;
        bool admitted;
    };
    const Case cases[] = {
        {"login", "tolvane-app://localhost/login.html", true},
        {"login", "tolvane-app://localhost/login.html?next=1#top", true},
        {"main", "tolvane-app://localhost/login.html", false},
        {"Login", "tolvane-app://localhost/login.html", false},
        {"login", "tolvane-app://localhost/about.html", false},
        {"login", "tolvane-app://localhost/login.html/", false},
        {"login", "tolvane-app://localhost/x/login.html", false},
        {"login", "tolvane-app://evil.example/login.html", false},
        {"login", "https://localhost/login.html", false},
        {"login", "http://127.0.0.1:4000/login.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sign_in_caller(c.label, c.url), c.admitted) << c.label << " " << c.url;
}

TEST(SignInRules, EmailAndCodeRules) {
    struct Case {
        const char* email;
        bool valid;
    };
    const Case cases[] = {
        {"a@b.c", true},           {"a@b.c.", true},  // later full stops are not looked at
        {"@b.c", false},           {"ab.c", false},   {"a@bc", false},   {"a@.bc", false},
        {"a@bc.", false},          {"a@b@c.d", false}, {"a b@c.d", false}, {"a\xC2\xA0" "b@c.d", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_email(c.email), c.valid) << c.email;
    EXPECT_EQ(normalize_code(" 12 3\t4\xE3\x80\x80" "56\n"), "123456");
    EXPECT_EQ(normalize_code("\xEF\xBC\x91" "23456"), "\xEF\xBC\x91" "23456");  // full-width digit stays
}

class SignInTest : public AccountTest {
public:
    // Calls the command's task directly on the test's thread, with no page or window between. The
    // clock it is given reads clock_now at each call, so a test moves time by adding to that field
    // and never sleeps.
    support::Expected<Json, std::string> run(std::string_view action, std::string_view email = "", std::string_view code = "") {
        return sign_in_task(*services, action, email, code, [this] { return clock_now; });
    }
    std::chrono::steady_clock::time_point clock_now = std::chrono::steady_clock::now();
};

TEST_F(SignInTest, CodeRequestSendsNormalisedEmailAndIsLimitedPerDesktop) {
    auto first = run("requestCode", " \tAda@Example.COM\u00A0");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->is_null());
    auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/auth/request-code");
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"email", "ada@example.com"}}));
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_EQ(account().pending_email, "ada@example.com");

    // The limit is 60 seconds and its end counts as free: 59.9 s after the first request is too
    // early, and 0.1 s more is enough. Bob's address differs from Ada's, so the wait holds for the
    // desktop and not for one address.
    clock_now += std::chrono::milliseconds(59'900);
    auto early = run("requestCode", "bob@example.com");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), sign_in_error::wait_for_code);
    EXPECT_EQ(service->requests().size(), 1u);
    EXPECT_EQ(account().pending_email, "ada@example.com");

    clock_now += std::chrono::milliseconds(100);
    ASSERT_TRUE(run("requestCode", "bob@example.com"));
    EXPECT_EQ(account().pending_email, "bob@example.com");

    // A refused service call changes nothing.
    clock_now += std::chrono::seconds(61);
    // 61 more seconds have passed since Bob's request, so the local limit is over and the refusal
    // can come only from this scripted 429.
    service->script("POST", "/auth/request-code", ScriptedAnswer::respond(429));
    auto limited = run("requestCode", "carol@example.com");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), account_error::too_many_attempts);
    EXPECT_EQ(account().pending_email, "bob@example.com");
}

TEST_F(SignInTest, VerifyCodeSignsInRegistersAndPushesIdentity) {
    const std::string uid = service->add_user("ada@example.com", "Ada");
    ASSERT_TRUE(run("requestCode", "ada@example.com"));
    auto code = service->code_for("ada@example.com");
    ASSERT_TRUE(code);
    // The space in the middle of the code, and the capitals and trailing space in the address
    // below, must be gone from the request body checked further down.
    const std::string spaced = code->substr(0, 3) + " " + code->substr(3);
    // Drops the code request, so the three requests counted below all belong to the check.
    service->clear_requests();

    auto user = run("verifyCode", "ADA@example.com ", spaced);
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ((*user)["id"], uid);
    auto requests = service->requests();
    // The order is fixed: check the code, register the device, then ask for the identity. ASSERT
    // stops the test here because the indexes below need three entries.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/auth/verify-code");
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"code", *code}, {"email", "ada@example.com"}}));
    EXPECT_EQ(requests[1].target, "/endpoints");
    EXPECT_EQ(requests[2].target, "/auth/identity");

    auto s = account();
    ASSERT_TRUE(s.token);
    EXPECT_EQ(keychain->state().password, s.token);
    EXPECT_EQ(s.user->to_json(), *user);
    EXPECT_EQ(s.revision, 1u);
    EXPECT_EQ(s.pending_email, "ada@example.com");
    // Exactly one identity is pushed, and it is the one the service holds for this session and
    // endpoint.
    EXPECT_EQ(identity_bodies(), (std::vector<Json>{Json{{"token", *service->identity_for(*s.token, kEndpoint)}}}));
    EXPECT_EQ(services->state().account.snapshot(), *user);

    // Signed in: a second check is refused before the code is looked at; a code request still goes out.
    service->clear_requests();
    auto again = run("verifyCode", "ada@example.com", "not a code");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), sign_in_error::signed_in);
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(SignInTest, RefusalsBeforeAndAfterTheService) {
    struct Case {
        const char* name;
        const char* action;
        const char* email;
        const char* code;
        std::optional<ScriptedAnswer> verify_answer;
        std::string error;
        bool sends;
    };
    const std::string user = R"("user":{"user_id":"u1","email":"a@b.c","name":"A"})";
    // Rows with sends false must be refused before anything goes out; the others pass the local
    // rules and fail on the service's answer. The first row breaks two rules at once, which pins
    // the e-mail check before the action check.
    const Case cases[] = {
        {"invalid e-mail wins over unknown action", "fetch", "nope", "", std::nullopt,
         std::string(sign_in_error::invalid_email), false},
        {"unknown action", "fetch", "a@b.c", "", std::nullopt, std::string(sign_in_error::unknown_action), false},
        {"action names are case-sensitive", "RequestCode", "a@b.c", "", std::nullopt,
         std::string(sign_in_error::unknown_action), false},
        {"five digits", "verifyCode", "a@b.c", "12345", std::nullopt, std::string(sign_in_error::invalid_code), false},
        {"seven digits", "verifyCode", "a@b.c", "1234567", std::nullopt, std::string(sign_in_error::invalid_code), false},
        {"a letter", "verifyCode", "a@b.c", "12a456", std::nullopt, std::string(sign_in_error::invalid_code), false},
        {"full-width digit", "verifyCode", "a@b.c", "\xEF\xBC\x91" "23456", std::nullopt,
         std::string(sign_in_error::invalid_code), false},
        {"wrong code", "verifyCode", "a@b.c", "123456", ScriptedAnswer::respond(400),
         std::string(account_error::invalid_code), true},
        {"no token", "verifyCode", "a@b.c", "123456", ScriptedAnswer::respond(200, "{" + user + "}"),
         std::string(sign_in_error::no_session), true},
        {"empty token", "verifyCode", "a@b.c", "123456", ScriptedAnswer::respond(200, R"({"token":"",)" + user + "}"),
         std::string(sign_in_error::no_session), true},
        {"no user", "verifyCode", "a@b.c", "123456", ScriptedAnswer::respond(200, R"({"token":"t"})"),
         std::string(account_error::no_user), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clear_requests();
        if (c.verify_answer) service->script("POST", "/auth/verify-code", *c.verify_answer);
        auto result = run(c.action, c.email, c.code);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(service->requests().size(), c.sends ? 1u : 0u);
        // Also needed by the rows that follow: with a token left behind, a later verifyCode would
        // be refused as already signed in.
        EXPECT_FALSE(account().token);
        EXPECT_FALSE(has_keychain_item());
    }
}

TEST_F(SignInTest, KeychainRefusalAndHalfSignedInRetry) {
    const std::string answer = R"({"token":"sess-1","user":{"user_id":"u1","email":"a@b.c","name":"A"}})";
    {
        // The block ends before run(), so the mutex is not held while the sign-in uses the
        // keychain.
        std::lock_guard lock(keychain->state().mutex);
        keychain->state().set_failure = KeychainFailure{KeychainFailure::Kind::Other, "denied"};
    }
    service->script("POST", "/auth/verify-code", ScriptedAnswer::respond(200, answer));
    auto refused = run("verifyCode", "a@b.c", "123456");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), cannot_save_credentials);
    // A token the keychain would not take is not kept in memory either, so the two stay in step.
    EXPECT_FALSE(account().token);

    // The code is accepted but the device cannot be registered (no daemon): the token is kept, the user
    // is not shown as signed in, and a retry finishes the sign-in.
    {
        std::lock_guard lock(keychain->state().mutex);
        keychain->state().set_failure.reset();
    }
    // This token is a session the service itself issued, unlike the made-up one above, because the
    // retry must register the device with it.
    const std::string uid = service->add_user("ada@example.com", "Ada");
    const std::string token = service->issue_session(uid);
    service->script("POST", "/auth/verify-code",
                    ScriptedAnswer::respond(200, Json{{"token", token}, {"user", {{"user_id", uid}, {"email", "ada@example.com"}, {"name", "Ada"}}}}.dump()));
    stop_daemon();
    auto half = run("verifyCode", "ada@example.com", "654321");
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error(), account_error::gateway_unavailable);
    // The half-way state: the token is in memory and in the keychain, which retry builds on, while
    // the snapshot shown to the user is still null.
    EXPECT_EQ(account().token, token);
    EXPECT_TRUE(services->state().account.snapshot().is_null());
    EXPECT_EQ(keychain->state().password, token);

    start_daemon();
    auto retried = run("retry");  // no e-mail needed
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ((*retried)["id"], uid);
    EXPECT_EQ(services->state().account.snapshot(), *retried);
}

// Nothing to retry is a success holding null, not an error, and it is settled without asking the
// service.
TEST_F(SignInTest, RetryWithoutStoredSessionAnswersNull) {
    auto retried = run("retry");
    ASSERT_TRUE(retried);
    EXPECT_TRUE(retried->is_null());
    EXPECT_TRUE(service->requests().empty());
}

// The command as the page reaches it through the kit.
class AuthCommandTest : public AccountTest {
public:
    void SetUp() override {
        AccountTest::SetUp();
        kit.start([](desktop_kit::Kit&, desktop_kit::RunEvent&) {});
        // Lets every page through, so a refusal seen in these tests comes from the command and not
        // from the kit's gate.
        kit.set_access_check([](const desktop_kit::PageCall&) { return true; });
        kit.set_command_dispatcher([this](desktop_kit::PageInvocation& invocation) {
            if (invocation.call.command != auth_action_command) return false;
            auth_action(services, kit, invocation, [this](std::function<void()> task) {
                std::lock_guard lock(workers_mutex);
                workers.emplace_back(std::move(task));
            });
            return true;
        });
        // Both windows show the same page, so only the label can make the second one's calls fail.
        open("login", "login.html");
        open("main", "login.html");
    }
    void TearDown() override {
        // Joined before the base class tears down, because the tasks may still be using what it
        // owns.
        for (auto& w : workers) w.join();
        AccountTest::TearDown();
    }
    void open(const char* label, const char* page) {
        desktop_kit::WindowSpec spec;
        spec.label = label;
        spec.page = page;
        spec.inner_size = {640, 620};
        ASSERT_TRUE(kit.open_window(std::move(spec)));
    }
    // page_call only gives an id; the answer arrives while the loop is pumped, for up to 20
    // seconds. On a timeout value_or turns the absent answer into an error. EXPECT is used because
    // ASSERT needs a function returning void.
    desktop_kit::Result<Json> call(const char* label, Json args) {
        auto id = kit.page_call(label, std::string(auth_action_command), std::move(args));
        EXPECT_TRUE(kit.pump_until([&] { return kit.page_answer(id).has_value(); }, 20s));
        return kit.page_answer(id).value_or(support::unexpected(std::string("no answer")));
    }
    std::mutex workers_mutex;
    std::vector<std::thread> workers;
};

TEST_F(AuthCommandTest, CallerArgumentsAndActions) {
    // Another window is refused before the action is looked at.
    for (const char* action : {"profile", "close", "logout"}) {
        auto refused = call("main", Json{{"action", action}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), sign_in_error::wrong_window);
    }
    // The refused "close" must not have closed the window it came from.
    EXPECT_TRUE(kit.has_window("main"));

    EXPECT_FALSE(call("login", Json::object()));                             // no action
    EXPECT_FALSE(call("login", Json{{"action", 3}}));                        // not a string
    EXPECT_FALSE(call("login", Json{{"action", "requestCode"}, {"email", 5}}));
    EXPECT_EQ(service->requests().size(), 0u);

    auto profile = call("login", Json{{"action", "profile"}});
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->is_null());

    // A null e-mail passes the argument check and is then refused by the e-mail rule.
    auto bad = call("login", Json{{"action", "requestCode"}, {"email", nullptr}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), sign_in_error::invalid_email);

    auto requested = call("login", Json{{"action", "requestCode"}, {"email", "a@b.c"}});
    ASSERT_TRUE(requested) << requested.error();

    // Logging out works with no session as well, and clears the address that the code request
    // stored.
    auto logout = call("login", Json{{"action", "logout"}});
    ASSERT_TRUE(logout) << logout.error();
    EXPECT_FALSE(account().pending_email);

    auto closed = call("login", Json{{"action", "close"}});
    ASSERT_TRUE(closed) << closed.error();
    // The window may go only after the call has been answered, so the loop is pumped until it has;
    // the next line is the real check.
    kit.pump_until([&] { return !kit.has_window("login"); }, 5s);
    EXPECT_FALSE(kit.has_window("login"));
}

}  // namespace
}  // namespace tolvane::auth::testing
