// What a click on a tray menu entry does: one value per clickable entry, copied out of the action map
// when clicked. Actions live only in memory; the tray compares them through its menu signature.
#pragma once

#include <string>
#include <variant>

namespace tolvane::app_state {

namespace tray_action {

struct SignIn {
    bool operator==(const SignIn&) const = default;
};
struct SignOut {
    bool operator==(const SignOut&) const = default;
};
struct ShowAbout {
    bool operator==(const ShowAbout&) const = default;
};
struct ShowWelcome {
    bool operator==(const ShowWelcome&) const = default;
};
struct AddWorkspace {
    bool operator==(const AddWorkspace&) const = default;
};
struct DeleteWorkspace {
    std::string workspace_id;
    bool operator==(const DeleteWorkspace&) const = default;
};
struct StartService {
    std::string workspace_id;
    std::string worktree;  // the worktree's path
    bool operator==(const StartService&) const = default;
};
struct StopService {
    std::string service_id;
    bool operator==(const StopService&) const = default;
};
struct RestartService {
    std::string service_id;
    bool operator==(const RestartService&) const = default;
};
struct ShowServiceLog {
    std::string service_id;
    bool operator==(const ShowServiceLog&) const = default;
};
// A custom menu entry's URL.
struct OpenUrl {
    std::string url;
    bool operator==(const OpenUrl&) const = default;
};
struct VisitWorkspace {
    std::string workspace_id;
    std::string worktree;
    std::string url;  // the running service's URL
    bool operator==(const VisitWorkspace&) const = default;
};
// A history entry's key.
struct OpenHistory {
    std::string key;
    bool operator==(const OpenHistory&) const = default;
};
struct ClearHistory {
    bool operator==(const ClearHistory&) const = default;
};
// Auto-start of a worktree's service; `enabled` is the flag as shown when the menu was built.
struct SetAutoStart {
    std::string workspace_id;
    std::string worktree;
    bool enabled = false;
    bool operator==(const SetAutoStart&) const = default;
};
// Launch at login.
struct ToggleAutostart {
    bool operator==(const ToggleAutostart&) const = default;
};
struct CopyEndpointId {
    bool operator==(const CopyEndpointId&) const = default;
};
// The worktree's path.
struct CopyDeepLink {
    std::string worktree;
    bool operator==(const CopyDeepLink&) const = default;
};
struct RestartDaemon {
    bool operator==(const RestartDaemon&) const = default;
};
// The workspace's root folder.
struct OpenWorkspace {
    std::string root;
    bool operator==(const OpenWorkspace&) const = default;
};
struct Quit {
    bool operator==(const Quit&) const = default;
};

}  // namespace tray_action

// The 21 actions, in this order.
using TrayAction =
    std::variant<tray_action::SignIn, tray_action::SignOut, tray_action::ShowAbout, tray_action::ShowWelcome,
                 tray_action::AddWorkspace, tray_action::DeleteWorkspace, tray_action::StartService,
                 tray_action::StopService, tray_action::RestartService, tray_action::ShowServiceLog,
                 tray_action::OpenUrl, tray_action::VisitWorkspace, tray_action::OpenHistory,
                 tray_action::ClearHistory, tray_action::SetAutoStart, tray_action::ToggleAutostart,
                 tray_action::CopyEndpointId, tray_action::CopyDeepLink, tray_action::RestartDaemon,
                 tray_action::OpenWorkspace, tray_action::Quit>;

}  // namespace tolvane::app_state
