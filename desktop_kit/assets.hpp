// The embedded page assets: a read-only table from key ("/index.html") to bytes and content type,
// and the lookup that turns a request path into an asset.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_map>

namespace desktop_kit {

// One file as the build embeds it: the key is the path under the assets folder with one leading "/".
struct EmbeddedFile {
    std::string_view key;
    std::string_view bytes;
};

struct Asset {
    std::string_view key;
    std::string_view bytes;
    std::string_view content_type;
};

// Refers to the files' keys and bytes without copying them: embedded files are static data, and any
// other files handed in must outlive the table.
class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::span<const EmbeddedFile> files);

    // The asset under exactly this key, or null.
    const Asset* find(std::string_view key) const;

    // The asset served for a request path. Query and fragment play no part. An empty path means
    // "index.html"; otherwise one leading "/" is dropped. Then, in this order: "/" + path,
    // "/" + path + ".html", the path's folder index ("/" + path + "/index.html"; "/index.html" for the
    // root), and finally "/index.html". Null only when none of them exists.
    const Asset* resolve(std::string_view request_path) const;

    std::size_t size() const { return assets_.size(); }
    bool empty() const { return assets_.empty(); }

private:
    std::unordered_map<std::string_view, Asset> assets_;
};

// The content type served for a path, chosen by its file extension (letter case ignored);
// "application/octet-stream" for an unknown extension.
std::string_view content_type_for(std::string_view path);

}  // namespace desktop_kit
