// The application handle of the history tests: an in-memory desktop database behind a lock, a recorded
// host log and tray, and scripted services, gateway and opener.
#pragma once

#include "src/db/db_fixture.hpp"
#include "src/history/history.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvane::history::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Two locks divide the state: db_mutex_ guards the database and mutex_ the clock, the scripted
// results and the records. Code running inside with_database can therefore still log or read the
// time. It must not call with_database, history(), entry(), store() or snapshot() again, because
// std::mutex is not recursive. database() hands out the reference without a lock, so use it while
// no other thread touches the data.
class FakeHost final : public HistoryHost {
public:
    FakeHost() : db_(db::testing::fresh_db()) {}

    // --- what the history calls
    void with_database(const std::function<void(db::Database&)>& use) override {
        std::lock_guard lock(db_mutex_);
        use(db_);
    }
    void host_log(std::string_view category, std::string_view message) override {
        std::lock_guard lock(mutex_);
        logs_.push_back(fmt::format("[{}] {}", category, message));
    }
    void request_tray_refresh() override {
        std::lock_guard lock(mutex_);
        ++tray_refreshes_;
    }
    db::Millis now_ms() override {
        // Locked because set_now may move the clock while a lookup thread is still running.
        std::lock_guard lock(mutex_);
        return now;
    }
    // A stand-in hash: 16 hex digits derived from the path.
    std::string workdir_hash(std::string_view path) override {
        // std::hash promises equal results within one run of the program only, so tests compare
        // with this method's result and not with a literal.
        return fmt::format("{:016x}", std::hash<std::string_view>{}(path));
    }
    std::string display_label(std::string_view path) override {
        // For "/home/ann/app" the last slash is at index 9, so the name starts at 10 and is "app".
        // Without a slash, npos + 1 wraps to 0 and the whole path is the name; a trailing slash
        // gives an empty name.
        std::string_view name = path.substr(path.find_last_of('/') + 1);
        return fmt::format("{} \u00B7 {}", name, workdir_hash(path).substr(0, 8));
    }
    support::Expected<std::string, std::string> gateway_base_url() override {
        std::lock_guard lock(mutex_);
        if (!gateway) return support::unexpected(std::string("local gateway is not ready"));
        return *gateway;
    }
    support::Expected<Json, std::string> launch_service(std::string_view workspace_id,
                                                        std::string_view worktree) override {
        std::lock_guard lock(mutex_);
        // Recorded as id, space, worktree before the result is returned, so failed launches are
        // listed too.
        launched_.push_back(fmt::format("{} {}", workspace_id, worktree));
        return launch_result;
    }
    support::Expected<void, std::string> wait_workspace_ready(const Json& view) override {
        std::lock_guard lock(mutex_);
        waited_.push_back(view);
        return ready_result;
    }
    support::Expected<void, std::string> open_with_system(std::string_view target) override {
        std::lock_guard lock(mutex_);
        // Recorded before open_error is looked at, so opened() lists attempts, including those
        // that fail.
        opened_.emplace_back(target);
        if (open_error) return support::unexpected(*open_error);
        return {};
    }
    NameLookupSettings name_lookup_settings() override {
        NameLookupSettings s;
        s.request_timeout = request_timeout;
        // Notes the requested pause and returns at once, which keeps retries fast. The callback
        // holds a plain pointer to this host, so the settings must not be used after the host is
        // gone.
        s.sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d);
        };
        return s;
    }

    // --- scripting (set before the history runs)
    db::Millis now = 1000;
    // While this is empty, gateway_base_url reports that the gateway is not ready.
    std::optional<std::string> gateway;
    // An empty object is a successful launch whose view has no url.
    support::Expected<Json, std::string> launch_result = Json::object();
    support::Expected<void, std::string> ready_result;
    std::optional<std::string> open_error;
    // name_lookup_settings reads this without mutex_, so changing it while a lookup may be
    // starting would be a data race.
    std::chrono::milliseconds request_timeout = 2s;

    // --- what happened
    std::vector<std::string> logs() const { return locked(logs_); }
    int tray_refreshes() const { return locked(tray_refreshes_); }
    std::vector<std::string> opened() const { return locked(opened_); }
    std::vector<std::string> launched() const { return locked(launched_); }
    std::vector<std::chrono::milliseconds> sleeps() const { return locked(sleeps_); }
    // Use this and not a plain assignment to now once the history has run, since a lookup thread
    // may be reading the clock.
    void set_now(db::Millis t) {
        std::lock_guard lock(mutex_);
        now = t;
    }

    // Direct database access for seeding and checking.
    db::Database& database() { return db_; }
    // A failed listing is reported as a test failure and becomes an empty list, so callers can go
    // on without checking for an error.
    std::vector<db::HistoryRecord> history() {
        std::lock_guard lock(db_mutex_);
        auto list = db::list_history(db_);
        EXPECT_TRUE(list);
        return list ? *list : std::vector<db::HistoryRecord>{};
    }
    // Reads the whole table through history(), which takes the lock itself; do not hold db_mutex_
    // when calling it.
    std::optional<db::HistoryRecord> entry(std::string_view key) {
        for (auto& e : history()) {
            if (e.key == key) return e;
        }
        return std::nullopt;
    }
    // Writes the record as given, past the visit logic, so its label and visited_at stay what the
    // test chose. ASSERT_TRUE leaves just this method on failure; the calling test runs on.
    void store(const db::HistoryRecord& record) {
        auto bytes = record.serialize();
        ASSERT_TRUE(bytes);
        std::lock_guard lock(db_mutex_);
        db::testing::put_raw(db_, db::table::history, record.key, *bytes);
    }
    db::testing::Snapshot snapshot() {
        std::lock_guard lock(db_mutex_);
        return db::testing::snapshot(db_);
    }

private:
    template <class T>
    T locked(const T& value) const {
        // Taken before the return value is copied from the reference, so the copy cannot overlap
        // with a write.
        std::lock_guard lock(mutex_);
        return value;
    }

    std::mutex db_mutex_;
    db::Database db_;
    mutable std::mutex mutex_;
    std::vector<std::string> logs_;
    int tray_refreshes_ = 0;
    std::vector<std::string> opened_, launched_;
    std::vector<Json> waited_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

// Waits until every name-lookup thread has let go of the handle (the test holds the last copy).
inline bool wait_for_lookups(const std::shared_ptr<FakeHost>& host, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Each running lookup holds its own copy of the pointer, so a count of 1 means that they have
    // ended. A second copy kept by the test would make this run into the limit and return false.
    while (host.use_count() > 1) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The key and url are built before endpoint and hash are moved from; moving first would leave them
// built from unspecified text. For "ab" and "cd" the key is "remote:ab:cd". Nothing is lower-cased
// here, so pass lower-case text if the key has to match a recorded visit. The workspace id and
// worktree stay empty, which marks the entry as not local.
inline db::HistoryRecord remote_entry(std::string endpoint, std::string hash, std::string label, db::Millis at) {
    db::HistoryRecord r;
    r.key = "remote:" + endpoint + ":" + hash;
    r.label = std::move(label);
    r.url = "http://127.0.0.1:25001/" + endpoint + "/" + hash + "/";
    r.endpoint = std::move(endpoint);
    r.workhash = std::move(hash);
    r.visited_at = at;
    return r;
}

}  // namespace tolvane::history::testing
