/*
 * Asks the user about a shared-workspace link in a window of its own and, once it is accepted,
 * opens the workspace in the system's browser or opener. The prompt's label joins the parts: it
 * names the window, the registered prompt and the decision sent when the window closes, and the
 * calling thread waits on the channel for that decision. The endpoint id then picks the route,
 * local service or remote gateway. Either route records the visit only after the URL was opened.
 */
#include "src/deeplink/confirm.hpp"

#include "src/tray/labels.hpp"
#include "src/tray/prompts.hpp"
#include "src/util/util.hpp"
#include "src/windows.hpp"
#include "src/workspace_setup/worktrees.hpp"
#include "support/url/url.hpp"
#include "support/text/text.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace tolvane::deeplink {

using Json = nlohmann::json;
using support::unexpected;

namespace {

// True for an empty text as well, so the caller has to test the length itself.
bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A remote id must have exactly this many hex digits, since a shorter one cannot be completed
// here.
constexpr std::size_t full_endpoint_length = 64;
constexpr std::size_t shorten_limit = 12;

// Both the origin and the exact path must match, and a URL that does not parse is refused. The
// query and fragment are not compared.
bool confirmation_navigation_allowed(std::string_view url) {
    if (!desktop::is_app_origin(url)) return false;
    auto parsed = support::url::Url::parse(url);
    return parsed && parsed->path() == "/deeplink.html";
}

support::Expected<std::string, std::string> open_local(const LinkApp& app, const OpenLink& link) {
    // Hashes are compared byte for byte further on, so the prefix is lower-cased once here.
    const std::string prefix = support::text::to_ascii_lower(link.workhash);
    // Every string starts with the empty prefix, so without this test an empty one would match
    // every worktree.
    if (prefix.empty()) return unexpected(std::string("empty workhash prefix"));
    auto target = choose_candidate(find_candidates(*app.host, prefix), prefix);
    if (!target) return unexpected(std::move(target).error());

    // The service is launched, then awaited, and only then is its URL opened, so the opener is not
    // sent to a service still starting.
    auto view = app.host->launch_service(target->workspace_id, target->worktree);
    if (!view) return unexpected(std::move(view).error());
    if (auto ready = app.host->wait_workspace_ready(*view); !ready) return unexpected(std::move(ready).error());
    const Json* port = view->is_object() && view->contains("port") ? &(*view)["port"] : nullptr;
    // The range is tested before the cast to 16 bits, which would otherwise turn 65537 into port
    // 1.
    if (!port || !port->is_number_integer() || port->get<std::int64_t>() < 1 || port->get<std::int64_t>() > 65535) {
        return unexpected(std::string("service did not return a valid port"));
    }
    const std::string url = local_workspace_url(static_cast<std::uint16_t>(port->get<std::int64_t>()), link);
    if (auto opened = app.host->open_with_system(url); !opened) return unexpected(std::move(opened).error());
    // Comes after the opener succeeded, so a failed attempt leaves no visit.
    history::record_local_visit(app.host, target->workspace_id, target->worktree, url);
    return url;
}

// Expects `endpoint` already lower-cased and checked as a full id; the workspace hash goes into
// the URL as the link wrote it.
support::Expected<std::string, std::string> open_remote(const LinkApp& app, const OpenLink& link,
                                                        const std::string& endpoint) {
    auto base = tray::gateway_base_url(*app.kit);
    if (!base) return unexpected(std::move(base).error());
    const std::string url = tray::gateway_workspace_url(*base, endpoint, link.workhash, link.path, link.query,
                                                        link.fragment);
    if (auto opened = app.host->open_with_system(url); !opened) return unexpected(std::move(opened).error());
    history::record_remote_visit(app.host, endpoint, link.workhash, url);
    return url;
}

}  // namespace

Json confirmation_details(const OpenLink& link) {
    // The link shown is rebuilt from the parsed fields by the same function that builds the
    // gateway URL, with the scheme's address as its base.
    return Json{
        {"endpoint", link.endpoint_id},
        {"workspace", link.workhash},
        {"link", tray::gateway_workspace_url("tolvane://open", link.endpoint_id, link.workhash, link.path, link.query,
                                             link.fragment)},
        {"warning", "Only open links from people you trust."},
        {"description",
         "This link connects Tolvane to a workspace that may contain untrusted content or tools. Opening this "
         "link does not verify its owner or make it safe."},
        {"localNotice", "A link to this device may also start a local workspace service."},
    };
}

// The UUID comes with its one-letter prefix, which substr drops.
std::string new_confirmation_label() { return std::string(label_prefix) + util::new_uuid('x').substr(1); }

std::vector<WorktreeCandidate> find_candidates(history::HistoryHost& host, std::string_view prefix) {
    std::vector<db::ServiceRecord> services;
    std::vector<db::Workspace> workspaces;
    // The lists are taken out of the callback so that hashing and listing worktrees happen after
    // it returns. A list that cannot be read stays empty and counts as having no entries.
    host.with_database([&](db::Database& d) {
        if (auto list = db::list_services(d)) services = std::move(*list);
        if (auto list = db::list_workspaces(d)) workspaces = std::move(*list);
    });
    std::vector<WorktreeCandidate> found;
    for (const auto& service : services) {
        std::string hash = host.workdir_hash(service.worktree);
        if (hash.starts_with(prefix)) found.push_back({service.workspace_id, service.worktree, std::move(hash)});
    }
    if (found.empty()) {
        for (const auto& workspace : workspaces) {
            // The root comes first and is tried even when its worktrees cannot be listed. A listed
            // path equal to one already present is skipped, so it is not hashed twice.
            std::vector<std::string> paths{workspace.root};
            if (auto worktrees = workspace_setup::list_worktrees(workspace.root)) {
                for (const auto& w : *worktrees) {
                    if (std::find(paths.begin(), paths.end(), w.path) == paths.end()) paths.push_back(w.path);
                }
            }
            for (auto& path : paths) {
                std::string hash = host.workdir_hash(path);
                if (hash.starts_with(prefix)) found.push_back({workspace.id, std::move(path), std::move(hash)});
            }
        }
    }
    std::set<std::pair<std::string, std::string>> seen;
    // An insertion that fails marks a repeat, so the first of each pair stays. The same worktree
    // under two workspaces is two pairs, and both remain.
    std::erase_if(found, [&](const WorktreeCandidate& c) { return !seen.emplace(c.workspace_id, c.worktree).second; });
    return found;
}

support::Expected<WorktreeCandidate, std::string> choose_candidate(std::vector<WorktreeCandidate> candidates,
                                                                   std::string_view prefix) {
    if (candidates.empty()) return unexpected("no worktree matches workhash prefix: " + std::string(prefix));
    // An exact hash wins over longer ones that merely begin with it: for the prefix "ab", a
    // candidate "ab" is chosen even if "ab12" is also there.
    for (auto& c : candidates) {
        if (c.hash == prefix) return std::move(c);
    }
    if (candidates.size() == 1) return std::move(candidates.front());
    std::vector<std::string> entries;
    for (const auto& c : candidates) entries.push_back(util::shorten(c.hash, shorten_limit) + " " + c.worktree);
    // Sorting makes the message independent of the order in which the candidates were found.
    std::sort(entries.begin(), entries.end());
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ", ") + e;
    return unexpected("workhash prefix " + std::string(prefix) + " is ambiguous: " + list);
}

std::string local_workspace_url(std::uint16_t port, const OpenLink& link) {
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::string_view path = link.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (!path.empty()) url.append("/").append(path);
    if (link.query) url.append("?").append(*link.query);
    if (link.fragment) url.append("#").append(*link.fragment);
    return url;
}

support::Expected<std::string, std::string> confirm_shared_workspace(const LinkApp& app, const OpenLink& link) {
    desktop_kit::Kit& kit = *app.kit;
    Json details = confirmation_details(link);
    const std::string label = new_confirmation_label();
    auto [sender, receiver] = tray::decision_channel();
    // Registered before the window opens, so that even an early close finds a prompt to resolve.
    tray::register_prompt(label, tray::PendingPrompt{std::move(sender), std::move(details)});

    desktop_kit::WindowSpec spec;
    spec.label = label;
    spec.page = std::string(desktop::deeplink_confirm_window.page);
    spec.title = std::string(desktop::deeplink_confirm_window.title);
    spec.inner_size = desktop::deeplink_confirm_window.inner_size;
    spec.min_inner_size = desktop::deeplink_confirm_window.min_inner_size;
    spec.navigation_guard = confirmation_navigation_allowed;
    // Closing the window by any means counts as a cancel; after a decision it finds nothing.
    spec.on_event = [label](const desktop_kit::WindowEvent& event) {
        if (event.kind == desktop_kit::WindowEventKind::Destroyed) tray::resolve_prompt(label, false);
    };
    if (auto shown = kit.open_window(std::move(spec)); !shown) {
        // No window means no close event, so the prompt is settled here.
        tray::resolve_prompt(label, false);
        return unexpected("cannot show workspace confirmation: " + shown.error());
    }
    (void)kit.focus_window(label);

    // A wait that ends without a decision counts as a cancel.
    const bool open = receiver.wait().value_or(false);
    // A cancel is returned as a value, not an error, so callers must compare the text to tell it
    // from a URL.
    if (!open) return std::string(cancelled);

    auto local_id = tray::local_endpoint_id(kit);
    if (!local_id) return unexpected(std::move(local_id).error());
    const std::string endpoint = support::text::to_ascii_lower(link.endpoint_id);
    const std::string local = support::text::to_ascii_lower(*local_id);
    // The link may give just the beginning of this device's id, and the full id takes this route
    // too. It relies on the link's endpoint id not being empty, as an empty one would match any
    // device.
    if (local.starts_with(endpoint)) return open_local(app, link);
    if (endpoint.size() == full_endpoint_length && is_hex(endpoint)) return open_remote(app, link, endpoint);
    return unexpected("not a local endpointId and not a full remote id: " + endpoint + " (local " +
                      util::shorten(*local_id, shorten_limit) + ")");
}

}  // namespace tolvane::deeplink
