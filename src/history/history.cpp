/*
 * Records opened workspace pages and opens them again from their entries. open_history_entry finds
 * a target, opens it and then calls record_local_visit or record_remote_visit, which fill in a
 * record for record_visit to store through write_visit under the database lock. A remote visit
 * also starts a name lookup, which may later replace the label in the stored row. Since a visit
 * rewrites the whole row, the remote path reads the stored label back first.
 */
#include "src/history/history.hpp"

#include "src/history/names.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tolvane::history {

namespace text = support::text;
using support::Unexpected;

namespace {

// The first `n` characters of the text (code points; an ill-formed byte counts as one).
std::string_view leading_chars(std::string_view s, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < n && at < s.size(); ++count) at += text::decode_at(s, at).length;
    return s.substr(0, at);
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    // The loop ends because decode_at reports at least one byte, even for an ill-formed one.
    for (std::size_t at = 0; at < s.size(); ++count) at += text::decode_at(s, at).length;
    return count;
}

// The text when it has at most `max` characters, else "…" and its last (max - 1) characters.
std::string shorten(std::string_view s, std::size_t max) {
    std::size_t count = char_count(s);
    if (count <= max) return std::string(s);
    std::size_t at = 0;
    // Keeps the end of the text. With max 32 and 40 characters, 40 - 31 = 9 are skipped and the
    // last 31 follow the ellipsis, 32 in all. max must be at least 1, or the subtraction wraps
    // around.
    for (std::size_t skip = count - (max - 1); skip > 0; --skip) at += text::decode_at(s, at).length;
    return "\u2026" + std::string(s.substr(at));
}

// Adds the name of the failed step to the error. The error is moved out of result, so the caller
// must not read it afterwards.
template <class T>
Unexpected<support::Error> failed(support::Expected<T, support::Error>& result, std::string_view step) {
    return Unexpected(db::step_context(std::move(result).error(), step));
}

// One write transaction: the entry under its key, then the oldest rows beyond the limit removed.
db::Result<void> write_visit(db::Database& database, const db::HistoryRecord& record) {
    // Serialized before the transaction begins, so a record that cannot be written opens none.
    auto bytes = record.serialize();
    if (!bytes) return Unexpected(std::move(bytes).error());
    auto txn = database.begin_write();
    if (!txn) return failed(txn, "begin history write");
    auto table = txn->open_table(db::table::history);
    if (!table) return failed(table, "open history table");
    // Written before the scan, so the new entry is counted when the table is trimmed. A repeated
    // visit replaces the row under its key and adds no second one.
    if (auto r = table->put(record.key, *bytes); !r) return failed(r, "write history entry");

    std::vector<std::pair<std::string, db::Millis>> rows;
    {
        // The cursor lives only in this block and is gone before rows are removed from the same
        // table.
        auto cursor = table->iter();
        if (!cursor) return failed(cursor, "iterate history");
        for (;;) {
            auto row = cursor->next();
            if (!row) return failed(row, "read history row");
            // A successful read without a row marks the end of the table; a failed read was
            // handled above.
            if (!*row) break;
            auto stored = db::HistoryRecord::deserialize((*row)->value);
            if (!stored) return Unexpected(std::move(stored).error());
            rows.emplace_back(std::string((*row)->key), stored->visited_at);
        }
    }
    for (const std::string& key : db::history_trim_keys(std::move(rows))) {
        if (auto r = table->remove(key); !r) return failed(r, "trim history entry");
    }
    if (auto r = txn->commit(); !r) return failed(r, "commit history write");
    return {};
}

std::string gateway_workspace_url(std::string_view base, std::string_view endpoint, std::string_view hash) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Only the endpoint is lower-cased here; record_remote_visit already stores the hash in lower
    // case.
    return fmt::format("{}/{}/{}/", base, text::to_ascii_lower(endpoint), hash);
}

void log(HistoryHost& app, const std::string& message) { app.host_log(log_category, message); }

}  // namespace

// Visits and name lookups both build their key here, so a lookup finds the visit's row whatever
// the letter case of its input.
std::string remote_history_key(std::string_view endpoint, std::string_view hash) {
    return fmt::format("remote:{}:{}", text::to_ascii_lower(endpoint), text::to_ascii_lower(hash));
}

std::string history_label(std::optional<std::string_view> name, std::string_view endpoint, std::string_view hash) {
    std::string_view hash8 = leading_chars(hash, 8);
    std::string base;
    std::string_view trimmed = name ? text::trim(*name) : std::string_view();
    if (!trimmed.empty()) {
        std::string short_name = shorten(trimmed, 32);
        // Tests the shortened name, so a hash lost in the cut is added again. For hash
        // "0123456789abcdef", "Demo" becomes "Demo · 01234567 (remote)", while "Demo 01234567"
        // gets only the suffix.
        if (text::to_ascii_lower(short_name).find(text::to_ascii_lower(hash8)) != std::string::npos) {
            base = std::move(short_name);
        } else {
            base = fmt::format("{} \u00B7 {}", short_name, hash8);
        }
    } else {
        // resolve_pending_history_names recomputes this form to recognise entries that have no
        // name yet. If the format changes, rows stored with the old one are no longer picked up
        // there.
        base = fmt::format("{} \u00B7 {}", leading_chars(endpoint, 8), hash8);
    }
    return fmt::format("{} (remote)", base);
}

void record_local_visit(const AppHandle& app, std::string_view workspace_id, std::string_view worktree,
                        std::string_view url) {
    db::HistoryRecord record;
    // The worktree keeps its letter case, so paths that differ only in case are separate entries.
    record.key = fmt::format("local:{}:{}", workspace_id, worktree);
    record.label = app->display_label(worktree);
    record.url = std::string(url);
    record.workspace_id = std::string(workspace_id);
    record.worktree = std::string(worktree);
    record.workhash = app->workdir_hash(worktree);
    record.visited_at = app->now_ms();
    record_visit(*app, record);
}

void record_remote_visit(const AppHandle& app, std::string_view endpoint, std::string_view hash,
                         std::string_view url) {
    db::HistoryRecord record;
    record.key = remote_history_key(endpoint, hash);

    // A failed list counts as an empty one: the visit still gets the first label.
    std::optional<std::string> stored_label;
    // Without this search each new visit would put the first label back over a name that a lookup
    // had already stored.
    app->with_database([&](db::Database& database) {
        auto list = db::list_history(database);
        if (!list) return;
        for (auto& entry : *list) {
            if (entry.key == record.key) {
                stored_label = std::move(entry.label);
                return;
            }
        }
    });
    record.label = stored_label ? std::move(*stored_label) : history_label(std::nullopt, endpoint, hash);
    record.url = std::string(url);
    record.endpoint = text::to_ascii_lower(endpoint);
    record.workhash = text::to_ascii_lower(hash);
    record.visited_at = app->now_ms();
    record_visit(*app, record);
    // Started after the row is written, because the lookup only updates an existing row. It runs
    // on every remote visit, so a changed title is picked up too.
    spawn_name_lookup(app, endpoint, hash);
}

void record_visit(HistoryHost& app, const db::HistoryRecord& record) {
    db::Result<void> result;
    app.with_database([&](db::Database& database) { result = write_visit(database, record); });
    // Runs after with_database has returned, so neither the refresh request nor the log line is
    // made under the database lock.
    if (result) {
        app.request_tray_refresh();
    } else {
        log(app, fmt::format("failed to record visit: {}", result.error().to_string()));
    }
}

void open_history_entry(const AppHandle& app, const db::HistoryRecord& entry) {
    const auto failed_to_open = [&](std::string_view what, std::string_view why) {
        log(*app, fmt::format("failed to open {}: {}", what, why));
    };

    if (!entry.workspace_id.empty() && !entry.worktree.empty()) {
        auto view = app->launch_service(entry.workspace_id, entry.worktree);
        if (!view) return failed_to_open(entry.label, view.error());
        // The page is opened only once the workspace reports ready, since launching the service
        // does not wait for that here.
        if (auto ready = app->wait_workspace_ready(*view); !ready) return failed_to_open(entry.label, ready.error());
        std::string url;
        if (view->is_object()) {
            auto it = view->find("url");
            if (it != view->end() && it->is_string()) url = it->get<std::string>();
        }
        // The URL reported by the launched service wins; the stored one is used only when the view
        // has no usable "url".
        if (url.empty()) url = entry.url;
        if (url.empty()) return failed_to_open(entry.label, "service has no URL");
        if (auto opened = app->open_with_system(url); !opened) return failed_to_open(entry.label, opened.error());
        // Recorded only after the opener succeeded, with the URL really opened, so a failed
        // attempt leaves the entry and its visit time as they were.
        record_local_visit(app, entry.workspace_id, entry.worktree, url);
        return;
    }

    if (!entry.endpoint.empty() && !entry.workhash.empty()) {
        auto base = app->gateway_base_url();
        if (!base) return failed_to_open(entry.label, base.error());
        // Built from the current gateway base instead of the stored URL, which may name an earlier
        // port.
        std::string url = gateway_workspace_url(*base, entry.endpoint, entry.workhash);
        if (auto opened = app->open_with_system(url); !opened) return failed_to_open(entry.label, opened.error());
        record_remote_visit(app, entry.endpoint, entry.workhash, url);
        return;
    }

    // An entry with only a URL is opened without recording a new visit.
    if (!entry.url.empty()) {
        if (auto opened = app->open_with_system(entry.url); !opened) failed_to_open(entry.url, opened.error());
        return;
    }

    log(*app, fmt::format("cannot open {}: entry has no target", entry.label));
}

}  // namespace tolvane::history
