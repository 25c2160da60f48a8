/*
 * Turns the database records into JSON text and back, one pair of functions per record type. On
 * the way out, the texts are checked for UTF-8 first and only then is the object written, so a
 * refused record yields an error and no partial output. On the way in, a field list binds each
 * JSON name to a member of a fresh record, which is returned only if the whole read succeeds. The
 * two halves are tied by name and order alone: a member added, renamed or moved in one must be
 * changed the same way in the other.
 */
#include "src/db/records.hpp"

#include "support/json/json.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

namespace tolvane::db {

using support::Error;
using support::Unexpected;
namespace json = support::json;

namespace {

// Writers start with room for a typical record.
constexpr std::size_t initial_capacity = 128;

// Pairs the JSON name used in the error text with the string to check. The value is a reference,
// so an entry must not outlive the record it points into; the callers here build the list inside
// the call itself.
struct Text {
    std::string_view member;
    const std::string& value;
};

// A text that is not UTF-8 cannot be written as JSON without changing it, and a stored row the reader
// refuses would make its whole table unreadable: refuse the write instead.
Result<void> check_texts(std::initializer_list<Text> texts) {
    // Stops at the first bad text in list order. A workspace whose name and root are both invalid
    // reports only "invalid UTF-8 in `name`".
    for (const Text& t : texts) {
        if (!support::text::is_valid_utf8(t.value)) {
            return Unexpected(Error(fmt::format("invalid UTF-8 in `{}`", t.member)));
        }
    }
    return {};
}

// Whether every string in the value (keys included) is UTF-8.
bool valid_json_texts(const nlohmann::json& v) {
    // Walks the value depth first and stops at the first bad string. The recursion goes as deep as
    // the value is nested.
    switch (v.type()) {
    case nlohmann::json::value_t::string:
        return support::text::is_valid_utf8(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
        for (const auto& e : v) {
            if (!valid_json_texts(e)) return false;
        }
        return true;
    case nlohmann::json::value_t::object:
        // Keys are written as JSON strings too, so a bad key refuses the value just as a bad
        // string does. The key is tested before its value is entered.
        for (const auto& [key, e] : v.items()) {
            if (!support::text::is_valid_utf8(key) || !valid_json_texts(e)) return false;
        }
        return true;
    // Numbers, booleans and null hold no text, so there is nothing to test.
    default: return true;
    }
}

// The reader's error as the record functions give it: the message with its position, no cause.
Error reader_error(const json::ReadError& e) { return Error(e.to_string()); }

}  // namespace

// --- Workspace ----------------------------------------------------------------------------------------

Result<std::string> Workspace::serialize() const {
    // The names given here serve only the error text, but they match the JSON names so that the
    // message points at the stored member. Port and creation time are numbers and need no check.
    if (auto r = check_texts({{"id", id}, {"name", name}, {"root", root}}); !r) return Unexpected(r.error());
    std::string out;
    // This is only a starting size; a longer record makes the string grow as usual.
    out.reserve(initial_capacity);
    // The order of these calls is part of the stored format. The reader also accepts an array of
    // values in member order, so this sequence and the field list in deserialize have to stay
    // equal.
    json::Writer(out)
        .begin_object()
        .member("id", id)
        .member("name", name)
        .member("root", root)
        .member("port", port)
        .member("createdAt", created_at)
        .end_object();
    return out;
}

Result<Workspace> Workspace::deserialize(std::string_view bytes) {
    Workspace w;
    // The fields are bound to the members of `w`, which therefore has to exist before the read.
    // Only `port` may be absent; a row without any of the other four is refused.
    auto r = json::read_struct(bytes, "Workspace",
                               {
                                   json::field("id", w.id),
                                   json::field("name", w.name),
                                   json::field("root", w.root),
                                   json::field("port", w.port).with_default(),
                                   json::field("createdAt", w.created_at),
                               });
    // Whatever was already filled in is dropped with `w`, so a caller never sees a half-read
    // workspace.
    if (!r) return Unexpected(reader_error(r.error()));
    return w;
}

// --- ServiceRecord ------------------------------------------------------------------------------------

Result<std::string> ServiceRecord::serialize() const {
    // Every string member has to appear in this list. One left out would reach the writer
    // unchecked, and its bad bytes would not be reported under its name.
    if (auto r = check_texts({{"id", id},
                              {"workspaceId", workspace_id},
                              {"worktree", worktree},
                              {"command", command},
                              {"lastStatus", last_status},
                              {"lastUrl", last_url}});
        !r) {
        return Unexpected(r.error());
    }
    std::string out;
    out.reserve(initial_capacity);
    // Eleven members are written whatever their value, an empty `last_url` included, so a row
    // written here never depends on the defaults the reader allows.
    json::Writer(out)
        .begin_object()
        .member("id", id)
        .member("workspaceId", workspace_id)
        .member("worktree", worktree)
        .member("command", command)
        .member("port", port)
        .member("enabled", enabled)
        .member("exposed", exposed)
        .member("autoRestart", auto_restart)
        .member("lastStatus", last_status)
        .member("lastUrl", last_url)
        .member("updatedAt", updated_at)
        .end_object();
    return out;
}

Result<ServiceRecord> ServiceRecord::deserialize(std::string_view bytes) {
    ServiceRecord s;
    // Four members may be absent: port, exposed, autoRestart and lastUrl. The rest are required,
    // so a row that lacks "enabled" fails instead of loading as a disabled service.
    auto r = json::read_struct(bytes, "ServiceRecord",
                               {
                                   json::field("id", s.id),
                                   json::field("workspaceId", s.workspace_id),
                                   json::field("worktree", s.worktree),
                                   json::field("command", s.command),
                                   json::field("port", s.port).with_default(),
                                   json::field("enabled", s.enabled),
                                   json::field("exposed", s.exposed).with_default(),
                                   json::field("autoRestart", s.auto_restart).with_default(),
                                   json::field("lastStatus", s.last_status),
                                   json::field("lastUrl", s.last_url).with_default(),
                                   json::field("updatedAt", s.updated_at),
                               });
    if (!r) return Unexpected(reader_error(r.error()));
    return s;
}

// --- ExposureRecord -----------------------------------------------------------------------------------

Result<std::string> ExposureRecord::serialize() const {
    // Covers the plain strings only. The policy is a JSON tree and needs the recursive check that
    // follows.
    if (auto r = check_texts({{"id", id}, {"title", title}, {"base", base}, {"workdirHash", workdir_hash}});
        !r) {
        return Unexpected(r.error());
    }
    // The error names the policy as a whole, not the place inside it. A bad key three levels down
    // gives the same message as a policy that is itself one bad string.
    if (!valid_json_texts(policy)) return Unexpected(Error("invalid UTF-8 in `policy`"));
    std::string out;
    out.reserve(initial_capacity);
    json::Writer(out)
        .begin_object()
        .member("id", id)
        .member("title", title)
        .member("base", base)
        .member("workdirHash", workdir_hash)
        .member("enabled", enabled)
        .member("policy", policy)
        .member("createdAt", created_at)
        .member("updatedAt", updated_at)
        .member("lastSeenAt", last_seen_at)
        .end_object();
    return out;
}

Result<ExposureRecord> ExposureRecord::deserialize(std::string_view bytes) {
    ExposureRecord e;
    // A missing policy is accepted, while the three times and the enabled flag must be present.
    auto r = json::read_struct(bytes, "ExposureRecord",
                               {
                                   json::field("id", e.id),
                                   json::field("title", e.title),
                                   json::field("base", e.base),
                                   json::field("workdirHash", e.workdir_hash),
                                   json::field("enabled", e.enabled),
                                   json::field("policy", e.policy).with_default(),
                                   json::field("createdAt", e.created_at),
                                   json::field("updatedAt", e.updated_at),
                                   json::field("lastSeenAt", e.last_seen_at),
                               });
    if (!r) return Unexpected(reader_error(r.error()));
    return e;
}

// --- MenuRecord ---------------------------------------------------------------------------------------

Result<std::string> MenuRecord::serialize() const {
    // Only these three members are strings; position, enabled and creation time cannot carry
    // invalid UTF-8.
    if (auto r = check_texts({{"id", id}, {"label", label}, {"url", url}}); !r) return Unexpected(r.error());
    std::string out;
    out.reserve(initial_capacity);
    json::Writer(out)
        .begin_object()
        .member("id", id)
        .member("label", label)
        .member("url", url)
        .member("position", position)
        .member("enabled", enabled)
        .member("createdAt", created_at)
        .end_object();
    return out;
}

Result<MenuRecord> MenuRecord::deserialize(std::string_view bytes) {
    MenuRecord m;
    // No field has a default here, so all six members must be present for the entry to load.
    auto r = json::read_struct(bytes, "MenuRecord",
                               {
                                   json::field("id", m.id),
                                   json::field("label", m.label),
                                   json::field("url", m.url),
                                   json::field("position", m.position),
                                   json::field("enabled", m.enabled),
                                   json::field("createdAt", m.created_at),
                               });
    if (!r) return Unexpected(reader_error(r.error()));
    return m;
}

// --- HistoryRecord ------------------------------------------------------------------------------------

Result<std::string> HistoryRecord::serialize() const {
    // All seven strings are checked, whether the key names a local or a remote page.
    if (auto r = check_texts({{"key", key},
                              {"label", label},
                              {"url", url},
                              {"workspaceId", workspace_id},
                              {"worktree", worktree},
                              {"endpoint", endpoint},
                              {"workhash", workhash}});
        !r) {
        return Unexpected(r.error());
    }
    std::string out;
    out.reserve(initial_capacity);
    json::Writer(out)
        .begin_object()
        .member("key", key)
        .member("label", label)
        .member("url", url)
        .member("workspaceId", workspace_id)
        .member("worktree", worktree)
        .member("endpoint", endpoint)
        .member("workhash", workhash)
        .member("visitedAt", visited_at)
        .end_object();
    return out;
}

Result<HistoryRecord> HistoryRecord::deserialize(std::string_view bytes) {
    HistoryRecord h;
    // Only key, label and visitedAt are required. The other five describe where the page lives and
    // may be missing from a stored row.
    auto r = json::read_struct(bytes, "HistoryRecord",
                               {
                                   json::field("key", h.key),
                                   json::field("label", h.label),
                                   json::field("url", h.url).with_default(),
                                   json::field("workspaceId", h.workspace_id).with_default(),
                                   json::field("worktree", h.worktree).with_default(),
                                   json::field("endpoint", h.endpoint).with_default(),
                                   json::field("workhash", h.workhash).with_default(),
                                   json::field("visitedAt", h.visited_at),
                               });
    if (!r) return Unexpected(reader_error(r.error()));
    return h;
}

}  // namespace tolvane::db
