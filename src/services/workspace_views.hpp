// Each stored workspace with its git worktrees and, on each worktree, the service placed there with its
// live state: the picture the workspace routes and the status answer show. Built afresh on every call.
#pragma once

#include "src/db/records.hpp"
#include "src/services/runtime.hpp"
#include "src/workspace_setup/worktrees.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

namespace tolvane::services {

// The view of one workspace ({"id", "name", "port", "root", "worktrees"}) from its worktrees and the
// whole service list: each worktree shows the first service of this workspace stored for that path
// (equal text or equal as paths), or null. Takes only the table and database locks of `service_state`.
nlohmann::json workspace_view(ServiceRuntimeTable& table, SharedDatabase& database,
                              const std::filesystem::path& logs_dir, const db::Workspace& workspace,
                              const std::vector<workspace_setup::Worktree>& worktrees,
                              const std::vector<db::ServiceRecord>& services);

// Every stored workspace, oldest first. Reads both tables under one short database lock, then runs git
// per workspace with no lock held; a root that cannot be listed shows as its only, main worktree.
// Unreadable tables give empty lists. The caller must hold no lock.
std::vector<nlohmann::json> workspace_views(ServiceRuntimeTable& table, SharedDatabase& database,
                                            const std::filesystem::path& logs_dir);

}  // namespace tolvane::services
