/*
 * Looks up the published title of remote workspaces and writes it into their history labels.
 * spawn_name_lookup starts a detached thread that runs resolve_history_label, which tries
 * fetch_title several times, builds the label and stores it through write_label. All network
 * waiting is done before the database lock is taken. At start-up resolve_pending_history_names
 * feeds the same path with the entries that still lack a name. The tray is refreshed only when a
 * row really changed.
 */
#include "src/history/names.hpp"

#include "support/http/client.hpp"
#include "support/json/json.hpp"
#include "support/text/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

namespace tolvane::history {

namespace asio = boost::asio;
namespace http = support::http;
namespace text = support::text;

namespace {

// Carries the result from the coroutine to the blocking caller. Status 0 means that no response
// head arrived; an unset body means that reading it failed, for instance because it exceeded
// manifest_limit.
struct Fetched {
    std::uint16_t status = 0;
    std::optional<std::string> body;
};

// Plain parameters only: the coroutine frame must not depend on a lambda's captures.
asio::awaitable<void> fetch(http::Client& client, http::ClientRequest request, Fetched& out) {
    auto head = co_await client.send(std::move(request));
    if (!head) co_return;
    out.status = head->status;
    auto body = co_await head->text(manifest_limit);
    if (body) out.body = std::move(*body);
}

// One attempt: GET the manifest with a fresh client on a private loop; the trimmed "title", if any.
std::optional<std::string> fetch_title(const std::string& url, std::chrono::milliseconds timeout) {
    http::ClientRequest request;
    request.url = url;
    request.timeout = timeout;
    // A redirect inside the gateway is followed; one that leaves it is not.
    request.redirect = http::RedirectPolicy::same_origin();
    Fetched fetched;
    try {
        asio::io_context io;
        bool failed = false;
        {
            http::Client client(io.get_executor());
            // An exception in the coroutine reaches this handler and not the caller of run(),
            // hence the flag. The references to client and fetched stay valid because run()
            // returns only when the work is done.
            asio::co_spawn(io, fetch(client, std::move(request), fetched),
                           [&failed](std::exception_ptr e) { failed = e != nullptr; });
            io.run();
        }
        // The first run() leaves the loop stopped, and a stopped loop would return at once. After
        // the restart, the second run() carries out whatever the client's destruction queued,
        // while io still exists.
        io.restart();
        io.run();
        if (failed) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // An error page is refused even when its body is JSON with a "title".
    if (fetched.status == 0 || (fetched.status >= 400 && fetched.status <= 599) || !fetched.body) return std::nullopt;
    auto manifest = support::json::parse(*fetched.body);
    if (!manifest || !manifest->is_object()) return std::nullopt;
    auto it = manifest->find("title");
    if (it == manifest->end() || !it->is_string()) return std::nullopt;
    std::string_view title = text::trim(it->get_ref<const std::string&>());
    if (title.empty()) return std::nullopt;
    // title points into manifest, so it is copied before manifest is destroyed.
    return std::string(title);
}

std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < n && at < s.size(); ++count) at += text::decode_at(s, at).length;
    return std::string(s.substr(0, at));
}

// Replaces the label of the entry's row when it differs; true when it was written and committed. Any
// store failure, and a row that does not read as an entry, leave the row as it was.
bool write_label(db::Database& database, const std::string& key, const std::string& label) {
    auto txn = database.begin_write();
    if (!txn) return false;
    auto table = txn->open_table(db::table::history);
    if (!table) return false;
    auto bytes = table->get(key);
    if (!bytes) return false;
    bool written = false;
    // The row may have been trimmed since the lookup began. Then nothing is written and the result
    // is false; no new row is created.
    if (*bytes) {
        auto entry = db::HistoryRecord::deserialize(**bytes);
        if (!entry) return false;
        if (entry->label != label) {
            // Only the label changes. visited_at stays, so a lookup does not make an entry look
            // newer when the table is trimmed.
            entry->label = label;
            auto serialized = entry->serialize();
            if (!serialized) return false;
            if (!table->put(key, *serialized)) return false;
            written = true;
        }
    }
    if (!txn->commit()) return false;
    return written;
}

void set_thread_name() {
    // The system keeps 15 bytes of a thread's name.
    std::string name(name_lookup_thread.substr(0, 15));
    // The call rejects a longer name instead of cutting it, so the text is shortened first; the
    // thread shows as "tolvane-history".
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

void spawn_name_lookup(const AppHandle& app, std::string_view endpoint, std::string_view hash) {
    // Own copies, because the caller's views may be gone while the detached thread still runs. The
    // captured handle keeps the host alive in the same way.
    std::string e = text::to_ascii_lower(endpoint);
    std::string h = text::to_ascii_lower(hash);
    try {
        std::thread([app, e = std::move(e), h = std::move(h)] {
            set_thread_name();
            // An exception leaving the thread function would end the whole process.
            try {
                resolve_history_label(*app, e, h);
            } catch (const std::exception& ex) {
                app->host_log(log_category, fmt::format("name lookup failed: {}", ex.what()));
            } catch (...) {
                app->host_log(log_category, "name lookup failed");
            }
        }).detach();
    } catch (const std::system_error& ex) {
        // The visit itself is already stored. An entry that keeps its first label gets another
        // lookup at the next visit or start-up.
        app->host_log(log_category, fmt::format("cannot start name lookup: {}", ex.code().message()));
    }
}

void resolve_history_label(HistoryHost& app, std::string_view endpoint, std::string_view hash) {
    auto base = app.gateway_base_url();
    if (!base) {
        app.host_log(log_category, fmt::format("cannot resolve workspace name: {}", base.error()));
        return;
    }
    std::string_view root = *base;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    const std::string url = fmt::format("{}/{}/{}/manifest.json", root, text::to_ascii_lower(endpoint), hash);

    const NameLookupSettings settings = app.name_lookup_settings();
    std::optional<std::string> name;
    // Three attempts have two pauses between them and none after the last. With the default
    // settings that is at most about 3 × 8 s + 2 × 0.7 s = 25.4 s of waiting. An answer without a
    // usable title is retried just like a failed request.
    for (int attempt = 1; attempt <= name_lookup_attempts; ++attempt) {
        if ((name = fetch_title(url, settings.request_timeout))) break;
        if (attempt < name_lookup_attempts) {
            if (settings.sleep) settings.sleep(settings.retry_pause);
            else std::this_thread::sleep_for(settings.retry_pause);
        }
    }
    if (!name) {
        app.host_log(log_category, fmt::format("workspace {} \u00B7 {} published no name", first_chars(endpoint, 8),
                                               first_chars(hash, 8)));
        return;
    }

    const std::string label = history_label(*name, endpoint, hash);
    const std::string key = remote_history_key(endpoint, hash);
    bool written = false;
    app.with_database([&](db::Database& database) { written = write_label(database, key, label); });
    // Asked for outside the database callback, and skipped when the label was already right or
    // could not be stored.
    if (written) app.request_tray_refresh();
}

void resolve_pending_history_names(const AppHandle& app) {
    std::vector<db::HistoryRecord> entries;
    app->with_database([&](db::Database& database) {
        // The list is moved out of the callback, so the threads are started without the database
        // lock. A failed read leaves it empty and starts nothing.
        if (auto list = db::list_history(database)) entries = std::move(*list);
    });
    for (const auto& entry : entries) {
        // Local entries have no endpoint and are passed over here.
        if (entry.endpoint.empty() || entry.workhash.empty()) continue;
        // An entry whose label differs from the first form already has a name, so start-up sends
        // no request for it.
        if (entry.label == history_label(std::nullopt, entry.endpoint, entry.workhash)) {
            spawn_name_lookup(app, entry.endpoint, entry.workhash);
        }
    }
}

}  // namespace tolvane::history
