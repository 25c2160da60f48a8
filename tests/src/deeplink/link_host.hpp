// The application handle of the link tests: the fake desktop's shared state for the database, a recorded
// host log and opener, and scripted service start-up.
#pragma once

#include "src/app_state/shell_fixture.hpp"
#include "src/deeplink/intake.hpp"
#include "src/tray/labels.hpp"
#include "src/util/util.hpp"

#include <mutex>

namespace tolvane::deeplink::testing {

using Json = nlohmann::json;

// The recorded lists are appended and copied under mutex_, so a test may read them while another
// thread calls the host. launch_result and ready_result are public and are assigned without the
// lock, so set them before any other thread uses the host.
class LinkHost final : public history::HistoryHost {
public:
    explicit LinkHost(std::shared_ptr<app_state::AppState> state) : state_(std::move(state)) {}

    void with_database(const std::function<void(db::Database&)>& use) override {
        // mutex_ is not held here, so the callback can call host_log or launch_service without
        // locking it twice.
        state_->db.with([&](db::Database& d) { use(d); });
    }
    void host_log(std::string_view category, std::string_view message) override {
        std::lock_guard lock(mutex_);
        logs_.push_back("[" + std::string(category) + "] " + std::string(message));
    }
    void request_tray_refresh() override {}
    // The clock stands still, so records stamped from it tie on time and cannot be ordered by age.
    db::Millis now_ms() override { return 1000; }
    std::string workdir_hash(std::string_view path) override { return util::workdir_hash(path); }
    std::string display_label(std::string_view path) override { return tray::display_label(path); }
    support::Expected<std::string, std::string> gateway_base_url() override {
        return support::unexpected(std::string("local gateway is not ready"));
    }
    support::Expected<Json, std::string> launch_service(std::string_view workspace_id,
                                                        std::string_view worktree) override {
        std::lock_guard lock(mutex_);
        // Recorded before the scripted result is returned, so a launch scripted to fail still
        // shows up in launched().
        launched_.push_back(std::string(workspace_id) + " " + std::string(worktree));
        return launch_result;
    }
    support::Expected<void, std::string> wait_workspace_ready(const Json&) override {
        std::lock_guard lock(mutex_);
        return ready_result;
    }
    support::Expected<void, std::string> open_with_system(std::string_view target) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(target);
        return {};
    }
    history::NameLookupSettings name_lookup_settings() override {
        history::NameLookupSettings s;
        s.request_timeout = std::chrono::milliseconds(200);
        // The empty sleep lets a lookup that pauses between tries go on without real waiting.
        s.sleep = [](std::chrono::milliseconds) {};
        return s;
    }

    // The default view carries a port but no url, so a caller looking for a url there finds none.
    support::Expected<Json, std::string> launch_result = Json{{"id", "s1"}, {"port", 4100}};
    support::Expected<void, std::string> ready_result;

    std::vector<std::string> logs() const { return copy(logs_); }
    std::vector<std::string> launched() const { return copy(launched_); }
    std::vector<std::string> opened() const { return copy(opened_); }

private:
    std::vector<std::string> copy(const std::vector<std::string>& v) const {
        // The parameter is a reference, so the vector is copied after the lock is taken; passing
        // it by value would copy it unguarded.
        std::lock_guard lock(mutex_);
        return v;
    }
    std::shared_ptr<app_state::AppState> state_;
    mutable std::mutex mutex_;
    std::vector<std::string> logs_, launched_, opened_;
};

}  // namespace tolvane::deeplink::testing
