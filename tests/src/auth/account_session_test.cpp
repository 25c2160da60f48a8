// Restoring the session, the gateway identity and its renewal, and signing out, against the account
// service fixture, a fake daemon and a keychain in memory.
#include "account_fixture.hpp"
#include "src/auth/account_kit.hpp"

#include <algorithm>

namespace tolvane::auth::testing {
namespace {

using fixtures::ScriptedAnswer;

// Compares whole lines, so the text has to equal a log line from start to end; a fragment of one
// is not found.
bool contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// With no item in the keychain the restore ends before its first request. That is an ordinary
// state and not a failure: the revision stays 0 and nothing is logged.
TEST_F(AccountTest, RestoreWithoutStoredSessionSendsNothing) {
    restore_and_wait();
    EXPECT_TRUE(service_calls().empty());
    EXPECT_TRUE(daemon.seen().empty());
    EXPECT_FALSE(account().restoring);
    EXPECT_EQ(account().revision, 0u);
    EXPECT_TRUE(logs().empty());
    // The renewal thread runs anyway, and its passes find no token.
    tick();
    EXPECT_TRUE(service_calls().empty());
    EXPECT_TRUE(daemon.seen().empty());
}

// The order of the calls matters: the session is checked first, then the device is registered, and
// only then is an identity requested, which the fixture looks up by token and device together.
TEST_F(AccountTest, RestoreRegistersDeviceAndPushesIdentityInOrder) {
    const std::string token = stored_session();
    restore_and_wait();
    const std::vector<std::string> expected = {"GET /auth/me", "POST /endpoints", "POST /auth/identity"};
    EXPECT_EQ(service_calls(), expected);
    auto identity = service->identity_for(token, kEndpoint);
    ASSERT_TRUE(identity);
    // Comparing the whole list also proves that the daemon got a single push, with no clearing
    // null before the real identity.
    EXPECT_EQ(identity_bodies(), (std::vector<Json>{Json{{"token", *identity}}}));

    auto s = account();
    EXPECT_EQ(s.token, token);
    ASSERT_TRUE(s.user);
    EXPECT_EQ(s.user->id, user_id);
    EXPECT_EQ(s.user->email, "ada@example.com");
    // One restore that brings in a user counts as one change: the revision goes from 0 to 1 and
    // the tray is refreshed once, however many requests were needed.
    EXPECT_EQ(s.revision, 1u);
    EXPECT_FALSE(s.restoring);
    EXPECT_EQ(tray_refreshes, 1);
    EXPECT_EQ(service->endpoint_owner(kEndpoint), user_id);

    // A daemon restart with the same user: the same steps, the new daemon gets an identity, nothing
    // that pages see changes.
    service->clear_requests();
    daemon_client::testing::FakeDaemon restarted;
    // Only the port in the shared daemon slot changes. The next restore has to read it from there
    // to reach the new daemon instead of the first one.
    state->daemon.with([&](std::optional<app_state::DaemonHandle>& slot) { slot->ready.api_port = restarted.port(); });
    restore_and_wait();
    // Only the first and last calls are compared, because the device is registered by now and the
    // registration steps in between differ from those of the first run.
    EXPECT_EQ(service_calls().front(), "GET /auth/me");
    EXPECT_EQ(service_calls().back(), "POST /auth/identity");
    ASSERT_EQ(restarted.seen().size(), 1u);
    EXPECT_EQ(Json::parse(restarted.seen()[0].body)["token"], *service->identity_for(token, kEndpoint));
    // Token and user are what the state already holds, so the second restore neither raises the
    // revision nor refreshes the tray.
    EXPECT_EQ(account().revision, 1u);
    EXPECT_EQ(tray_refreshes, 1);
    EXPECT_TRUE(logs().empty());
}

// The two restores start back to back without a wait between them, so the second is requested
// while the first may still be running.
TEST_F(AccountTest, OverlappingRestoresRunOneAfterAnotherWithOneRenewalThread) {
    stored_session();
    services->restore_account();
    services->restore_account();
    ASSERT_TRUE(services->wait_for_restores(20s));
    auto calls = service_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GET /auth/me"), 2);
    // Each worker ran its steps whole: the second /auth/me comes after the first identity request.
    ASSERT_EQ(calls.size(), 7u);  // me, endpoints, identity; me, endpoints (409), endpoints/{id}, identity
    // Positions 2 and 3 are the seam between the two workers. Had they interleaved, the second GET
    // /auth/me would have moved ahead of the first identity request.
    EXPECT_EQ(calls[2], "POST /auth/identity");
    EXPECT_EQ(calls[3], "GET /auth/me");
    EXPECT_EQ(identity_bodies().size(), 2u);
    EXPECT_EQ(account().revision, 1u);
    EXPECT_FALSE(account().restoring);
    tick();  // the one renewal thread is waiting
    // The thread waits once before the tick and once more after its pass, which makes 2. A second
    // renewal thread would add waits of its own.
    EXPECT_EQ(timer_waits(), 2);
}

TEST_F(AccountTest, RenewalWaitsAnIntervalAndKeepsIdentityWhenFetchFails) {
    // The test releases renewals with tick() and not by the clock, so the real interval is pinned
    // here as a constant.
    EXPECT_EQ(identity_refresh_interval, std::chrono::seconds(240));
    const std::string token = stored_session();
    restore_and_wait();
    service->clear_requests();
    // The restore has already pushed an identity to the daemon, and clearing the service's
    // requests does not touch that, so later pushes are counted from this number.
    const auto pushes = identity_bodies().size();

    // No renewal before the first interval has passed.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(service_calls().empty());

    tick();
    // A renewal asks for the identity alone; it neither checks the session again nor registers the
    // device again.
    EXPECT_EQ(service_calls(), std::vector<std::string>{"POST /auth/identity"});
    ASSERT_EQ(identity_bodies().size(), pushes + 1);
    EXPECT_EQ(identity_bodies().back(), (Json{{"token", *service->identity_for(token, kEndpoint)}}));

    // A failed fetch leaves the daemon's identity alone.
    service->script("POST", "/auth/identity", ScriptedAnswer::respond(500));
    tick();
    EXPECT_EQ(identity_bodies().size(), pushes + 1);

    // The daemon refusing the identity is logged.
    daemon.script({500, R"({"error":"identity_rejected"})"});
    tick();
    // The line joins the error member of the daemon's JSON body with its HTTP status. It is
    // searched for among the others, which leaves open whether the failed fetch before it logged
    // something too.
    EXPECT_TRUE(contains(logs(), "gateway identity: identity_rejected (HTTP 500)"));
}

// A restore treats a failed fetch differently from a renewal: it pushes a null token, so the
// daemon gives up the identity it had, while a renewal leaves it in place. The user stays signed
// in and nothing is logged.
TEST_F(AccountTest, FailedIdentityFetchAtRestoreClearsDaemonIdentity) {
    stored_session();
    service->script("POST", "/auth/identity", ScriptedAnswer::respond(503));
    restore_and_wait();
    EXPECT_EQ(identity_bodies(), (std::vector<Json>{Json{{"token", nullptr}}}));
    EXPECT_TRUE(account().user.has_value());
    EXPECT_TRUE(logs().empty());
}

TEST_F(AccountTest, ExpiredSessionIsRemovedEverywhere) {
    const std::string token = stored_session();
    // Filling the state first shows which fields the expiry clears: token and user go, the pending
    // e-mail stays.
    state->account.with_state([&](AccountState& s) {
        s.token = token;
        s.user = AccountUser{"ada@example.com", user_id, "Ada"};
        s.pending_email = "ada@example.com";
    });
    service->expire_session(token);
    restore_and_wait();
    EXPECT_FALSE(has_keychain_item());
    auto s = account();
    EXPECT_FALSE(s.token);
    EXPECT_FALSE(s.user);
    EXPECT_EQ(s.pending_email, "ada@example.com");
    // Setting the fields through with_state did not raise the revision, so this 1 comes from the
    // expiry alone.
    EXPECT_EQ(s.revision, 1u);
    EXPECT_EQ(identity_bodies(), (std::vector<Json>{Json{{"token", nullptr}}}));
    EXPECT_EQ(logs(), std::vector<std::string>{std::string(account_error::session_expired)});
}

// The cases share one fixture, and the revision is still 0 after the last of them, so none of
// these failures is announced as an account change.
TEST_F(AccountTest, RestoreFailuresAreLoggedAndKeepTheStoredSession) {
    struct Case {
        const char* name;
        std::function<void(AccountTest&)> arrange;
        std::string logged;
    };
    // The order of the rows matters. The device registered to the other account is not released by
    // the loop, so the rows after it must fail before device registration: one at GET /auth/me,
    // the other while reading the keychain.
    const Case cases[] = {
        {"service unreachable", [](AccountTest& t) { t.service->script("GET", "/auth/me", ScriptedAnswer::close()); },
         std::string(account_error::unreachable)},
        {"no daemon", [](AccountTest& t) { t.stop_daemon(); }, std::string(account_error::gateway_unavailable)},
        {"device of another account",
         [](AccountTest& t) { t.service->register_endpoint(kEndpoint, t.service->add_user("eve@example.com", "Eve")); },
         std::string(account_error::other_account)},
        {"expired, item cannot be removed",
         [](AccountTest& t) {
             // The 401 makes the restore try to delete the item, and the scripted failure stops
             // that. The log then names the failed removal and not the expired session, and the
             // item is still there.
             t.service->script("GET", "/auth/me", ScriptedAnswer::respond(401));
             std::lock_guard lock(t.keychain->state().mutex);
             t.keychain->state().delete_failure = KeychainFailure{KeychainFailure::Kind::Other, "locked"};
         },
         std::string(cannot_remove_expired_credentials)},
        {"keychain unreadable",
         [](AccountTest& t) {
             std::lock_guard lock(t.keychain->state().mutex);
             t.keychain->state().read_failure = KeychainFailure{KeychainFailure::Kind::Other, "locked"};
         },
         std::string(cannot_read_credentials)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stored_session();
        {
            // Without clearing, the lines of earlier cases would pile up and the comparison with
            // exactly one line would fail from the second case on.
            std::lock_guard lock(log_mutex);
            log_lines.clear();
        }
        c.arrange(*this);
        restore_and_wait();
        EXPECT_EQ(logs(), std::vector<std::string>{c.logged});
        EXPECT_TRUE(has_keychain_item());
        EXPECT_FALSE(account().user);
        EXPECT_FALSE(account().restoring);
        EXPECT_EQ(account().revision, 0u);
        // Reset for the next case.
        std::lock_guard lock(keychain->state().mutex);
        keychain->state() .read_failure.reset();
        keychain->state().delete_failure.reset();
        start_daemon();
    }
}

// Without a token there is no request to the service, but the local steps all run: keychain,
// state, daemon identity and tray.
TEST_F(AccountTest, SignOutWithoutTokenClearsLocallyWithoutRequests) {
    state->account.with_state([](AccountState& s) { s.pending_email = "ada@example.com"; });
    ASSERT_TRUE(services->sign_out());
    EXPECT_TRUE(service_calls().empty());
    // The fake counts the attempt before it looks for an item. No item is stored here, and for a
    // sign-out a missing item counts as removed.
    EXPECT_EQ(keychain->state().deletes, 1);
    EXPECT_FALSE(account().pending_email);
    EXPECT_EQ(account().revision, 1u);
    EXPECT_EQ(identity_bodies(), (std::vector<Json>{Json{{"token", nullptr}}}));
    EXPECT_EQ(tray_refreshes, 1);
}

// A 404 or 401 counts as signed out just like the service's own 204. A 500 or a missing daemon
// stops the sign-out with everything local kept, so it can be tried again with the same token.
TEST_F(AccountTest, SignOutUnregistersDeviceAndHandlesServiceAnswers) {
    struct Case {
        const char* name;
        std::optional<ScriptedAnswer> answer;  // none: the service's own (204)
        bool daemon_running;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"removed", std::nullopt, true, std::nullopt},
        {"already gone (404)", ScriptedAnswer::respond(404), true, std::nullopt},
        {"session expired (401)", ScriptedAnswer::respond(401), true, std::nullopt},
        {"service error (500)", ScriptedAnswer::respond(500), true, std::string(account_error::unavailable)},
        {"no daemon", std::nullopt, false, std::string(account_error::gateway_unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = stored_session();
        // Repeated for each case because a successful DELETE answered by the service itself
        // removes the registration.
        service->register_endpoint(kEndpoint, user_id);
        state->account.with_state([&](AccountState& s) {
            s.token = token;
            s.user = AccountUser{"ada@example.com", user_id, "Ada"};
        });
        // The cases share one state, so the revision is compared with its value before the call.
        // The first three succeed and raise it to 3; the last two leave it there.
        const auto revision = account().revision;
        service->clear_requests();
        if (c.answer) service->script("DELETE", std::string("/endpoints/") + kEndpoint, *c.answer);
        if (!c.daemon_running) stop_daemon();
        const auto pushes = identity_bodies().size();

        auto result = services->sign_out();
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
            // The item surviving a 500 shows that the service is asked before anything local is
            // cleared.
            EXPECT_TRUE(has_keychain_item());
            EXPECT_EQ(account().token, token);
            EXPECT_TRUE(account().user);
            EXPECT_EQ(account().revision, revision);
            EXPECT_EQ(identity_bodies().size(), pushes);
        } else {
            ASSERT_TRUE(result) << result.error();
            // The DELETE is the only call, for 404 and 401 as well: neither leads to a retry or a
            // session check.
            EXPECT_EQ(service_calls(), std::vector<std::string>{std::string("DELETE /endpoints/") + kEndpoint});
            EXPECT_EQ(service->requests()[0].header("authorization"), "Bearer " + token);
            EXPECT_FALSE(has_keychain_item());
            EXPECT_FALSE(account().token);
            EXPECT_FALSE(account().user);
            EXPECT_EQ(account().revision, revision + 1);
            EXPECT_EQ(identity_bodies().back(), (Json{{"token", nullptr}}));
        }
        start_daemon();
    }
}

// The same keychain failure is seen from both sides: sign_out() hands the text to its caller,
// while the tray worker, which has no caller to tell, logs it and shows it in a box.
TEST_F(AccountTest, SignOutKeychainFailuresAndTrayWorker) {
    {
        std::lock_guard lock(keychain->state().mutex);
        keychain->state().delete_failure = KeychainFailure{KeychainFailure::Kind::Other, "locked"};
    }
    auto failed = services->sign_out();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), cannot_remove_credentials);

    services->tray_sign_out_worker();
    // Exactly one line, so the direct sign_out() above logged nothing itself.
    EXPECT_EQ(logs(), std::vector<std::string>{std::string(cannot_remove_credentials)});
    EXPECT_EQ(boxes, std::vector<std::string>{std::string(cannot_remove_credentials)});

    {
        std::lock_guard lock(keychain->state().mutex);
        keychain->state().delete_failure.reset();
        // Now opening the entry fails, before any delete is attempted, and the caller gets a
        // different text.
        keychain->state().unavailable = true;
    }
    auto unavailable = services->sign_out();
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), credential_storage_unavailable);

    {
        std::lock_guard lock(keychain->state().mutex);
        keychain->state().unavailable = false;
    }
    services->tray_sign_out_worker();  // succeeds: nothing shown
    // Still the one box from the failed run.
    EXPECT_EQ(boxes.size(), 1u);
}

}  // namespace
}  // namespace tolvane::auth::testing

namespace tolvane::auth::testing {
namespace {

TEST_F(AccountTest, ThroughTheApplicationHandle) {
    // The fixture's own services exist but are not registered with this handle, so the call has
    // nothing to pass on to.
    restore_account(kit);  // nothing registered yet: nothing happens
    EXPECT_FALSE(account().restoring);

    AccountClientOptions client_options;
    client_options.base_url = service->base_url();
    client_options.extra_ca_file = service->ca_file().string();
    AccountServices::Options options;
    options.state = state;
    options.keychain = keychain;
    options.client = std::make_shared<AccountClient>(client_options, daemon_endpoint_id(state));
    // These hooks write to the application's host log and not to the fixture's log lines, which is
    // why the check below reads host_log_snapshot().
    options.hooks = kit_account_hooks(kit);
    // The test keeps no hold on this timer's shared part, so it cannot tick it; the fixture's
    // tick() drives a different timer.
    options.refresh_timer = std::make_unique<ManualTimer>(std::make_shared<ManualTimer::Shared>());
    auto registered = AccountServices::create(std::move(options));
    ASSERT_TRUE(register_account_services(kit, registered));
    // A second registration is refused and leaves the first in place.
    EXPECT_FALSE(register_account_services(kit, services));
    EXPECT_EQ(account_services(kit), registered);

    stored_session();
    service->script("GET", "/auth/me", ScriptedAnswer::respond(500));
    restore_account(kit);
    ASSERT_TRUE(registered->wait_for_restores(20s));
    auto lines = app_state::host_log_snapshot(*state);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        // Searches inside each line, since the host log may put more around the message. The text
        // is written out here, so a change to its wording or to the tag shows up.
        return line.find("[account] The sign-in service is unavailable. Try again.") != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace tolvane::auth::testing
