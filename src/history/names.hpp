// History names: a remote history entry's first label (endpoint and hash prefixes) is replaced by the
// "title" that the peer's workspace publishes in its "manifest.json", fetched through the loopback
// gateway on a thread of its own. Failures end in the host log under "history" and leave the label.
#pragma once

#include "src/history/history.hpp"

#include <string_view>

namespace tolvane::history {

// The thread's name; the system keeps only its first 15 bytes.
inline constexpr std::string_view name_lookup_thread = "tolvane-history-name";
inline constexpr int name_lookup_attempts = 3;
// A manifest larger than this does not count as one.
inline constexpr std::size_t manifest_limit = 1024 * 1024;

// Starts the lookup of the entry's name on a new detached thread, with both texts lower-cased.
void spawn_name_lookup(const AppHandle& app, std::string_view endpoint, std::string_view hash);

// The body of that thread (endpoint and hash in lower case): up to 3 manifest requests 700 ms apart,
// then the label written into the entry's row when it changed. Blocks.
void resolve_history_label(HistoryHost& app, std::string_view endpoint, std::string_view hash);

// Start-up: one lookup for every listed remote entry that still has its first label.
void resolve_pending_history_names(const AppHandle& app);

}  // namespace tolvane::history
