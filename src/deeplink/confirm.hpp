// Shared-workspace links: a link of the application's scheme names a workspace by an endpoint id and a
// workspace-hash prefix. After the user confirms it in a window, it opens the matching local worktree's
// service, or a peer's workspace through the daemon's loopback gateway, and records the visit.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/history/history.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::deeplink {

inline constexpr std::string_view log_category = "deeplink";
inline constexpr std::string_view label_prefix = "deeplink-confirm-request";
inline constexpr std::string_view cancelled = "cancelled by user";

// A parsed open link; every field as written in the link.
struct OpenLink {
    std::string endpoint_id;  // never empty
    std::string workhash;     // never empty
    std::string path;         // may be empty, may begin or end with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool operator==(const OpenLink&) const = default;
};

// The application handle of a link: the desktop kit (windows, shared state) and the application's
// services as the history uses them (database, services, opener, host log). Copies share both; the kit
// lives as long as the program.
struct LinkApp {
    desktop_kit::Kit* kit = nullptr;
    history::AppHandle host;
};

struct WorktreeCandidate {
    std::string workspace_id;
    std::string worktree;
    std::string hash;

    bool operator==(const WorktreeCandidate&) const = default;
};

// The six texts the confirmation page shows.
nlohmann::json confirmation_details(const OpenLink& link);
// "deeplink-confirm-request" and 32 lower-case hex digits of a fresh random UUID.
std::string new_confirmation_label();

// The local worktrees whose hash begins with `prefix` (lower case): those of the service records, or,
// only when none of those matches, those of the workspaces' roots and git worktrees; the first of each
// workspace and worktree pair.
std::vector<WorktreeCandidate> find_candidates(history::HistoryHost& host, std::string_view prefix);
// The candidate with exactly the prefix as hash, else the only one; the errors name no match or list
// the ambiguous ones.
support::Expected<WorktreeCandidate, std::string> choose_candidate(std::vector<WorktreeCandidate> candidates,
                                                                   std::string_view prefix);
// "http://127.0.0.1:{port}", then "/" and the path without leading slashes (when not empty), "?" query
// and "#" fragment when present.
std::string local_workspace_url(std::uint16_t port, const OpenLink& link);

// Shows the confirmation window, waits without a time limit for the user, and on "open" opens the
// workspace. The opened URL or "cancelled by user", or the error text. Blocks: never on the main thread.
support::Expected<std::string, std::string> confirm_shared_workspace(const LinkApp& app, const OpenLink& link);

}  // namespace tolvane::deeplink
