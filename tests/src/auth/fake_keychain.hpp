// A keychain in memory with scriptable failures, for tests of the account operations.
#pragma once

#include "src/auth/keychain.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane::auth::testing {

// The keychain and its entries share one State, so an entry outlives the keychain it came from,
// and a test can change failures or read counters after handing the keychain to the code it tests.
class FakeKeychain final : public Keychain {
public:
    struct State {
        std::mutex mutex;
        std::optional<std::string> password;  // the item's secret; none: no item
        bool unavailable = false;             // `entry` fails
        // When set, the operation fails with this instead of touching the item.
        std::optional<KeychainFailure> read_failure, set_failure, delete_failure;
        // Attempts are counted, including those that fail.
        int reads = 0, sets = 0, deletes = 0;
    };

    FakeKeychain() : state_(std::make_shared<State>()) {}
    // Returns the state without locking. A test has to hold State::mutex itself while account
    // threads may be running.
    State& state() { return *state_; }

    support::Expected<std::unique_ptr<KeychainEntry>, std::string> entry() override {
        std::lock_guard lock(state_->mutex);
        // Checked only here, so entries opened earlier go on working.
        if (state_->unavailable) return support::unexpected(std::string(credential_storage_unavailable));
        // Every call makes a new entry over the same state: what one saves, the next one reads.
        return std::unique_ptr<KeychainEntry>(std::make_unique<Entry>(state_));
    }

private:
    class Entry final : public KeychainEntry {
    public:
        explicit Entry(std::shared_ptr<State> s) : s_(std::move(s)) {}
        support::Expected<std::string, KeychainFailure> read_password() override {
            std::lock_guard lock(s_->mutex);
            ++s_->reads;
            // A scripted failure comes before the check for an item, so it is reported even when
            // nothing is stored.
            if (s_->read_failure) return support::unexpected(*s_->read_failure);
            if (!s_->password) return support::unexpected(KeychainFailure{KeychainFailure::Kind::NoEntry, ""});
            return *s_->password;
        }
        support::Expected<void, KeychainFailure> set_password(std::string_view password) override {
            std::lock_guard lock(s_->mutex);
            ++s_->sets;
            // Returns before the assignment, so a failed save leaves the old secret in place.
            if (s_->set_failure) return support::unexpected(*s_->set_failure);
            s_->password = std::string(password);
            return {};
        }
        support::Expected<void, KeychainFailure> delete_item() override {
            std::lock_guard lock(s_->mutex);
            ++s_->deletes;
            if (s_->delete_failure) return support::unexpected(*s_->delete_failure);
            // A second delete in a row ends here with NoEntry; whether that counts as an error is
            // up to the caller.
            if (!s_->password) return support::unexpected(KeychainFailure{KeychainFailure::Kind::NoEntry, ""});
            s_->password.reset();
            return {};
        }

    private:
        std::shared_ptr<State> s_;
    };

    std::shared_ptr<State> state_;
};

}  // namespace tolvane::auth::testing
