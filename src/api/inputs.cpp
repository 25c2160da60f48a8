/*
 * Turns request bodies and other request text into checked, typed inputs, or into the message of a
 * refusal. The typed member lookups treat a missing member and one of the wrong type alike, as
 * absent; a reader that must tell them apart asks for the raw member and tests it itself. Within a
 * reader the checks run in order and the first failure is returned. An exposure base has its host
 * judged by two separate readings of the text, and both must find it loopback.
 */
#include "src/api/inputs.hpp"

#include "src/util/util.hpp"
#include "support/json/json.hpp"
#include "support/text/text.hpp"
#include "support/url/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>

namespace tolvane::api {

namespace {

using support::unexpected;

constexpr std::string_view invalid_base = "invalid exposure base URL";
constexpr std::string_view scheme_refusal = "exposure base must use http or https";
constexpr std::string_view loopback_refusal = "exposure base must be a loopback URL (127.0.0.1 or localhost)";
constexpr std::string_view query_refusal = "exposure base must not contain a query or fragment";
constexpr std::string_view policy_refusal = "policy must be a JSON object no larger than 64 KiB";
constexpr std::string_view enabled_refusal = "enabled must be a boolean";

// The text is copied as sent: nothing is trimmed, and an empty string remains a value distinct
// from an absent member.
std::optional<std::string> string_member(const Json& body, std::string_view key) {
    if (const auto* text = text_member(body, key)) return *text;
    return std::nullopt;
}

// A text member that is not blank, trimmed.
std::optional<std::string> filled_member(const Json& body, std::string_view key) {
    const std::string* text = text_member(body, key);
    if (!text) return std::nullopt;
    std::string value = trimmed(*text);
    if (value.empty()) return std::nullopt;
    return value;
}

// Has no upper-case range because normalize_endpoint_label lowers the text before it tests the
// bytes.
bool label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool parsed_host_is_loopback(const support::url::Url& url) {
    if (auto v4 = url.ipv4()) return (*v4 >> 24) == 127;
    if (auto v6 = url.ipv6()) return *v6 == support::url::Ipv6Pieces{0, 0, 0, 0, 0, 0, 0, 1};
    if (auto domain = url.domain()) return support::text::eq_ignore_ascii_case(*domain, "localhost");
    return false;
}

// The host as the daemon takes it from a base when it connects: after "://", up to the first "/", then
// up to the first ":" (a bracketed IPv6 literal up to its "]"). Only literal spellings count.
bool connect_host_is_loopback(std::string_view base) {
    auto scheme_end = base.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view authority = base.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::array<unsigned char, 16> bytes{};
        // inet_pton reads a null-terminated string, which a view into the base is not, hence the
        // copy. Comparing the 16 parsed bytes lets "::1" and "0:0:0:0:0:0:0:1" count as the same
        // address.
        if (::inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1) return false;
        std::array<unsigned char, 16> loopback{};
        loopback[15] = 1;
        return bytes == loopback;
    }
    host = authority.substr(0, authority.find(':'));
    if (support::text::eq_ignore_ascii_case(host, "localhost")) return true;
    std::array<unsigned char, 4> v4{};
    // inet_pton wants four decimal parts, so a short form such as "127.1" fails here whatever the
    // URL parser makes of it.
    return ::inet_pton(AF_INET, std::string(host).c_str(), v4.data()) == 1 && v4[0] == 127;
}

bool has_link_scheme(std::string_view url) {
    std::string head(url.substr(0, 8));
    support::text::make_ascii_lower(head);
    return head.starts_with("http://") || head.starts_with("https://") || head.starts_with("file://");
}

// A JSON integer that fits a signed 64-bit number (numbers written with a fraction or exponent are
// floats to the reader and do not count).
std::optional<std::int64_t> integer_member(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    if (!value) return std::nullopt;
    // The unsigned case comes first because is_number_integer holds for unsigned numbers too.
    // Without the bound a value such as 9223372036854775808, one above the signed maximum, would
    // turn negative in the conversion.
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

bool valid_exposure_id(std::string_view id) {
    if (id.empty() || id.size() > max_exposure_id_bytes) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string trimmed(std::string_view text) { return std::string(support::text::trim(text)); }

// The result points into the body, so it is good only while the body lives unmodified. A member
// whose value is JSON null is still found; null comes back only for a missing key or a body that
// is not an object.
const Json* member(const Json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(std::string(key));
    if (it == body.end()) return nullptr;
    return &*it;
}

const std::string* text_member(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    if (!value || !value->is_string()) return nullptr;
    return value->get_ptr<const std::string*>();
}

// Nothing is converted: the text "true" or the number 1 counts as absent, and the caller's default
// or unset field applies.
std::optional<bool> bool_member(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// A number above the port range is clamped, not refused, while a negative one, a float or another
// type counts as absent. Zero passes through as 0, so a caller that cannot use it must handle it.
std::optional<std::uint16_t> port_value(const Json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    constexpr std::uint64_t max_port = std::numeric_limits<std::uint16_t>::max();
    if (value->is_number_unsigned()) {
        // The minimum is taken in 64 bits, before narrowing: 70000 becomes 65535, where a bare
        // cast would wrap it to 4464.
        return static_cast<std::uint16_t>(std::min(value->get<std::uint64_t>(), max_port));
    }
    auto number = value->get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint16_t>(std::min(static_cast<std::uint64_t>(number), max_port));
}

// Accepts decimal digits after at most one "+". Blanks, a minus sign, a lone "+" or a number too
// large for 64 bits give none.
std::optional<std::uint64_t> parse_log_limit(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit cannot overflow. With value
        // 1844674407370955161 the digit 5 still passes and gives exactly the 64-bit maximum; the
        // digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::size_t line_count(const std::map<std::string, std::string>& query, std::string_view key, std::size_t fallback,
                       std::size_t most) {
    std::uint64_t lines = fallback;
    if (auto found = query.find(std::string(key)); found != query.end()) {
        // Unreadable text leaves the fallback in place instead of failing the request. The cap
        // below applies to the fallback as well, and a request for 0 lines stays 0.
        if (auto parsed = parse_log_limit(found->second)) lines = *parsed;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(lines, most));
}

// Only workspaceId is required, and it may be empty. The other members never cause a refusal: a
// wrong type reads as not sent, and wait is then true.
Input<ServiceStart> read_service_start(const Json& body) {
    auto workspace_id = string_member(body, "workspaceId");
    if (!workspace_id) return unexpected(std::string("missing workspaceId"));
    return ServiceStart{std::move(*workspace_id), string_member(body, "worktree"), string_member(body, "command"),
                        port_value(member(body, "port")), bool_member(body, "wait").value_or(true)};
}

Input<ServiceTarget> read_service_target(const Json& body) {
    ServiceTarget target;
    target.id = string_member(body, "id");
    // An id settles the target alone: workspaceId and worktree are not looked at even when sent,
    // so they stay unset.
    if (target.id) return target;
    auto workspace_id = string_member(body, "workspaceId");
    if (!workspace_id) return unexpected(std::string("missing id or workspaceId"));
    target.workspace_id = std::move(*workspace_id);
    target.worktree = string_member(body, "worktree");
    return target;
}

Input<ServicePatch> read_service_patch(const Json& body) {
    // Presence alone refuses, even with a null value, so a caller is told that the command is
    // fixed instead of seeing it silently ignored.
    if (member(body, "command")) return unexpected(std::string(fixed_command_refusal));
    return ServicePatch{port_value(member(body, "port")), bool_member(body, "autoRestart"),
                        bool_member(body, "exposed"), bool_member(body, "enabled")};
}

Input<SettingsPatch> read_settings_patch(const Json& body) {
    if (member(body, "defaultCommand")) return unexpected(std::string(fixed_command_refusal));
    SettingsPatch patch;
    patch.auto_restart = bool_member(body, "autoRestart");
    // Raised to at least 1 after the clamping in port_value: 0 is stored as 1 and 70000 as 65535,
    // while -5 leaves the field unset.
    if (auto port = port_value(member(body, "basePort"))) patch.base_port = std::max<std::uint16_t>(*port, 1);
    patch.open_browser = bool_member(body, "openBrowser");
    patch.autostart = bool_member(body, "autostart");
    return patch;
}

Input<bool> read_autostart_switch(const Json& body) {
    auto enabled = bool_member(body, "enabled");
    if (!enabled) return unexpected(std::string("missing enabled"));
    return *enabled;
}

Input<std::string> read_open_target(const Json& body) {
    const Json* chosen = member(body, "url");
    // The path is considered only when url is missing altogether. A url of the wrong type hides
    // it, so {"url": 5, "path": "/x"} is refused.
    if (!chosen) chosen = member(body, "path");
    if (!chosen || !chosen->is_string()) return unexpected(std::string("missing url or path"));
    return chosen->get<std::string>();
}

Input<MenuEntryInput> read_menu_entry(const Json& body) {
    MenuEntryInput entry;
    const std::string* label = text_member(body, "label");
    entry.label = label ? trimmed(*label) : std::string();
    if (entry.label.empty()) return unexpected(std::string("missing label"));
    const std::string* url = text_member(body, "url");
    entry.url = url ? trimmed(*url) : std::string();
    if (entry.url.empty()) return unexpected(std::string("missing url"));
    // Runs on the trimmed text, so blanks around a link do not hide its scheme. Only the prefix is
    // tested; the rest of the URL is not parsed.
    if (!has_link_scheme(entry.url)) return unexpected(std::string("menu url must be an http/https/file URL"));
    entry.id = string_member(body, "id");
    // An empty id is treated as none sent, so the caller has a single case for an entry without an
    // id.
    if (entry.id && entry.id->empty()) entry.id.reset();
    entry.position = integer_member(body, "position");
    entry.enabled = bool_member(body, "enabled");
    return entry;
}

Input<std::vector<std::string>> read_menu_order(const Json& body) {
    const Json* sent = member(body, "ids");
    if (!sent || !sent->is_array()) return unexpected(std::string("missing ids"));
    std::vector<std::string> ids;
    for (const auto& id : *sent) {
        // Items that are not strings are dropped without an error; order and duplicates are kept.
        // An empty array gives an empty list, not a refusal.
        if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    return ids;
}

Input<std::string> read_history_key(const Json& body) {
    const std::string* raw = text_member(body, "key");
    std::string key = raw ? trimmed(*raw) : std::string();
    if (key.empty()) return unexpected(std::string("missing key"));
    return key;
}

Input<WorkspaceInput> read_workspace_post(const Json& body) {
    auto path = string_member(body, "path");
    if (!path) return unexpected(std::string("missing path"));
    // The path is passed on untrimmed, but a blank name becomes unset, so the caller need not tell
    // blank from missing.
    return WorkspaceInput{std::move(*path), filled_member(body, "name"), port_value(member(body, "port"))};
}

// Cannot fail: members that are missing or unusable leave their field unset, and an empty body
// gives a patch with both fields unset.
WorkspacePatch read_workspace_patch(const Json& body) {
    return WorkspacePatch{filled_member(body, "name"), port_value(member(body, "port"))};
}

Input<WorktreeAdd> read_worktree_add(const Json& body) {
    auto branch = string_member(body, "branch");
    if (!branch) return unexpected(std::string("missing branch"));
    WorktreeAdd add;
    // The trimmed copy must be made before the next line moves the original text away. The checks
    // below use the trimmed form, so " -x" is refused like "-x".
    add.branch = trimmed(*branch);
    add.branch_as_sent = std::move(*branch);
    if (add.branch.empty()) return unexpected(std::string("branch name is required"));
    if (add.branch.starts_with('-')) return unexpected(std::string("branch name cannot start with -"));
    add.path = string_member(body, "path");
    add.create_branch = bool_member(body, "createBranch").value_or(false);
    return add;
}

Input<WorktreeRemove> read_worktree_remove(const Json& body) {
    auto path = string_member(body, "path");
    if (!path) return unexpected(std::string("missing path"));
    // Force needs a literal true; a missing member or the text "true" leaves it off.
    return WorktreeRemove{std::move(*path), bool_member(body, "force").value_or(false)};
}

Input<std::string> validate_exposure_base(std::string_view text) {
    // Blanks and slashes come off together until neither is left: a blank left before a removed slash
    // would be stored, and the stored base would not pass this check unchanged.
    std::string_view base = support::text::trim(text);
    while (base.ends_with('/') || base != support::text::trim(base)) {
        base = support::text::trim(base);
        while (base.ends_with('/')) base.remove_suffix(1);
    }
    auto url = support::url::Url::parse(base);
    if (!url) return unexpected(std::string(invalid_base));
    if (url->scheme() != "http" && url->scheme() != "https") return unexpected(std::string(scheme_refusal));
    // Both readings must agree, because the parser and the daemon's plain text split can see
    // different hosts in the same base. Dropping either check would accept a base that the other
    // one takes to lead elsewhere.
    if (!parsed_host_is_loopback(*url) || !connect_host_is_loopback(base)) {
        return unexpected(std::string(loopback_refusal));
    }
    if (url->query() || url->fragment()) return unexpected(std::string(query_refusal));
    // The cleaned text is returned, not a form rebuilt by the parser, so what is stored is exactly
    // what connect_host_is_loopback examined.
    return std::string(base);
}

bool valid_exposure_policy(const Json& value) {
    if (!value.is_object()) return false;
    try {
        // The size is that of the compact form, so whitespace in the request does not count.
        // Serializing can throw, for instance on text that is not valid UTF-8, and such a policy
        // is then invalid.
        return support::json::to_compact_string(value).size() <= max_exposure_policy_bytes;
    } catch (const std::exception&) {
        return false;
    }
}

// A null value, a value that is not a string and a blank string all lead to the fallback. The
// length limit comes last, so it applies to the fallback too.
std::string exposure_title(const Json* value, std::string_view fallback) {
    std::string title;
    if (value && value->is_string()) title = trimmed(value->get_ref<const std::string&>());
    if (title.empty()) title = std::string(fallback);
    return util::shorten(title, max_exposure_title_chars);
}

Input<std::string> read_exposure_id(const Json& body) {
    const std::string* text = text_member(body, "id");
    std::string id = text ? trimmed(*text) : std::string();
    if (id.empty()) return unexpected(std::string("missing exposure id"));
    if (!valid_exposure_id(id)) {
        return unexpected(std::string("exposure id must contain only letters, digits, '.', '_' or '-' (max 128)"));
    }
    return id;
}

// Fields the body does not set stay unset in the result, so the caller can tell "leave as it is"
// from a new value. base_required matters only when no base is left after the type check.
Input<ExposureChange> read_exposure_change(const Json& body, bool patch, bool base_required) {
    ExposureChange change;
    const Json* base = member(body, "base");
    if (base && !base->is_string()) {
        // With patch set, a base of the wrong type is an error. Otherwise it counts as missing, so
        // the request fails only if a base is required.
        if (patch) return unexpected(std::string("base must be a string"));
        base = nullptr;
    }
    if (base) {
        auto checked = validate_exposure_base(base->get_ref<const std::string&>());
        if (!checked) return unexpected(std::move(checked).error());
        change.base = std::move(*checked);
    } else if (base_required) {
        return unexpected(std::string("missing exposure base"));
    }
    // Tested on the raw member, so an explicit null or a text is refused here, where bool_member
    // would have passed it off as absent.
    if (const Json* enabled = member(body, "enabled")) {
        if (!enabled->is_boolean()) return unexpected(std::string(enabled_refusal));
        change.enabled = enabled->get<bool>();
    }
    if (const Json* policy = member(body, "policy")) {
        if (!valid_exposure_policy(*policy)) return unexpected(std::string(policy_refusal));
        change.policy = *policy;
    }
    // Unlike the members above, an unusable title never refuses the request: one that is blank or
    // not a string leaves the field unset.
    if (const Json* title = member(body, "title"); title && title->is_string()) {
        std::string text = trimmed(title->get_ref<const std::string&>());
        if (!text.empty()) change.title = util::shorten(text, max_exposure_title_chars);
    }
    return change;
}

PostedEvent read_posted_event(const Json& body) {
    // Starts from the defaults, the name "message" with the whole body as data, and replaces each
    // part the body names. A body {"type": "done", "data": 3} gives "done" with 3.
    PostedEvent event{"message", body};
    const Json* decider = member(body, "event");
    // type is consulted only when event is missing: an event that is not a string hides it and the
    // name stays "message".
    if (!decider) decider = member(body, "type");
    if (decider && decider->is_string()) event.name = decider->get<std::string>();
    // Presence decides, so an explicit null becomes the data instead of leaving the whole body
    // there.
    if (const Json* data = member(body, "data")) event.data = *data;
    return event;
}

Input<std::string> normalize_endpoint_label(std::string_view text) {
    std::string label(support::text::trim(text));
    support::text::make_ascii_lower(label);
    // Measured after trimming, so surrounding blanks do not count; lengths 8 and 128 are
    // themselves accepted. Empty input fails here, before all_of, which would hold for an empty
    // label.
    if (label.size() < 8 || label.size() > 128) return unexpected(std::string(invalid_endpoint_label));
    if (!std::all_of(label.begin(), label.end(), label_byte)) return unexpected(std::string(invalid_endpoint_label));
    return label;
}

}  // namespace tolvane::api
