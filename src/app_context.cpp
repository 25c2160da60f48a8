/*
 * Assembles the application description from compiled-in constants, the page assets given by the
 * caller and a window icon drawn in code. The version text passes through a strict semantic
 * version parser, whose failure is the one error the build can return. The parser cuts the
 * optional parts off the end before it reads the three numbers, and to_string puts the parts back
 * in order.
 */
#include "src/app_context.hpp"

#include <charconv>

namespace tolvane::desktop {
namespace {

// The shape in make_default_window_icon is given in pixels for this size and does not scale with
// it.
constexpr int icon_side = 32;

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for empty text as well, so callers check for emptiness themselves.
bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numeric_no_leading_zero`.
bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        // For "rc.1" the parts are "rc" and "1". For "rc." the second round starts at the end of
        // the text, which substr allows, and the empty part is refused.
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            if (!is_identifier_char(c)) return false;
        }
        // "0" passes, "01" is refused, and "0a" passes because it is not a number.
        if (numeric_no_leading_zero && part.size() > 1 && part[0] == '0' && all_digits(part)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Takes "0" and "10", refuses "", "010" and signs. A value too large for 64 bits makes from_chars
// report an error instead of wrapping.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || !all_digits(text)) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// A white "T" on the product colour; every pixel opaque.
desktop_kit::RgbaImage make_default_window_icon() {
    desktop_kit::RgbaImage icon{icon_side, icon_side, {}};
    // Four bytes for each pixel in the order red, green, blue, alpha: 4096 bytes in all, row by
    // row from the top.
    icon.pixels.reserve(icon_side * icon_side * 4);
    for (int y = 0; y < icon_side; ++y) {
        for (int x = 0; x < icon_side; ++x) {
            // The bar is 18 pixels wide and 5 high; the stem is 5 wide and 14 high and starts in
            // the row right below it.
            bool bar = y >= 7 && y < 12 && x >= 7 && x < 25;
            bool stem = y >= 12 && y < 26 && x >= 14 && x < 19;
            bool white = bar || stem;
            icon.pixels.push_back(white ? 255 : 0x1f);
            icon.pixels.push_back(white ? 255 : 0x6f);
            icon.pixels.push_back(white ? 255 : 0x8b);
            icon.pixels.push_back(255);
        }
    }
    return icon;
}

}  // namespace

support::Expected<SemVer, std::string> parse_semver(std::string_view text) {
    // Quotes the whole input, not the shortened rest, so the message shows what the caller passed.
    auto invalid = [&](std::string_view why) {
        return support::unexpected("invalid version \"" + std::string(text) + "\": " + std::string(why));
    };
    SemVer version;
    std::string_view rest = text;
    // The build metadata goes first because it may contain "-": "1.0.0+a-b" has build "a-b" and no
    // pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        if (!valid_identifiers(build, false)) return invalid("bad build metadata");
        version.build = build;
        rest = rest.substr(0, plus);
    }
    // Cuts at the first "-"; later ones belong to the pre-release, so "1.0.0-a-b" gives "a-b".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        std::string_view pre = rest.substr(dash + 1);
        if (!valid_identifiers(pre, true)) return invalid("bad pre-release");
        version.pre_release = pre;
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return invalid("expected major.minor.patch");
        if (!parse_number(rest.substr(0, dot), *parts[i])) return invalid("bad version number");
        rest = last ? std::string_view{} : rest.substr(dot + 1);
    }
    return version;
}

// Text accepted by parse_semver comes back unchanged, for example "1.2.3-rc.1+7".
std::string to_string(const SemVer& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.patch);
    if (!version.pre_release.empty()) text += "-" + version.pre_release;
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

support::Expected<AppContext, std::string> build_app_context(desktop_kit::AssetTable assets) {
    AppConfiguration config;
    config.product_name = product_name;
    config.version = app_version;
    config.identifier = "dev.tolvane.desktop";
    config.frontend_folder = "../ui";
    config.inject_page_bridge = true;
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.minimum_macos_version = "15.0";
    // The nested objects end up as deep-link → desktop → schemes, with the schemes as an array
    // even though there is just one.
    nlohmann::json desktop = nlohmann::json::object();
    desktop["schemes"] = nlohmann::json::array({std::string(deep_link_scheme)});
    nlohmann::json deep_link = nlohmann::json::object();
    deep_link["desktop"] = std::move(desktop);
    config.plugin_settings = nlohmann::json::object();
    config.plugin_settings["deep-link"] = std::move(deep_link);

    // The configuration keeps the version as text, while the package details hold the parsed form.
    auto version = parse_semver(app_version);
    if (!version) return support::unexpected(std::move(version).error());

    // The values are matched to the fields by position; several are strings, so a swapped pair
    // would still compile.
    PackageDetails package{
        std::string(product_name),
        std::move(version).value(),
        "",
        "The desktop host of tolvane.dev: a status-bar tray, an embedded daemon, workspace and worktree "
        "services and a local management API.",
        "tolvane-desktop",
    };

    return AppContext{
        std::move(config),
        std::move(assets),
        make_default_window_icon(),
        std::move(package),
        PageAccessPolicy{},
        {std::string(desktop_kit::page_bridge_script())},
    };
}

}  // namespace tolvane::desktop
