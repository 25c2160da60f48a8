/*
 * Turns folder paths and daemon data into the texts and URLs the tray uses. Display names combine
 * a readable last path component with a piece of the workspace hash. The endpoint and gateway
 * readers each ask for the daemon's ready data anew, so two calls in a row can see different
 * daemon states. The URL builder is pure text work and needs no daemon.
 */
#include "src/tray/labels.hpp"

#include "src/app_state/app_state.hpp"
#include "src/util/util.hpp"
#include "support/text/text.hpp"

#include <vector>

namespace tolvane::tray {
namespace {

// The last component as path components count it: empty parts and inner "." parts do not count.
std::optional<std::string_view> last_component(std::string_view path) {
    // Stays empty for an empty path, and becomes an empty text for one made only of the root.
    std::optional<std::string_view> last;
    bool first = true;
    std::size_t at = 0;
    if (path.starts_with('/')) {
        last = std::string_view();  // the root alone is no name
        first = false;
    }
    // With `<=`, the position may equal the size; that last round sees an empty part and changes
    // nothing, so "a/b/" still gives "b".
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        // A "." counts only as the first part of a relative path: "." gives ".", while "/a/."
        // gives "a".
        if (!part.empty() && (part != "." || first)) last = part;
        if (!part.empty()) first = false;
        at = end + 1;
    }
    return last;
}

}  // namespace

std::string display_label(std::string_view folder) {
    auto last = last_component(folder);
    std::string name;
    // Paths such as "/", "." or "/a/.." have no usable last name, so the whole text is shown
    // instead.
    if (last && !last->empty() && *last != "." && *last != "..") {
        name = support::text::decode_utf8_lossy(*last);
    } else {
        name = support::text::decode_utf8_lossy(folder);
    }
    // The hash is taken from the original bytes, not from the repaired name. It tells apart
    // folders with the same last component, such as "/x/api" and "/y/api".
    return name + " · " + util::workdir_hash(folder).substr(0, 8);
}

std::string current_endpoint_id(desktop_kit::Kit& kit) {
    auto ready = app_state::daemon_ready(app_state::app_state(kit));
    return ready ? ready->endpoint_id : std::string();
}

support::Expected<std::string, std::string> local_endpoint_id(desktop_kit::Kit& kit) {
    auto ready = app_state::daemon_ready(app_state::app_state(kit));
    if (!ready) return support::unexpected(std::string("daemon is not ready"));
    return ready->endpoint_id;
}

support::Expected<std::string, std::string> gateway_base_url(desktop_kit::Kit& kit) {
    auto ready = app_state::daemon_ready(app_state::app_state(kit));
    if (!ready) return support::unexpected(std::string("local gateway is not ready"));
    return "http://127.0.0.1:" + std::to_string(ready->gateway_port);
}

std::string gateway_workspace_url(std::string_view base, std::string_view endpoint, std::string_view workhash,
                                  std::string_view path, std::optional<std::string_view> query,
                                  std::optional<std::string_view> fragment) {
    while (base.ends_with('/')) base.remove_suffix(1);
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::string url;
    // The 8 spare bytes cover the three slashes and the "?" and "#" marks.
    url.reserve(base.size() + endpoint.size() + workhash.size() + path.size() + 8 +
                (query ? query->size() : 0) + (fragment ? fragment->size() : 0));
    url.append(base).push_back('/');
    // Only A to Z are changed, independent of the locale. For example base "b/", endpoint "AB",
    // workhash "h1", path "/x/" and an empty query give "b/ab/h1/x?".
    for (char c : endpoint) url.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    url.append("/").append(workhash).append("/").append(path);
    if (query) url.append("?").append(*query);
    if (fragment) url.append("#").append(*fragment);
    return url;
}

}  // namespace tolvane::tray
