// A peer's workspace manifest. Every workspace read has a trimmed lower-case hash and, when present, a
// trimmed non-empty title; the list written back in our own form reads back to the same list.
#include "core/manifest/manifest.hpp"
#include "fuzz/check.hpp"
#include "support/text/text.hpp"

#include <cstdint>
#include <set>
#include <string>

using namespace tolvane::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto workspaces = parse_workspaces(body);
    if (!workspaces) return 0;
    std::set<std::string> hashes;
    support::json::Value list = support::json::Value::array();
    for (const auto& w : *workspaces) {
        FUZZ_CHECK(!w.workhash.empty() && support::text::trim(w.workhash) == w.workhash);
        for (char c : w.workhash) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        FUZZ_CHECK(hashes.insert(w.workhash).second);
        if (w.title) FUZZ_CHECK(!w.title->empty() && support::text::trim(*w.title) == *w.title);
        list.push_back(workspace_to_json(w));
    }
    support::json::Value document = support::json::Value::object();
    document["workspaces"] = std::move(list);
    auto again = parse_workspaces(support::json::to_compact_string(document));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *workspaces);
    return 0;
}
