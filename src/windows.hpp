// The application's windows: the settings of each kind, and the test whether a page address belongs
// to the application's own origin.
#pragma once

#include <string_view>

#include "desktop_kit/kit.hpp"

namespace tolvane::desktop {

// The application origin: the kit's custom scheme with exactly the host "localhost"; port, path,
// query and fragment play no part. Any thread.
bool is_app_origin(std::string_view url);

struct AppWindow {
    // The label; for the kinds with one window per service or link, the label's prefix.
    std::string_view label;
    std::string_view page;
    // For the service log window, the title's prefix; the worktree's display label follows it.
    std::string_view title;
    desktop_kit::Size inner_size;
    desktop_kit::Size min_inner_size;
};

inline constexpr AppWindow welcome_window{"welcome", "index.html", "Welcome to Tolvane", {940, 740}, {640, 620}};
inline constexpr AppWindow workspace_setup_window{
    "workspace-setup", "setup.html", "Tolvane · Add a workspace", {760, 780}, {640, 620}};
inline constexpr AppWindow login_window{"login", "login.html", "Sign in · Tolvane", {680, 720}, {640, 620}};
inline constexpr AppWindow about_window{"about", "about.html", "About Tolvane", {680, 640}, {640, 620}};
inline constexpr AppWindow service_log_window{
    "service-log-", "log.html", "Tolvane · Startup log · ", {920, 640}, {480, 320}};
inline constexpr AppWindow deeplink_confirm_window{
    "deeplink-confirm-", "deeplink.html", "Tolvane · Open shared workspace", {720, 780}, {520, 620}};

}  // namespace tolvane::desktop
