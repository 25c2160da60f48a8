/*
 * Serves embedded page files from a hash table keyed by path. The constructor gives each file its
 * content type once, from the extension in its key, so a lookup only has to find the entry.
 * `resolve` turns a request path into candidate keys and tries them with `find` until one is
 * there.
 */
#include "desktop_kit/assets.hpp"

#include <array>
#include <string>
#include <utility>

namespace desktop_kit {
namespace {

// Lowers `a` only, so `b` must already be in lower case, as the extensions in the table below are.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> content_types{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
}};

}  // namespace

AssetTable::AssetTable(std::span<const EmbeddedFile> files) {
    assets_.reserve(files.size());
    for (const auto& file : files) {
        // When two files share a key, the later one is served.
        assets_.insert_or_assign(file.key, Asset{file.key, file.bytes, content_type_for(file.key)});
    }
}

const Asset* AssetTable::find(std::string_view key) const {
    auto it = assets_.find(key);
    return it == assets_.end() ? nullptr : &it->second;
}

// For "/docs?x=1" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html",
// in that order.
const Asset* AssetTable::resolve(std::string_view request_path) const {
    if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos) {
        request_path = request_path.substr(0, cut);
    }
    std::string_view path = request_path;
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.remove_prefix(1);
    }

    std::string key;
    // One buffer serves the three candidates. The 12 extra characters are the leading "/" and the
    // 11 of "/index.html", so the longest candidate fits without growing it.
    key.reserve(path.size() + 12);
    key.append("/").append(path);
    if (const Asset* asset = find(key)) return asset;

    key.append(".html");
    if (const Asset* asset = find(key)) return asset;

    // A folder's index page; joining with the root (or a path ending in "/") adds no second "/".
    key.resize(path.size() + 1);
    if (!path.empty() && path.back() != '/') key.append("/");
    key.append("index.html");
    if (const Asset* asset = find(key)) return asset;

    return find("/index.html");
}

std::string_view content_type_for(std::string_view path) {
    auto slash = path.rfind('/');
    // The extension is looked for in the last segment only: "v1.2/readme" has none, whereas
    // "app.min.js" gives "js". A name that ends in a dot has an empty extension, which matches no
    // entry.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string_view extension = name.substr(dot + 1);
    for (const auto& [ext, type] : content_types) {
        if (iequals(extension, ext)) return type;
    }
    return "application/octet-stream";
}

}  // namespace desktop_kit
