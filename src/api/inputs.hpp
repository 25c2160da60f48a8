// What the built-in API's routes read from a request: the members of their JSON bodies, the query
// values and the path parameters that need more than a copy. Every reader takes the already parsed
// input and gives the route's typed request, or the text of the route's 400 refusal; the first fault
// in the route's own order decides it. The readers need nothing of the desktop, so that they can be
// checked alone.
#pragma once

#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::api {

using Json = nlohmann::json;

// A typed request, or the text of its 400 refusal.
template <class T>
using Input = support::Expected<T, std::string>;

// ---------------------------------------------------------------------------------------------------------
// Members and values

// Unicode White_Space trimmed at both ends.
std::string trimmed(std::string_view text);

// The member `key` of `body` when `body` is an object that has it, else null.
const Json* member(const Json& body, std::string_view key);
// The member as a text, when it is one.
const std::string* text_member(const Json& body, std::string_view key);
// The member as a boolean, when it is one.
std::optional<bool> bool_member(const Json& body, std::string_view key);

// A port value: a JSON integer of 0 or more, a value above 65535 taken as 65535; else none.
std::optional<std::uint16_t> port_value(const Json* value);

// A count given in a query: an optional "+" and then only digits within 64 bits, else none.
std::optional<std::uint64_t> parse_log_limit(std::string_view text);

// The number of lines a logs request asks for with the query value `key`: `fallback` when it is
// absent or unreadable, at most `most`.
std::size_t line_count(const std::map<std::string, std::string>& query, std::string_view key, std::size_t fallback,
                       std::size_t most);

// The refusal of a body that tries to change the fixed service command.
inline constexpr std::string_view fixed_command_refusal = "Workspace command is fixed to npm run daemon";

// ---------------------------------------------------------------------------------------------------------
// Services

// POST .../services/start.
struct ServiceStart {
    std::string workspace_id;
    std::optional<std::string> worktree;
    std::optional<std::string> command;
    std::optional<std::uint16_t> port;
    bool wait = true;
    friend bool operator==(const ServiceStart&, const ServiceStart&) = default;
};
// "missing workspaceId".
Input<ServiceStart> read_service_start(const Json& body);

// POST .../services/stop and .../restart: the service `id`, else the one of `workspace_id` (on
// `worktree` when given).
struct ServiceTarget {
    std::optional<std::string> id;
    std::string workspace_id;
    std::optional<std::string> worktree;
    friend bool operator==(const ServiceTarget&, const ServiceTarget&) = default;
};
// "missing id or workspaceId".
Input<ServiceTarget> read_service_target(const Json& body);

// PATCH .../services/:id.
struct ServicePatch {
    std::optional<std::uint16_t> port;
    std::optional<bool> auto_restart;
    std::optional<bool> exposed;
    std::optional<bool> enabled;
    friend bool operator==(const ServicePatch&, const ServicePatch&) = default;
};
// `fixed_command_refusal` when the body has "command".
Input<ServicePatch> read_service_patch(const Json& body);

// ---------------------------------------------------------------------------------------------------------
// Settings, launch at login, open

// PATCH .../settings.
struct SettingsPatch {
    std::optional<bool> auto_restart;
    // A non-negative integer brought into 1..65535.
    std::optional<std::uint16_t> base_port;
    std::optional<bool> open_browser;
    std::optional<bool> autostart;
    friend bool operator==(const SettingsPatch&, const SettingsPatch&) = default;
};
// `fixed_command_refusal` when the body has "defaultCommand".
Input<SettingsPatch> read_settings_patch(const Json& body);

// POST .../autostart: "enabled"; "missing enabled".
Input<bool> read_autostart_switch(const Json& body);

// POST .../open: "url", else "path", as a text; "missing url or path".
Input<std::string> read_open_target(const Json& body);

// ---------------------------------------------------------------------------------------------------------
// Menu and history

// POST .../menu: label and url trimmed, an empty id counting as none, a position that fits a signed
// 64-bit integer.
struct MenuEntryInput {
    std::string label;
    std::string url;
    std::optional<std::string> id;
    std::optional<std::int64_t> position;
    std::optional<bool> enabled;
    friend bool operator==(const MenuEntryInput&, const MenuEntryInput&) = default;
};
// "missing label", "missing url", "menu url must be an http/https/file URL".
Input<MenuEntryInput> read_menu_entry(const Json& body);

// POST .../menu/reorder: the texts of "ids" in order (other values skipped); "missing ids".
Input<std::vector<std::string>> read_menu_order(const Json& body);

// POST .../history/open: "key" trimmed; "missing key".
Input<std::string> read_history_key(const Json& body);

// ---------------------------------------------------------------------------------------------------------
// Workspaces and worktrees

// POST .../workspaces: the folder as posted, a name that is not blank (trimmed), a port.
struct WorkspaceInput {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::uint16_t> port;
    friend bool operator==(const WorkspaceInput&, const WorkspaceInput&) = default;
};
// "missing path".
Input<WorkspaceInput> read_workspace_post(const Json& body);

// PATCH .../workspaces/:id.
struct WorkspacePatch {
    std::optional<std::string> name;
    std::optional<std::uint16_t> port;
    friend bool operator==(const WorkspacePatch&, const WorkspacePatch&) = default;
};
WorkspacePatch read_workspace_patch(const Json& body);

// POST .../worktrees: the branch as sent (it names the default folder) and trimmed (what git gets).
struct WorktreeAdd {
    std::string branch_as_sent;
    std::string branch;
    std::optional<std::string> path;
    bool create_branch = false;
    friend bool operator==(const WorktreeAdd&, const WorktreeAdd&) = default;
};
// "missing branch", "branch name is required", "branch name cannot start with -".
Input<WorktreeAdd> read_worktree_add(const Json& body);

// POST .../worktrees/remove.
struct WorktreeRemove {
    std::string path;
    bool force = false;
    friend bool operator==(const WorktreeRemove&, const WorktreeRemove&) = default;
};
// "missing path".
Input<WorktreeRemove> read_worktree_remove(const Json& body);

// ---------------------------------------------------------------------------------------------------------
// Exposures

inline constexpr std::size_t max_exposure_id_bytes = 128;
inline constexpr std::size_t max_exposure_title_chars = 200;
inline constexpr std::size_t max_exposure_policy_bytes = 65'536;

// The base to store, or the refusal: blanks at both ends and trailing "/" removed (together, until
// neither is left), then an absolute http or https URL
// without query or fragment whose host is loopback (127.0.0.0/8, ::1 or "localhost"). The host must be
// loopback both as a URL parser reads it and as the daemon reads it when it connects (the text between
// "://" and the first "/", up to its first ":"), so that no spelling reaches another host through one
// reading while passing the other.
Input<std::string> validate_exposure_base(std::string_view text);

// True for a JSON object whose compact form has at most 65,536 bytes.
bool valid_exposure_policy(const Json& value);

// The trimmed text when `value` is a string that is not blank, else `fallback`; then shortened to 200
// characters ("…" and the last 199).
std::string exposure_title(const Json* value, std::string_view fallback);

// The id of POST .../exposures: trimmed, 1 to 128 letters, digits, '.', '_' or '-'. "missing exposure
// id", or the refusal of its characters.
Input<std::string> read_exposure_id(const Json& body);

// The members of POST and PATCH .../exposures that change a stored exposure, checked.
struct ExposureChange {
    std::optional<std::string> base;   // validated
    std::optional<bool> enabled;
    std::optional<Json> policy;        // an object within the size limit
    std::optional<std::string> title;  // a text that is not blank, trimmed and shortened
    friend bool operator==(const ExposureChange&, const ExposureChange&) = default;
};
// A POST (`patch` false) takes a "base" that is not a text as absent and, with `base_required`, refuses
// its absence with "missing exposure base"; a PATCH refuses it with "base must be a string". Then
// "enabled must be a boolean" and the policy's refusal.
Input<ExposureChange> read_exposure_change(const Json& body, bool patch, bool base_required);

// ---------------------------------------------------------------------------------------------------------
// Events and peers

// POST .../events: the name from "event", else "type" (a member that is not a text gives "message"), the
// data from "data", else the whole body.
struct PostedEvent {
    std::string name;
    Json data;
    friend bool operator==(const PostedEvent&, const PostedEvent&) = default;
};
PostedEvent read_posted_event(const Json& body);

inline constexpr std::string_view invalid_endpoint_label = "invalid endpoint label";

// A peer's label from the path: trimmed, ASCII letters lower-cased, then 8 to 128 bytes of letters,
// digits, '.', '_' and '-'; else "invalid endpoint label".
Input<std::string> normalize_endpoint_label(std::string_view text);

}  // namespace tolvane::api
