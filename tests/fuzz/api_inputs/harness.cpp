// What the built-in API's routes read from a request, which any local program may send. The input is
// taken as a JSON body for every route's reader, as a query string for the logs routes, and as a peer
// label from a path. A reader either refuses with a text or gives a request that keeps its own rules
// (trimmed texts, bounded numbers and sizes, a base that validates to itself); written back as a body,
// a request reads back to the same request. A query's map written back reads to the same map.
#include "fuzz/check.hpp"
#include "src/api/inputs.hpp"
#include "support/http/input_text.hpp"
#include "support/text/text.hpp"

#include <cstdint>
#include <string>

using namespace tolvane::api;

namespace {

// The body as the routes get it: any JSON text the framework's reader takes.
Json reread(const Json& written) {
    // Going through text matters: a value built in C++ can hold another number type than a parsed
    // one. A signed 3 put into a Json is stored as signed, but comes back from the parser as
    // unsigned, which is what a real request gives.
    auto again = support::http::parse_json(written.dump());
    FUZZ_CHECK(again.has_value());
    return std::move(*again);
}

bool is_trimmed(std::string_view text) { return support::text::trim(text) == text; }

std::size_t chars(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so the result is code
    // points, not bytes. "é" is C3 A9: C3 counts, A9 does not, which gives 1. The text must be
    // valid UTF-8 for this to hold.
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// An absent value leaves its key out instead of writing null, so that it reads back as absent. The
// test is on the optional, not its content: a held false or 0 is written.
template <class T>
void put(Json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

// `again` is the value read back.
template <class T>
bool reads_back(const Input<T>& again, const T& value) {
    return again.has_value() && *again == value;
}

// Also checks that a refusal carries a text. The callers use it as `!refused(x)`, so inside their
// blocks the value is present and may be dereferenced.
template <class T>
bool refused(const Input<T>& input) {
    if (input) return false;
    FUZZ_CHECK(!input.error().empty());
    return true;
}

void services(const Json& body) {
    if (auto start = read_service_start(body); !refused(start)) {
        Json out = {{"workspaceId", start->workspace_id}, {"wait", start->wait}};
        put(out, "worktree", start->worktree);
        put(out, "command", start->command);
        put(out, "port", start->port);
        FUZZ_CHECK(reads_back(read_service_start(reread(out)), *start));
    }
    if (auto target = read_service_target(body); !refused(target)) {
        Json out = Json::object();
        // A target names a service either by id or by workspace with an optional worktree. The id
        // form must leave the other two empty, since they are not written back and would be lost.
        if (target->id) {
            out["id"] = *target->id;
            FUZZ_CHECK(target->workspace_id.empty() && !target->worktree);
        } else {
            out["workspaceId"] = target->workspace_id;
            put(out, "worktree", target->worktree);
        }
        FUZZ_CHECK(reads_back(read_service_target(reread(out)), *target));
    }
    if (auto patch = read_service_patch(body); !refused(patch)) {
        // A patch with no field set is written as {}, and the reader must take that too if it
        // accepted the patch.
        Json out = Json::object();
        put(out, "port", patch->port);
        put(out, "autoRestart", patch->auto_restart);
        put(out, "exposed", patch->exposed);
        put(out, "enabled", patch->enabled);
        FUZZ_CHECK(reads_back(read_service_patch(reread(out)), *patch));
    }
}

void settings(const Json& body) {
    if (auto patch = read_settings_patch(body); !refused(patch)) {
        FUZZ_CHECK(!patch->base_port || *patch->base_port >= 1);
        Json out = Json::object();
        put(out, "autoRestart", patch->auto_restart);
        put(out, "basePort", patch->base_port);
        put(out, "openBrowser", patch->open_browser);
        put(out, "autostart", patch->autostart);
        FUZZ_CHECK(reads_back(read_settings_patch(reread(out)), *patch));
    }
    // `refused` looks at whether a value was read, not at the switch itself, so a request for
    // false is also written and read back.
    if (auto on = read_autostart_switch(body); !refused(on)) {
        FUZZ_CHECK(reads_back(read_autostart_switch(reread(Json{{"enabled", *on}})), *on));
    }
    if (auto target = read_open_target(body); !refused(target)) {
        FUZZ_CHECK(reads_back(read_open_target(reread(Json{{"path", *target}})), *target));
    }
}

void menu_and_history(const Json& body) {
    if (auto entry = read_menu_entry(body); !refused(entry)) {
        FUZZ_CHECK(!entry->label.empty() && is_trimmed(entry->label));
        FUZZ_CHECK(!entry->url.empty() && is_trimmed(entry->url));
        // An id may be missing, but one that is given must not be empty.
        FUZZ_CHECK(!entry->id || !entry->id->empty());
        Json out = {{"label", entry->label}, {"url", entry->url}};
        put(out, "id", entry->id);
        put(out, "position", entry->position);
        put(out, "enabled", entry->enabled);
        FUZZ_CHECK(reads_back(read_menu_entry(reread(out)), *entry));
    }
    if (auto ids = read_menu_order(body); !refused(ids)) {
        FUZZ_CHECK(reads_back(read_menu_order(reread(Json{{"ids", *ids}})), *ids));
    }
    if (auto key = read_history_key(body); !refused(key)) {
        FUZZ_CHECK(!key->empty() && is_trimmed(*key));
        FUZZ_CHECK(reads_back(read_history_key(reread(Json{{"key", *key}})), *key));
    }
}

void workspaces(const Json& body) {
    if (auto input = read_workspace_post(body); !refused(input)) {
        FUZZ_CHECK(!input->name || (!input->name->empty() && is_trimmed(*input->name)));
        Json out = {{"path", input->path}};
        put(out, "name", input->name);
        put(out, "port", input->port);
        FUZZ_CHECK(reads_back(read_workspace_post(reread(out)), *input));
    }
    // This reader gives a patch for whatever JSON value it gets and has no refusal, so the result
    // is compared directly instead of through `reads_back`.
    const WorkspacePatch patch = read_workspace_patch(body);
    Json out = Json::object();
    put(out, "name", patch.name);
    put(out, "port", patch.port);
    FUZZ_CHECK(read_workspace_patch(reread(out)) == patch);

    if (auto add = read_worktree_add(body); !refused(add)) {
        // git gets the branch as an argument of its own: it must not read as an option.
        FUZZ_CHECK(!add->branch.empty() && add->branch.front() != '-');
        FUZZ_CHECK(add->branch == support::text::trim(add->branch_as_sent));
        // The untrimmed branch is written, because the request keeps both forms. For " main " the
        // branch is "main"; writing only that would read back with a different `branch_as_sent`.
        Json written = {{"branch", add->branch_as_sent}, {"createBranch", add->create_branch}};
        put(written, "path", add->path);
        FUZZ_CHECK(reads_back(read_worktree_add(reread(written)), *add));
    }
    if (auto remove = read_worktree_remove(body); !refused(remove)) {
        const Json out = {{"path", remove->path}, {"force", remove->force}};
        FUZZ_CHECK(reads_back(read_worktree_remove(reread(out)), *remove));
    }
}

void exposures(const Json& body) {
    if (auto id = read_exposure_id(body); !refused(id)) {
        FUZZ_CHECK(id->size() <= max_exposure_id_bytes);
        // These characters leave out slashes, spaces and control bytes, as well as every byte
        // outside ASCII.
        for (char c : *id) {
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-');
        }
        FUZZ_CHECK(reads_back(read_exposure_id(reread(Json{{"id", *id}})), *id));
    }
    // The same body is read under all four combinations of the two flags. A refusal under one says
    // nothing about the others, so the loop goes on to the next.
    for (bool patch : {false, true}) {
        for (bool base_required : {false, true}) {
            auto change = read_exposure_change(body, patch, base_required);
            if (refused(change)) continue;
            FUZZ_CHECK(!base_required || change->base);
            // What is stored must pass the same check again, unchanged.
            if (change->base) FUZZ_CHECK(reads_back(validate_exposure_base(*change->base), *change->base));
            if (change->policy) FUZZ_CHECK(valid_exposure_policy(*change->policy));
            if (change->title) {
                // The limit is in characters, so a title of accented letters may take more bytes
                // than the limit says.
                FUZZ_CHECK(!change->title->empty() && chars(*change->title) <= max_exposure_title_chars);
                // An accepted title must pass `exposure_title` unchanged, so that reading it a
                // second time cannot shorten or alter it. The function takes a pointer to a Json
                // value, hence the copy.
                const Json title = *change->title;
                FUZZ_CHECK(exposure_title(&title, "") == *change->title);
            }
            Json out = Json::object();
            put(out, "base", change->base);
            put(out, "enabled", change->enabled);
            put(out, "policy", change->policy);
            put(out, "title", change->title);
            // Read back as a patch whichever flag produced the change, since `out` holds only the
            // fields that are set. `base_required` stays the same, so a base that was demanded
            // must survive the writing.
            FUZZ_CHECK(reads_back(read_exposure_change(reread(out), true, base_required), *change));
        }
    }
}

// There is no refusal here either: any JSON body becomes an event. Name and data are both written
// each time, so whatever the reader put in for a missing field must read back as itself.
void events(const Json& body) {
    const PostedEvent event = read_posted_event(body);
    FUZZ_CHECK(read_posted_event(reread(Json{{"event", event.name}, {"data", event.data}})) == event);
}

// A byte as a query writes it: unreserved bytes as they are, every other byte percent-encoded.
std::string query_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // The unsigned byte keeps the table index below in range; a negative char shifted right
        // would give a negative index.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(c);
        } else {
            // The high four bits give the first digit and the low four the second: byte E9 gives
            // 14 and 9, so "%E9". "&", "=", "+" and "%" inside a key or value are encoded too, so
            // they cannot be taken for query syntax.
            out += {'%', hex[b >> 4], hex[b & 15]};
        }
    }
    return out;
}

void query(std::string_view text) {
    const auto map = support::http::query_pairs(text);
    std::string written;
    for (const auto& [key, value] : map) {
        FUZZ_CHECK(support::text::is_valid_utf8(key) && support::text::is_valid_utf8(value));
        // Even an empty key with an empty value writes "=", so after the first pair `written` is
        // never empty and no separator is missed.
        if (!written.empty()) written += '&';
        written += query_encoded(key) + "=" + query_encoded(value);
    }
    FUZZ_CHECK(support::http::query_pairs(written) == map);

    const std::size_t lines = line_count(map, "limit", 200, 2000);
    FUZZ_CHECK(lines <= 2000);
    const auto found = map.find("limit");
    // Works out the expected count separately from `line_count`. It stays empty both when the key
    // is missing and when its text does not parse.
    std::optional<std::uint64_t> limit;
    if (found != map.end()) limit = parse_log_limit(found->second);
    if (limit) FUZZ_CHECK(parse_log_limit(std::to_string(*limit)) == limit);
    // The default is 200 and the cap 2000: "50" gives 50, "5000" gives 2000, and a missing or
    // unreadable limit gives 200.
    FUZZ_CHECK(lines == (limit ? std::min<std::uint64_t>(*limit, 2000) : 200));
}

void label(std::string_view text) {
    auto normalized = normalize_endpoint_label(text);
    if (refused(normalized)) return;
    // Both bounds are included. The length is in bytes, which equals characters here because the
    // loop below admits only ASCII.
    FUZZ_CHECK(normalized->size() >= 8 && normalized->size() <= 128);
    for (char c : *normalized) {
        // Upper-case letters are not in the set: a label that has them must come out folded or be
        // refused.
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
    }
    // Normalizing a normalized label must change nothing, so one peer cannot end up under two
    // labels by passing through twice.
    FUZZ_CHECK(reads_back(normalize_endpoint_label(*normalized), *normalized));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The query and label readers get the raw bytes before the JSON parse, so inputs that are not
    // JSON still exercise them.
    query(text);
    label(text);
    auto body = support::http::parse_json(text);
    if (!body) return 0;
    // The body may be any JSON value, such as a number or an array, not just an object. Each
    // reader gets the same unchanged body, so the order of these calls does not matter.
    services(*body);
    settings(*body);
    menu_and_history(*body);
    workspaces(*body);
    exposures(*body);
    events(*body);
    return 0;
}
