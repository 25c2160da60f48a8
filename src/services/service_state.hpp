// How one workspace service shows to local tools: the stored record joined with its live runtime entry,
// the workspace's name, the workspace hash and the log file path; the list of all services in that form;
// and the last lines of a service's log file.
//
// Nothing here fails outward: unreadable records or files show as empty values.
#pragma once

#include "src/db/records.hpp"
#include "src/services/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::services {

// A log tail looks at no more than this many bytes at the end of the file.
inline constexpr std::size_t log_tail_window = 256 * 1024;

// The port of a stored `lastUrl`: the text after its last ":" without trailing "/", read as an unsigned
// 16-bit decimal number with an optional leading "+"; `fallback` when that reading fails.
std::uint16_t port_from_last_url(std::string_view last_url, std::uint16_t fallback);

// The service state object: autoRestart, command ("npm run daemon"), enabled, id, logPath, pid, port,
// status, updatedAt, url, workdirHash, workspaceId, workspaceName, worktree. Takes the table lock, then
// the database lock, one after the other: the caller must hold neither.
nlohmann::json service_state(ServiceRuntimeTable& table, SharedDatabase& database,
                             const std::filesystem::path& logs_dir, const db::ServiceRecord& record);

// The state of every stored service, in the service list's order; empty when the table cannot be read.
std::vector<nlohmann::json> service_views(ServiceRuntimeTable& table, SharedDatabase& database,
                                          const std::filesystem::path& logs_dir);

// The last `count` lines (at least 1) of the service's log file in `logs_dir`, joined with "\n". "" for an
// id holding "/", a missing or unreadable file, or a tail that is not UTF-8. Only the last
// `log_tail_window` bytes are read; when that window starts inside a character, the character's
// remaining bytes are skipped rather than making the whole tail unreadable.
std::string tail_log(const std::filesystem::path& logs_dir, std::string_view id, std::size_t count);

// The same lines taken from a text already read.
std::string last_lines(std::string_view text, std::size_t count);

}  // namespace tolvane::services
