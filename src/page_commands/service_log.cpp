/*
 * Opens one log window per service and answers that window's request for its log. Both the window
 * label and the guard are derived from the service id by `service_log_label`, so the id a page
 * asks for has to lead back to the label of its own window. The page command checks argument,
 * address and guard on the calling thread; after that it hands the reply to a task, where the
 * database and file work is done.
 */
#include "src/page_commands/service_log.hpp"

#include "src/app_state/app_state.hpp"
#include "src/db/db.hpp"
#include "src/page_commands/dispatch.hpp"
#include "src/services/service_state.hpp"
#include "src/tray/labels.hpp"
#include "src/util/util.hpp"
#include "src/windows.hpp"
#include "support/url/url.hpp"

#include <array>
#include <memory>
#include <utility>

namespace tolvane::page_commands {

using Json = nlohmann::json;
using support::unexpected;

namespace {

// The stored record, or the database's text, or "Service not found". Holds the lock for the one read.
support::Expected<db::ServiceRecord, std::string> load_record(desktop_kit::Kit& kit, std::string_view id) {
    auto& state = app_state::app_state(kit);
    auto read = state.db.with([&](db::Database& d) { return db::read_service(d, id); });
    // Two layers are unwrapped here: the outer one carries a database failure, the inner one is
    // empty when no record has this id.
    if (!read) return unexpected(read.error().to_string());
    if (!*read) return unexpected(std::string(service_not_found));
    return std::move(**read);
}

}  // namespace

std::string service_log_label(std::string_view service_id) {
    return std::string(desktop::service_log_window.label) + util::workdir_hash(service_id);
}

std::string service_log_page(std::string_view service_id) {
    // Encoding keeps a `&` or `=` inside the id from splitting the query: the id `a&b` gives
    // `id=a%26b`.
    const std::array<std::pair<std::string_view, std::string_view>, 1> pairs{{{"id", service_id}}};
    return std::string(desktop::service_log_window.page) + "?" + support::url::form_urlencoded(pairs);
}

support::Expected<void, std::string> open_service_log_window(desktop_kit::Kit& kit, std::string_view service_id) {
    auto record = load_record(kit, service_id);
    if (!record) return unexpected(std::move(record).error());
    const std::string label = service_log_label(service_id);
    // The label is the window's identity, so a second request for a service finds the first
    // window. The record is loaded before this check, so a deleted service is an error even while
    // its window is still open.
    if (kit.has_window(label)) {
        if (auto done = kit.unminimize_window(label); !done) return done;
        if (auto done = kit.show_window(label); !done) return done;
        return kit.focus_window(label);
    }
    desktop_kit::WindowSpec spec;
    spec.label = label;
    spec.page = service_log_page(service_id);
    spec.title = std::string(desktop::service_log_window.title) + tray::display_label(record->worktree);
    spec.inner_size = desktop::service_log_window.inner_size;
    spec.min_inner_size = desktop::service_log_window.min_inner_size;
    return kit.open_window(std::move(spec));
}

bool service_log_caller_allowed(std::string_view label, std::string_view page_url, std::string_view service_id) {
    return label == service_log_label(service_id) && desktop::is_app_origin(page_url);
}

support::Expected<Json, std::string> service_log_task(desktop_kit::Kit& kit, std::string_view service_id) {
    auto record = load_record(kit, service_id);
    if (!record) return unexpected(std::move(record).error());
    auto& state = app_state::app_state(kit);
    const auto logs_dir = util::logs_dir();
    const Json view = services::service_state(state.processes, state.db, logs_dir, *record);
    // `operator[]` on a const Json is undefined for a missing key, so `contains` is asked first; a
    // missing member becomes null and the answer keeps its four keys.
    auto member = [&](const char* key) { return view.is_object() && view.contains(key) ? view[key] : Json(nullptr); };
    Json answer = Json::object();
    answer["worktree"] = record->worktree;
    answer["status"] = member("status");
    answer["path"] = member("logPath");
    answer["text"] = services::tail_log(logs_dir, service_id, log_answer_lines);
    return answer;
}

void read_service_log(desktop_kit::Kit& kit, desktop_kit::PageInvocation& invocation,
                      const BlockingRunner& run_blocking) {
    auto& reply = invocation.reply;
    const auto& call = invocation.call;
    auto id = text_argument(call.args, "id", command::read_service_log, true);
    if (!id) return reply.reject(std::move(id).error());
    if (!call.page_url) return reply.reject(std::string(unreadable_address));
    if (!service_log_caller_allowed(call.webview_label, *call.page_url, **id)) {
        return reply.reject(std::string(log_access_refused));
    }
    // `std::function` needs a copyable callable, which the shared pointer ensures whatever the
    // reply type allows. The id is moved into the lambda as an owned string because the task may
    // run after the invocation is gone.
    auto pending = std::make_shared<desktop_kit::PageReply>(std::move(reply));
    run_blocking([&kit, pending, service_id = std::move(**id)] {
        support::Expected<Json, std::string> outcome = Json(nullptr);
        // An exception is turned into a rejection, as otherwise it would leave the task with the
        // page still waiting for its answer.
        try {
            outcome = service_log_task(kit, service_id);
        } catch (const std::exception& e) {
            outcome = unexpected("background task failed: " + std::string(e.what()));
        }
        if (outcome) pending->resolve(std::move(*outcome));
        else pending->reject(std::move(outcome).error());
    });
}

}  // namespace tolvane::page_commands
