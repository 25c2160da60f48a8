/*
 * Joins three sources into JSON for display: the stored workspaces, the worktrees git reports for
 * each root, and the stored services with their live state. The list function reads both tables
 * once and hands the full service list to the single-workspace function, which picks out the
 * matching services. The live state is fetched per placed service while the view is built, so it
 * can be newer than the records read at the start.
 */
#include "src/services/workspace_views.hpp"

#include "src/db/db.hpp"
#include "src/services/service_state.hpp"

#include <utility>

namespace tolvane::services {

namespace fs = std::filesystem;

nlohmann::json workspace_view(ServiceRuntimeTable& table, SharedDatabase& database, const fs::path& logs_dir,
                              const db::Workspace& workspace,
                              const std::vector<workspace_setup::Worktree>& worktrees,
                              const std::vector<db::ServiceRecord>& services) {
    // Created as an array explicitly, because a default JSON value would show as null instead of
    // [] when there are no worktrees.
    nlohmann::json trees = nlohmann::json::array();
    for (const auto& tree : worktrees) {
        const db::ServiceRecord* placed = nullptr;
        for (const auto& record : services) {
            // The path alone is not enough: the record must also belong to this workspace. The
            // first match in list order wins.
            if (record.workspace_id == workspace.id && db::paths_equal(record.worktree, tree.path)) {
                placed = &record;
                break;
            }
        }
        nlohmann::json view = nlohmann::json::object();
        view["branch"] = tree.branch ? nlohmann::json(*tree.branch) : nlohmann::json(nullptr);
        view["detached"] = tree.detached;
        view["head"] = tree.head ? nlohmann::json(*tree.head) : nlohmann::json(nullptr);
        view["main"] = tree.main;
        view["missing"] = tree.missing;
        view["path"] = tree.path;
        // This call takes the table and database locks itself, so the loop must run with neither
        // held.
        view["service"] = placed ? service_state(table, database, logs_dir, *placed) : nlohmann::json(nullptr);
        trees.push_back(std::move(view));
    }
    nlohmann::json view = nlohmann::json::object();
    view["id"] = workspace.id;
    view["name"] = workspace.name;
    view["port"] = workspace.port;
    view["root"] = workspace.root;
    view["worktrees"] = std::move(trees);
    return view;
}

std::vector<nlohmann::json> workspace_views(ServiceRuntimeTable& table, SharedDatabase& database,
                                            const fs::path& logs_dir) {
    std::vector<db::Workspace> workspaces;
    std::vector<db::ServiceRecord> services;
    // A list that fails to load leaves its vector empty: without services each worktree shows
    // null, without workspaces the result is empty.
    database.with([&](db::Database& d) {
        if (auto list = db::list_workspaces(d)) workspaces = std::move(*list);
        if (auto list = db::list_services(d)) services = std::move(*list);
    });
    std::vector<nlohmann::json> views;
    views.reserve(workspaces.size());
    for (const auto& workspace : workspaces) {
        // Git runs here, after the database lock has been released, so a slow repository does not
        // hold up other database users.
        auto listed = workspace_setup::list_worktrees(workspace.root);
        std::vector<workspace_setup::Worktree> worktrees;
        if (listed) {
            worktrees = std::move(*listed);
        } else {
            // The same single entry a folder outside git lists as; "missing" is not computed for it.
            workspace_setup::Worktree root;
            root.path = workspace.root;
            root.main = true;
            worktrees.push_back(std::move(root));
        }
        views.push_back(workspace_view(table, database, logs_dir, workspace, worktrees, services));
    }
    return views;
}

}  // namespace tolvane::services
