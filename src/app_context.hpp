// The application context: the compiled-in description of the application (configuration, package
// details, embedded pages, page scripts, page access policy), built once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_kit/assets.hpp"
#include "desktop_kit/kit.hpp"
#include "src/page_access.hpp"
#include "support/expected.hpp"

namespace tolvane::desktop {

inline constexpr std::string_view product_name = "Tolvane";
inline constexpr std::string_view app_version = "0.1.44";
inline constexpr std::string_view web_domain = "tolvane.dev";
// The URL scheme of deep links (distinct from the kit's scheme that serves the pages).
inline constexpr std::string_view deep_link_scheme = "tolvane";

// A semantic version (major.minor.patch, optional pre-release and build metadata).
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // empty: none
    std::string build;        // empty: none

    friend bool operator==(const SemVer&, const SemVer&) = default;
};

support::Expected<SemVer, std::string> parse_semver(std::string_view text);
std::string to_string(const SemVer& version);

// Fixed when the program is built. Pages always come from the embedded assets; no window or tray is
// declared (the program makes them); pages get no content security policy header, no prototype
// freezing and no access to local files.
struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;       // the bundle identifier, also the keychain service name
    std::string frontend_folder;  // where the embedded pages came from, relative to the configuration
    bool inject_page_bridge = true;
    std::vector<std::string> bundle_icons;
    std::string minimum_macos_version;
    nlohmann::json plugin_settings;  // plugin name → its settings
};

struct PackageDetails {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfiguration config;
    desktop_kit::AssetTable assets;
    desktop_kit::RgbaImage default_window_icon;  // 32 × 32, fully opaque
    PackageDetails package_details;
    PageAccessPolicy access_policy;
    std::vector<std::string> page_scripts;  // injected into every page, in order
};

// Builds the context around the embedded pages. Fails only when the version text does not parse.
support::Expected<AppContext, std::string> build_app_context(desktop_kit::AssetTable assets);

}  // namespace tolvane::desktop
