// Account requests of local tools: the session key, the allow-list, this device's own endpoint, and
// the service's answers handed back.
#include "account_fixture.hpp"
#include "src/auth/account_actions.hpp"

#include "support/text/text.hpp"

#include <regex>

namespace tolvane::auth::testing {
namespace {

using fixtures::ScriptedAnswer;

TEST(AccountActionRules, AllowList) {
    // These two ids sit on either side of the length limit: an id of 128 characters is accepted
    // and one of 129 is refused, so a check that is off by one fails a row below.
    const std::string id128(128, 'a'), id129(129, 'a');
    struct Case {
        const char* method;
        std::string path;
        bool allowed;
    };
    // Method and path are matched as a pair and exactly as written. "get" fails where "GET"
    // passes, DELETE needs an id, and a trailing slash, a further segment, a query or a fragment
    // is refused. An id may contain a dot, hyphen or underscore but not start with a dot or
    // hyphen.
    const Case cases[] = {
        {"GET", "/endpoints", true},
        {"GET", "/endpoints/abc-1.x_y", true},
        {"DELETE", "/endpoints/Z9", true},
        {"POST", "/invitations", true},
        {"GET", "/endpoints/" + id128, true},
        {"GET", "/endpoints/" + id129, false},
        {"get", "/endpoints", false},
        {"PUT", "/endpoints/abc", false},
        {"PATCH", "/endpoints/abc", false},
        {"POST", "/endpoints", false},
        {"GET", "/endpoints/", false},
        {"GET", "/endpoints/abc/keys", false},
        {"GET", "/endpoints/abc?x=1", false},
        {"GET", "/endpoints/abc#f", false},
        {"GET", "/endpoints/-abc", false},
        {"GET", "/endpoints/.abc", false},
        {"POST", "/invitations/1", false},
        {"POST", "/invitations/", false},
        {"GET", "/invitations", false},
        {"GET", "", false},
        {"DELETE", "/endpoints", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_account_call(c.method, c.path), c.allowed) << c.method << " " << c.path;
}

TEST(AccountActionRules, InstanceIdIsAHyphenatedV4Uuid) {
    // The fixed 4 is the UUID version, and [89ab] admits only the RFC variant. Upper-case digits
    // do not match.
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(instance_id(), form)) << instance_id();
    // Comparing addresses shows that both calls return the same object, not a newly generated id.
    EXPECT_EQ(&instance_id(), &instance_id());
}

class AccountActionTest : public AccountTest {
public:
    // Builds the signed-in state directly, with no sign-in request, so the recorded requests stay
    // empty until a test acts. The service, the keychain and the account state must agree on the
    // user and token.
    void sign_in() {
        uid = service->add_user("ada@example.com", "Ada");
        token = service->issue_session(uid);
        service->register_endpoint(kEndpoint, uid);
        {
            std::lock_guard lock(keychain->state().mutex);
            keychain->state().password = token;
        }
        state->account.with_state([&](AccountState& s) {
            s.token = token;
            s.user = AccountUser{"ada@example.com", uid, "Ada"};
        });
        // A session key read before this call is refused after it, so tests take their keys once
        // sign_in has returned.
        state->account.notify_changed();
    }
    // The key is read at the moment of the call. A stored result therefore keeps its old key,
    // which the stale-key check relies on.
    Json with_key(Json request) {
        request["sessionKey"] = session_key(state->account);
        return request;
    }
    support::Expected<Json, std::string> act(const Json& request) { return account_action_task(*services, request); }

    std::string uid, token;
};

// This refusal arrives as an ordinary value carrying its own status, not as the error side of the
// result, so tests compare it with *act(...).
const Json kSessionChanged = {{"status", 401}, {"body", {{"error", "session_changed"}, {"message", "Sign in again."}}}};

TEST_F(AccountActionTest, SessionKeyGatesEveryRequest) {
    // Signed out.
    EXPECT_EQ(*act(Json{{"sessionKey", session_key(state->account)}, {"path", "/endpoints"}}), kSessionChanged);
    sign_in();
    // Keeps the key as it is now, to be replayed twice: during a restore, and after a later
    // account change.
    const Json key_now = with_key(Json{{"path", "/endpoints"}});

    // The key must be present, be text and match in full. The right instance id followed by ":0"
    // is not enough, and a request that is not an object gets the same answer.
    const Json refused[] = {
        Json{{"path", "/endpoints"}},
        Json{{"path", "/endpoints"}, {"sessionKey", 7}},
        Json{{"path", "/endpoints"}, {"sessionKey", instance_id() + ":0"}},
        Json("not an object"),
        Json{{"action", "logout"}, {"sessionKey", "wrong"}},
    };
    for (const auto& r : refused) EXPECT_EQ(*act(r), kSessionChanged) << r.dump();
    EXPECT_TRUE(service->requests().empty());
    EXPECT_TRUE(account().user);  // the wrong-key logout did not sign out

    // A restore in progress.
    state->account.with_state([](AccountState& s) { s.restoring = true; });
    EXPECT_EQ(*act(key_now), kSessionChanged);
    state->account.with_state([](AccountState& s) { s.restoring = false; });

    // A key read before an account change stops working.
    state->account.notify_changed();
    EXPECT_EQ(*act(key_now), kSessionChanged);

    // A user without a token.
    state->account.with_state([](AccountState& s) { s.token.reset(); });
    // The key is read afresh so that the request passes the key check and gets as far as the
    // missing token. That case is an error, not a 401 answer.
    auto no_token = act(with_key(Json{{"path", "/endpoints"}}));
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error(), sign_in_first);
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(AccountActionTest, AllowedCallsPassThroughWithTheDesktopToken) {
    sign_in();
    auto listed = act(with_key(Json{{"path", "/endpoints"}}));  // no method: GET
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["status"], 200);
    ASSERT_EQ((*listed)["body"]["endpoints"].size(), 1u);

    auto own = act(with_key(Json{{"method", "GET"}, {"path", std::string("/endpoints/") + kEndpoint}}));
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ((*own)["body"]["uid"], uid);

    auto invited = act(with_key(Json{{"method", "POST"}, {"path", "/invitations"}, {"body", {{"email", "bob@b.c"}}}}));
    ASSERT_TRUE(invited) << invited.error();
    EXPECT_EQ((*invited)["status"], 201);

    service->script("DELETE", "/endpoints/other-device", ScriptedAnswer::respond(404, "", ""));
    auto unknown = act(with_key(Json{{"method", "DELETE"}, {"path", "/endpoints/other-device"}}));
    ASSERT_TRUE(unknown) << unknown.error();
    // A 404 from the service is still an answer to hand back, and its empty body becomes JSON
    // null.
    EXPECT_EQ(*unknown, (Json{{"status", 404}, {"body", nullptr}}));

    auto requests = service->requests();
    ASSERT_EQ(requests.size(), 4u);
    // The requests passed to act held no token, so the header must come from the account state.
    for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Bearer " + token);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /endpoints");
    EXPECT_EQ(Json::parse(requests[2].body), (Json{{"email", "bob@b.c"}}));
    EXPECT_TRUE(requests[0].body.empty());

    // Refused without a request.
    service->clear_requests();
    EXPECT_EQ((*act(with_key(Json{{"method", "PUT"}, {"path", "/endpoints/x"}})))["status"], 403);
    // The upper-case spelling must be recognised as this device too. With a case-sensitive
    // comparison, it would be forwarded as a request to remove some other endpoint.
    for (const std::string& id : {std::string(kEndpoint), support::text::to_ascii_upper(kEndpoint)}) {
        auto mine = act(with_key(Json{{"method", "DELETE"}, {"path", "/endpoints/" + id}}));
        ASSERT_TRUE(mine);
        EXPECT_EQ(*mine, (Json{{"status", 409},
                               {"body", {{"error", "desktop_account"},
                                         {"message", "Sign out of Desktop to remove this device."}}}}));
    }
    EXPECT_TRUE(service->requests().empty());
    EXPECT_EQ(service->endpoint_owner(kEndpoint), uid);
}

TEST_F(AccountActionTest, FailuresAndLogout) {
    sign_in();
    service->script("GET", "/endpoints", ScriptedAnswer::respond(500, "<html>oops</html>", "text/html"));
    auto html = act(with_key(Json{{"path", "/endpoints"}}));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error(), invalid_account_response);

    // Unlike the 500 above, this failure has a JSON body and is passed through with its status.
    // What makes an answer invalid is an unreadable body, not a failing status.
    service->script("GET", "/endpoints", ScriptedAnswer::respond(503, R"({"error":"down"})"));
    auto down = act(with_key(Json{{"path", "/endpoints"}}));
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, (Json{{"status", 503}, {"body", {{"error", "down"}}}}));

    service->script("GET", "/endpoints", ScriptedAnswer::close());
    auto unreachable = act(with_key(Json{{"path", "/endpoints"}}));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), account_error::unreachable);

    // With the slot empty, this device's id is unknown and a DELETE cannot be compared with it, so
    // even "/endpoints/x" fails.
    stop_daemon();
    auto no_daemon = act(with_key(Json{{"method", "DELETE"}, {"path", "/endpoints/x"}}));
    ASSERT_FALSE(no_daemon);
    EXPECT_EQ(no_daemon.error(), account_error::gateway_unavailable);
    // The daemon must be back before the logout, which is expected to remove this device's
    // registration as well.
    start_daemon();

    const auto revision = account().revision;
    auto out = act(with_key(Json{{"action", "logout"}}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, (Json{{"status", 200}, {"body", nullptr}}));
    EXPECT_FALSE(account().user);
    EXPECT_FALSE(has_keychain_item());
    // The whole logout counts as one account change, although it clears the user, the keychain
    // item and the registration.
    EXPECT_EQ(account().revision, revision + 1);
    EXPECT_FALSE(service->endpoint_owner(kEndpoint));
}

}  // namespace
}  // namespace tolvane::auth::testing
