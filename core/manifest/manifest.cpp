/*
 * Builds this device's workspace manifest and reads the manifests of peers, whose shape may vary.
 * When reading, workspace_list finds the part of the document that holds the workspaces, and a
 * Collector normalizes each hash and keeps its first appearance. Only text that fails to parse is
 * an error; entries of an unexpected kind are passed over, so the result may be an empty list. The
 * functions keep no state between calls.
 */
#include "core/manifest/manifest.hpp"

#include "support/text/text.hpp"

#include <algorithm>
#include <initializer_list>

namespace tolvane::manifest {

using support::json::Value;

namespace {

// The first `count` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    // Steps by whole characters, so a multi-byte one is never split: with "né1x" and a count of 2,
    // pos goes to 1 and then 3, giving "né".
    for (std::size_t n = 0; n < count && pos < text.size(); ++n)
        pos += support::text::decode_at(text, pos).length;
    return text.substr(0, pos);
}

// The trimmed text of the first key whose value is a string that is not blank.
std::optional<std::string> first_text(const Value& object, std::initializer_list<std::string_view> keys) {
    // The order of `keys` decides, not the order in the document. With "title" blank and "name"
    // set to "B", title_of gives "B".
    for (std::string_view key : keys) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) continue;
        std::string_view text = support::text::trim(it->get_ref<const std::string&>());
        if (!text.empty()) return std::string(text);
    }
    return std::nullopt;
}

std::optional<std::string> title_of(const Value& object) {
    return first_text(object, {"title", "name", "label"});
}

struct Collector {
    std::vector<ManifestWorkspace> out;

    void add(std::string_view hash, std::optional<std::string> title) {
        std::string key(support::text::trim(hash));
        support::text::make_ascii_lower(key);
        if (key.empty()) return;
        // The first entry for a hash wins, and a later one does not even fill in a missing title.
        // " AB12 " and "ab12" are the same key.
        for (const auto& seen : out) {
            if (seen.workhash == key) return;
        }
        out.push_back({std::move(key), std::move(title)});
    }
};

const Value* workspace_list(const Value& document) {
    if (document.is_array()) return &document;
    if (!document.is_object()) return nullptr;
    for (std::string_view key : {"workspaces", "workdirs", "routes", "items"}) {
        auto it = document.find(key);
        // The first key present is taken whatever its value. A null under "workspaces" therefore
        // hides a filled "items". The pointer refers into `document`, which must outlive it.
        if (it != document.end()) return &*it;
    }
    return nullptr;
}

}  // namespace

Value manifest_value(std::span<const tolvane::control::ExternalRoute> routes, std::string_view endpoint_id) {
    std::vector<std::string> prefixes;
    prefixes.reserve(routes.size());
    for (const auto& route : routes) prefixes.emplace_back(first_chars(route.workdir, kWorkspacePrefixChars));
    // std::string compares as unsigned bytes.
    std::sort(prefixes.begin(), prefixes.end());
    // unique removes only neighbours that are equal, so it relies on the sort above. Workspaces
    // that share a prefix appear as one entry.
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    Value manifest = Value::object();
    manifest["endpointId"] = endpoint_id;
    manifest["version"] = kDaemonVersion;
    manifest["workspaces"] = std::move(prefixes);
    return manifest;
}

support::Expected<std::vector<ManifestWorkspace>, support::Error> parse_workspaces(std::string_view body) {
    // The reader's limit counts the level that fails, hence one more than the levels accepted.
    support::json::ReadOptions options;
    options.recursion_limit = static_cast<std::uint32_t>(kManifestDepthLimit + 1);
    auto document = support::json::parse(body, options);
    if (!document)
        return support::unexpected(
            support::Error(document.error().to_string()).context("parse peer manifest"));

    Collector collector;
    const Value* list = workspace_list(*document);
    if (list && list->is_array()) {
        for (const Value& element : *list) {
            if (element.is_string()) {
                collector.add(element.get_ref<const std::string&>(), std::nullopt);
            } else if (element.is_object()) {
                auto hash = first_text(
                    element, {"workhash", "workHash", "workdir", "workdirHash", "hash", "prefix", "id"});
                // An object without a usable hash is skipped, because a title alone identifies
                // nothing.
                if (hash) collector.add(*hash, title_of(element));
            }
        }
    } else if (list && list->is_object()) {
        // Members come in ascending byte order of their keys.
        for (const auto& [key, value] : list->items()) {
            // Here the key is the hash and the value only supplies a title: "Docs" is the title
            // itself, and {"name":"Api"} gives "Api". Another kind of value, such as a number,
            // still adds the workspace, without a title.
            std::optional<std::string> title;
            if (value.is_string()) {
                std::string_view text = support::text::trim(value.get_ref<const std::string&>());
                if (!text.empty()) title = std::string(text);
            } else if (value.is_object()) {
                title = title_of(value);
            }
            collector.add(key, std::move(title));
        }
    }
    return std::move(collector.out);
}

Value workspace_to_json(const ManifestWorkspace& workspace) {
    Value out = Value::object();
    // The field is left out when there is no title, rather than written as null.
    if (workspace.title) out["title"] = *workspace.title;
    out["workhash"] = workspace.workhash;
    return out;
}

}  // namespace tolvane::manifest
