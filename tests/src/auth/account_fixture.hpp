// The account operations' test bed: the application state with a daemon slot pointing at a fake daemon,
// the HTTPS account-service fixture, a keychain in memory, a manual identity-renewal timer, and the host
// log lines and message boxes collected.
#pragma once

#include "fake_keychain.hpp"
#include "src/app_state/shell_fixture.hpp"
#include "src/auth/account_session.hpp"
#include "src/daemon_client/daemon_client.hpp"
#include "src/daemon_client/fake_daemon.hpp"
#include "tests/fixtures/account_service/account_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane::auth::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline constexpr const char* kEndpoint = "4f1c0b2a9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a291807f6e5d4c3b2a19080";

// Each `wait` blocks until the test ticks; `tick` lets one renewal pass run and waits until it ended.
class ManualTimer final : public RefreshTimer {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        int entered = 0, ticks = 0, consumed = 0;
        bool stopped = false;
    };
    explicit ManualTimer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    bool wait() override {
        std::unique_lock lock(s_->mutex);
        ++s_->entered;
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return s_->stopped || s_->ticks > s_->consumed; });
        if (s_->stopped) return false;
        ++s_->consumed;
        return true;
    }
    void stop() override {
        std::lock_guard lock(s_->mutex);
        s_->stopped = true;
        s_->cv.notify_all();
    }

private:
    std::shared_ptr<Shared> s_;
};

class AccountTest : public shell_testing::ShellTest {
public:
    void SetUp() override {
        service = fixtures::AccountService::start();
        ASSERT_NE(service, nullptr);
        AccountClientOptions client_options;
        client_options.base_url = service->base_url();
        client_options.extra_ca_file = service->ca_file().string();
        AccountServices::Options options;
        options.state = state;
        options.keychain = keychain;
        options.client = std::make_shared<AccountClient>(client_options, daemon_endpoint_id(state));
        options.hooks.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex);
            log_lines.emplace_back(line);
        };
        options.hooks.show_sign_out_error = [this](std::string_view text) {
            std::lock_guard lock(log_mutex);
            boxes.emplace_back(text);
        };
        options.refresh_timer = std::make_unique<ManualTimer>(timer);
        services = AccountServices::create(std::move(options));
        start_daemon();
    }
    // A restore runs on a detached thread that shares the services but calls this fixture's hooks: the
    // fixture must not go before it ends, even when a test gave up waiting for it.
    void TearDown() override {
        if (services) {
            EXPECT_TRUE(services->wait_for_restores(120s)) << "a restore is still running";
        }
        services.reset();
    }

    void start_daemon() {
        state->daemon.with([&](std::optional<app_state::DaemonHandle>& slot) {
            app_state::DaemonHandle handle;
            handle.ready = {kEndpoint, daemon.port(), 1};
            handle.client = daemon_client::make_daemon_api_client("test-control-token", 2s);
            slot = std::move(handle);
        });
    }
    void stop_daemon() {
        state->daemon.with([](std::optional<app_state::DaemonHandle>& slot) { slot.reset(); });
    }

    // A signed-up user with a live session whose token is in the keychain.
    std::string stored_session() {
        user_id = service->add_user("Ada@Example.com", "Ada");
        std::string token = service->issue_session(user_id);
        std::lock_guard lock(keychain->state().mutex);
        keychain->state().password = token;
        return token;
    }

    void restore_and_wait() {
        services->restore_account();
        ASSERT_TRUE(services->wait_for_restores(20s));
    }

    // Renewal pass: the timer lets one pass through and waits until the loop sleeps again.
    void tick() {
        std::unique_lock lock(timer->mutex);
        ASSERT_TRUE(timer->cv.wait_for(lock, 20s, [&] { return timer->entered > timer->ticks; }));
        ++timer->ticks;
        timer->cv.notify_all();
        ASSERT_TRUE(timer->cv.wait_for(lock, 20s, [&] { return timer->entered > timer->ticks; }));
    }
    int timer_waits() {
        std::lock_guard lock(timer->mutex);
        return timer->entered;
    }

    std::vector<std::string> service_calls() const {
        std::vector<std::string> calls;
        for (const auto& r : service->requests()) calls.push_back(r.method + " " + r.target);
        return calls;
    }
    std::vector<Json> identity_bodies() const {
        std::vector<Json> bodies;
        for (const auto& s : daemon.seen()) {
            if (s.method == "PUT" && s.target == "/built-in/v1/daemon/identity") bodies.push_back(Json::parse(s.body));
        }
        return bodies;
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }
    bool has_keychain_item() {
        std::lock_guard lock(keychain->state().mutex);
        return keychain->state().password.has_value();
    }
    AccountState account() { return state->account.copy(); }

    std::unique_ptr<fixtures::AccountService> service;
    daemon_client::testing::FakeDaemon daemon;
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::shared_ptr<ManualTimer::Shared> timer = std::make_shared<ManualTimer::Shared>();
    std::shared_ptr<AccountServices> services;
    std::string user_id;
    std::mutex log_mutex;
    std::vector<std::string> log_lines, boxes;
};

}  // namespace tolvane::auth::testing
