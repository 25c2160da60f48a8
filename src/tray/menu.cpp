/*
 * Builds the tray menu from a snapshot of the app's state, installs it and routes clicks back to
 * actions. Gathering reads the database, live service states and git; composing turns that
 * snapshot into entries and a parallel action list without touching shared state. Each build has a
 * generation number, and an entry's id joins it with the index of its action. Installing compares
 * a text signature with the stored one and skips an unchanged menu; otherwise it registers the
 * actions in the shared map and then hands the menu to the desktop. A click looks its id up in
 * that map and passes a copy of the action to the registered handler.
 */
#include "src/tray/menu.hpp"

#include "src/autostart/autostart.hpp"
#include "src/db/db.hpp"
#include "src/host_log/host_log.hpp"
#include "src/services/service_process.hpp"
#include "src/services/service_state.hpp"
#include "src/tray/labels.hpp"
#include "src/util/util.hpp"
#include "support/text/text.hpp"

#include <atomic>
#include <charconv>
#include <exception>
#include <type_traits>

namespace tolvane::tray {
namespace {

using desktop_kit::Menu;
using desktop_kit::MenuEntry;
using desktop_kit::MenuEntryKind;
namespace act = app_state::tray_action;

// Shared by all builds in the process, so that no two menus use the same entry ids.
std::atomic<std::uint64_t> tray_generation{0};

// A service waiting for its automatic restart counts as active too, so the menu offers to stop it
// and the title counts it.
bool is_active(std::string_view status) {
    return status == "running" || status == "starting" || status == "restarting";
}

// Gives an empty text when the value is no object, the member is missing or it is not a string, so
// callers need no checks of their own.
std::string text_member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The status word of a live state; "stopped" when it has none.
std::string status_of(const nlohmann::json& state) {
    if (state.is_object()) {
        auto it = state.find("status");
        if (it != state.end() && it->is_string()) return it->get<std::string>();
    }
    return "stopped";
}

// Builds the entries and the action list together, so every id points at its action.
class Composer {
public:
    explicit Composer(std::uint64_t generation) : generation_(generation) {}

    // Registers the action first and uses the returned id for the entry. A disabled entry still
    // takes up an action index.
    MenuEntry item(std::string text, TrayAction action, bool enabled = true) {
        return MenuEntry::item(add(std::move(action)), std::move(text), enabled);
    }
    MenuEntry check(std::string text, TrayAction action, bool checked) {
        return MenuEntry::check(add(std::move(action)), std::move(text), true, checked);
    }
    // Call it last, once all entries exist: the ids already handed out are positions in this list.
    std::vector<TrayAction> take_actions() { return std::move(actions_); }

private:
    std::string add(TrayAction action) {
        // The size before the push is the index the action will get, so the first action of
        // generation 7 has the id "tray:7:0". Installing rebuilds the same text as the map key, so
        // both places must keep one format.
        std::string id = "tray:" + std::to_string(generation_) + ":" + std::to_string(actions_.size());
        actions_.push_back(std::move(action));
        return id;
    }

    std::uint64_t generation_;
    std::vector<TrayAction> actions_;
};

// A disabled line of plain text. It carries the shared no-op id and registers no action, so it
// uses up no index.
MenuEntry placeholder(std::string text) { return MenuEntry::item(std::string(noop_entry_id), std::move(text), false); }

// The returned pointer refers into `inputs` and is valid only as long as that vector is unchanged;
// null means no service is stored for this worktree.
const ServiceInputs* service_for(const TrayInputs& inputs, const std::string& workspace_id,
                                 const std::string& worktree) {
    for (const auto& service : inputs.services) {
        if (service.record.workspace_id != workspace_id) continue;
        if (db::paths_equal(service.record.worktree, worktree)) return &service;
    }
    return nullptr;
}

// Appends the entries of one worktree to the group. Which ones appear depends on the live status:
// running gives Open, Stop and Restart, starting or restarting gives only Stop, and anything else
// gives Start.
void worktree_group(Composer& c, const TrayInputs& inputs, const db::Workspace& workspace,
                    const workspace_setup::Worktree& worktree, Menu& out) {
    // A worktree without a branch is named by its path.
    std::string name = util::shorten(worktree.branch ? *worktree.branch : worktree.path, entry_name_chars);
    const ServiceInputs* service = service_for(inputs, workspace.id, worktree.path);
    // Without a service the status reads "stopped", which leads to the Start entry.
    std::string status = service ? status_of(service->state) : std::string("stopped");
    bool have_id = !inputs.endpoint_id.empty();

    if (status == "running") {
        std::string url = service ? text_member(service->state, "url") : std::string();
        // A running service whose state holds no URL gets no Open entry, as there would be nothing
        // to open.
        if (!url.empty()) {
            out.push_back(c.item("Open " + name + "  [Running]",
                                 act::VisitWorkspace{workspace.id, worktree.path, std::move(url)}));
        }
    }
    if (is_active(status)) {
        // `service` cannot be null here: an active status only comes from a service's state,
        // because a missing service reads as "stopped".
        out.push_back(c.item("Stop " + name, act::StopService{service->record.id}));
        if (status == "running") out.push_back(c.item("Restart " + name, act::RestartService{service->record.id}));
    } else {
        // Start names the workspace and worktree instead of a service id, since there may be no
        // service record yet.
        out.push_back(c.item("Start " + name, act::StartService{workspace.id, worktree.path}));
    }
    if (service) out.push_back(c.item("Log… " + name, act::ShowServiceLog{service->record.id}));
    // The entry stays visible but disabled while the endpoint id is unknown.
    out.push_back(c.item("Copy Deep Link " + name, act::CopyDeepLink{worktree.path}, have_id));
    bool enabled = service && service->record.enabled;
    // The action carries the setting as it is now, the same value the check mark shows, not the
    // flipped one.
    out.push_back(c.check("Auto-start " + name, act::SetAutoStart{workspace.id, worktree.path, enabled}, enabled));
}

MenuEntry workspaces_submenu(Composer& c, const TrayInputs& inputs) {
    Menu entries;
    for (const auto& ws : inputs.workspaces) {
        Menu group;
        group.push_back(c.item("Open Folder", act::OpenWorkspace{ws.workspace.root}));
        // A worktree list that could not be read and an empty one look the same here: both show
        // the placeholder.
        if (ws.worktrees && !ws.worktrees->empty()) {
            for (const auto& worktree : *ws.worktrees) {
                group.push_back(MenuEntry::separator());
                worktree_group(c, inputs, ws.workspace, worktree, group);
            }
        } else {
            group.push_back(placeholder("(no worktrees)"));
        }
        group.push_back(MenuEntry::separator());
        // Removing stays possible even when the worktrees cannot be listed, because the action
        // needs only the workspace id.
        group.push_back(c.item("Remove Workspace…", act::DeleteWorkspace{ws.workspace.id}));
        entries.push_back(MenuEntry::submenu(display_label(ws.workspace.root), std::move(group)));
    }
    if (inputs.workspaces.empty()) entries.push_back(placeholder("(no workspaces)"));
    entries.push_back(MenuEntry::separator());
    entries.push_back(c.item("Add Workspace…", act::AddWorkspace{}));
    return MenuEntry::submenu("Workspaces", std::move(entries));
}

MenuEntry history_submenu(Composer& c, const TrayInputs& inputs) {
    Menu entries;
    for (const auto& entry : inputs.history) {
        // Only the shown label is shortened; the action keeps the full key.
        entries.push_back(c.item(util::shorten(entry.label, entry_name_chars), act::OpenHistory{entry.key}));
    }
    if (inputs.history.empty()) {
        entries.push_back(placeholder("(no recent workspaces)"));
    } else {
        entries.push_back(MenuEntry::separator());
    }
    // Clearing is disabled rather than hidden while there is nothing to clear.
    entries.push_back(c.item("Clear History", act::ClearHistory{}, !inputs.history.empty()));
    return MenuEntry::submenu("Recent Workspaces", std::move(entries));
}

std::string account_text(const nlohmann::json& account) {
    // A null account means signed out. The menu composer tests the same condition to choose the
    // action, so text and action must change together.
    if (account.is_null()) return "Sign in…";
    std::string name = "Account";
    if (account.is_object()) {
        auto email = account.find("email");
        auto display = account.find("name");
        // The email wins over the name, and the plain word "Account" remains when neither is a
        // string.
        if (email != account.end() && email->is_string()) {
            name = email->get<std::string>();
        } else if (display != account.end() && display->is_string()) {
            name = display->get<std::string>();
        }
    }
    return "Sign out · " + name;
}

// Entry texts may hold anything a record holds (a peer's workspace name included): backslashes and
// control characters are escaped so that no text can forge the line structure of another menu.
void append_text(std::string_view text, std::string& out, bool escape_quotes) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char ch : text) {
        // Plain `char` may be signed, in which case the bytes of non-ASCII characters would be
        // negative and pass for control characters below 0x20.
        auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\u{";
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xf]);
            out.push_back('}');
            continue;
        }
        // Quotes need escaping only where the text itself stands between quotes; the backslash is
        // escaped in both cases to keep the result unambiguous.
        if (ch == '\\' || (escape_quotes && ch == '"')) out.push_back('\\');
        out.push_back(ch);
    }
}

void quote(std::string_view text, std::string& out) {
    out.push_back('"');
    append_text(text, out, true);
    out.push_back('"');
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// A number between "tray:" and the next colon, with an optional leading "+".
std::optional<std::uint64_t> id_generation(std::string_view id) {
    // "tray:7:3" gives 7. An id with another prefix, or without a number in that place, gives no
    // value.
    if (!id.starts_with("tray:")) return std::nullopt;
    id.remove_prefix(5);
    std::string_view digits = id.substr(0, id.find(':'));
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole part must be digits that fit 64 bits, so "7x" and an overflowing number are both
    // rejected.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// To be called only after the desktop has accepted the menu, because a stored signature makes
// later builds with the same content stop early.
void store_signature(app_state::AppState& state, std::string signature) {
    state.tray_signature.with([&](std::optional<std::string>& stored) { stored = std::move(signature); });
}

}  // namespace

// Takes the process table and database locks through `service_state`, so it must not be called
// from inside a `state.db.with` block.
nlohmann::json live_service_state(app_state::AppState& state, const db::ServiceRecord& record) {
    return services::service_state(state.processes, state.db, util::logs_dir(), record);
}

// Collects everything the menu shows. The reads use separate short database locks, so the parts
// may come from slightly different moments. A read that fails leaves its part at the default value
// and does not stop the rest.
TrayInputs gather_tray_inputs(desktop_kit::Kit& kit) {
    auto& state = app_state::app_state(kit);
    TrayInputs inputs;
    std::vector<db::Workspace> workspaces;
    state.db.with([&](db::Database& d) {
        if (auto settings = db::read_settings(d)) inputs.settings = std::move(*settings);
        if (auto list = db::list_workspaces(d)) workspaces = std::move(*list);
    });
    std::vector<db::ServiceRecord> services;
    state.db.with([&](db::Database& d) {
        if (auto list = db::list_services(d)) services = std::move(*list);
    });
    for (auto& record : services) {
        // The live state is fetched between the database blocks, since it takes the database lock
        // itself, and before the record is moved away on the next line.
        nlohmann::json live = live_service_state(state, record);
        inputs.services.push_back(ServiceInputs{std::move(record), std::move(live)});
    }
    state.db.with([&](db::Database& d) {
        if (auto list = db::list_menu_items(d)) inputs.menu_items = std::move(*list);
    });
    state.db.with([&](db::Database& d) {
        if (auto list = db::list_history(d)) inputs.history = std::move(*list);
    });
    inputs.endpoint_id = current_endpoint_id(kit);
    inputs.account = state.account.snapshot();

    // The stored setting is only the fallback; when the launcher can tell the real state, that one
    // is shown.
    inputs.launch_at_login = inputs.settings.autostart;
    if (auto launcher = kit.try_state<autostart::LaunchAtLogin>()) {
        if (auto enabled = launcher->is_enabled()) inputs.launch_at_login = *enabled;
    }
    // git runs once or twice per workspace, on this (the builder's) thread, with no lock held.
    for (auto& workspace : workspaces) {
        WorkspaceInputs ws{std::move(workspace), std::nullopt};
        // A failed listing stays empty as an optional, so the inputs keep it apart from a list
        // without entries.
        if (auto list = workspace_setup::list_worktrees(ws.workspace.root)) ws.worktrees = std::move(*list);
        inputs.workspaces.push_back(std::move(ws));
    }
    return inputs;
}

// Works on the inputs alone, so the same inputs give the same menu apart from the generation in
// the ids. Entries are created in a fixed order that also fixes their action indexes.
BuiltMenu compose_tray_menu(const TrayInputs& inputs, std::uint64_t generation) {
    Composer c(generation);
    bool have_id = !inputs.endpoint_id.empty();
    std::size_t running = 0;
    for (const auto& service : inputs.services) {
        // Counts starting and restarting services as well: one running, one restarting and one
        // stopped service show as "2 running".
        if (is_active(text_member(service.state, "status"))) ++running;
    }
    std::string title = "Tolvane";
    title += have_id ? " · " + util::shorten(inputs.endpoint_id, endpoint_id_chars) : " · daemon unavailable";
    title += " · " + std::to_string(running) + " running";

    Menu menu;
    // The title line has a fixed id and no action; it is disabled and only informs.
    menu.push_back(MenuEntry::item(std::string(status_entry_id), std::move(title), false));
    menu.push_back(MenuEntry::separator());
    if (inputs.account.is_null()) {
        menu.push_back(c.item(account_text(inputs.account), act::SignIn{}));
    } else {
        menu.push_back(c.item(account_text(inputs.account), act::SignOut{}));
    }
    menu.push_back(c.item("About Tolvane…", act::ShowAbout{}));
    menu.push_back(c.item("Welcome to Tolvane…", act::ShowWelcome{}));
    menu.push_back(c.item("Add Workspace…", act::AddWorkspace{}));
    // Appears only while no endpoint id is known. The same action is also found under Settings at
    // all times.
    if (!have_id) menu.push_back(c.item("Daemon unavailable · Restart Daemon", act::RestartDaemon{}));
    menu.push_back(c.item("Copy Endpoint ID", act::CopyEndpointId{}, have_id));
    menu.push_back(workspaces_submenu(c, inputs));
    menu.push_back(history_submenu(c, inputs));
    menu.push_back(MenuEntry::separator());

    Menu settings;
    settings.push_back(c.item("Restart Daemon", act::RestartDaemon{}));
    settings.push_back(c.check("Launch at Login", act::ToggleAutostart{}, inputs.launch_at_login));
    menu.push_back(MenuEntry::submenu("Settings", std::move(settings)));

    Menu links;
    for (const auto& entry : inputs.menu_items) {
        // Links that are switched off are left out entirely and register no action.
        if (entry.enabled) links.push_back(c.item(entry.label, act::OpenUrl{entry.url}));
    }
    if (!links.empty()) menu.push_back(MenuEntry::submenu("Links", std::move(links)));
    menu.push_back(MenuEntry::separator());
    menu.push_back(c.item("Quit Tolvane", act::Quit{}));
    // The actions are taken after the last entry was added; taking them earlier would leave later
    // ids without their action.
    return BuiltMenu{generation, std::move(menu), c.take_actions()};
}

// Returns the value before the increment, so the first menu has generation 0, and calls from
// several threads get different numbers.
std::uint64_t take_tray_generation() { return tray_generation.fetch_add(1); }

void build_tray_menu(desktop_kit::Kit& kit) {
    try {
        TrayInputs inputs = gather_tray_inputs(kit);
        // The number is drawn after gathering, so a build that fails while gathering uses none up.
        BuiltMenu built = compose_tray_menu(inputs, take_tray_generation());
        install_tray_menu(kit, built.generation, std::move(built.menu), std::move(built.actions));
    } catch (const std::exception& e) {
        host_log::host_log(kit, log_category, std::string("failed to build the tray menu: ") + e.what());
    }
}

// Writes one line per entry with its kind, text and flags, going into submenus. The ids are left
// out: they hold the generation, so with them no two builds would ever compare equal.
void tray_menu_signature(const Menu& entries, std::string& out) {
    for (const auto& entry : entries) {
        switch (entry.kind) {
        case MenuEntryKind::Item:
            out += "\nitem:";
            append_text(entry.text, out, false);
            out += std::string("|") + bool_text(entry.enabled);
            break;
        case MenuEntryKind::Check:
            out += "\ncheck:";
            append_text(entry.text, out, false);
            out += std::string("|") + bool_text(entry.enabled) + "|" + bool_text(entry.checked);
            break;
        case MenuEntryKind::Separator:
            out += "\npre:";
            break;
        case MenuEntryKind::Submenu:
            out += "\nsub:";
            append_text(entry.text, out, false);
            out += std::string("|") + bool_text(entry.enabled);
            tray_menu_signature(entry.entries, out);
            break;
        }
    }
}

// Gives each action a text with its name and data, used to compare menus. Stopping service s1
// reads StopService("s1"). Values are quoted and escaped, so a value holding quotes or brackets
// cannot look like another action.
std::string action_text(const TrayAction& action) {
    std::string out;
    auto one = [&](const char* name, std::string_view text) {
        out += name;
        out += '(';
        quote(text, out);
        out += ')';
    };
    auto fields = [&](const char* name, std::initializer_list<std::pair<const char*, std::string_view>> texts,
                      std::optional<bool> enabled) {
        out += name;
        out += " { ";
        bool first = true;
        for (const auto& [field, value] : texts) {
            if (!first) out += ", ";
            first = false;
            out += field;
            out += ": ";
            quote(value, out);
        }
        // The leading comma relies on at least one text field before it, which holds for
        // SetAutoStart, the one action that passes a flag.
        if (enabled) out += std::string(", enabled: ") + bool_text(*enabled);
        out += " }";
    };
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            // The chain must cover each alternative of the variant: an action type without a
            // branch reaches the `static_assert` and stops the build.
            if constexpr (std::is_same_v<T, act::SignIn>) out = "SignIn";
            else if constexpr (std::is_same_v<T, act::SignOut>) out = "SignOut";
            else if constexpr (std::is_same_v<T, act::ShowAbout>) out = "ShowAbout";
            else if constexpr (std::is_same_v<T, act::ShowWelcome>) out = "ShowWelcome";
            else if constexpr (std::is_same_v<T, act::AddWorkspace>) out = "AddWorkspace";
            else if constexpr (std::is_same_v<T, act::DeleteWorkspace>) one("DeleteWorkspace", a.workspace_id);
            else if constexpr (std::is_same_v<T, act::StartService>)
                fields("StartService", {{"workspace_id", a.workspace_id}, {"worktree", a.worktree}}, std::nullopt);
            else if constexpr (std::is_same_v<T, act::StopService>) one("StopService", a.service_id);
            else if constexpr (std::is_same_v<T, act::RestartService>) one("RestartService", a.service_id);
            else if constexpr (std::is_same_v<T, act::ShowServiceLog>) one("ShowServiceLog", a.service_id);
            else if constexpr (std::is_same_v<T, act::OpenUrl>) one("OpenUrl", a.url);
            else if constexpr (std::is_same_v<T, act::VisitWorkspace>)
                fields("VisitWorkspace", {{"workspace_id", a.workspace_id}, {"worktree", a.worktree}, {"url", a.url}},
                       std::nullopt);
            else if constexpr (std::is_same_v<T, act::OpenHistory>) one("OpenHistory", a.key);
            else if constexpr (std::is_same_v<T, act::ClearHistory>) out = "ClearHistory";
            else if constexpr (std::is_same_v<T, act::SetAutoStart>)
                fields("SetAutoStart", {{"workspace_id", a.workspace_id}, {"worktree", a.worktree}}, a.enabled);
            else if constexpr (std::is_same_v<T, act::ToggleAutostart>) out = "ToggleAutostart";
            else if constexpr (std::is_same_v<T, act::CopyEndpointId>) out = "CopyEndpointId";
            else if constexpr (std::is_same_v<T, act::CopyDeepLink>) one("CopyDeepLink", a.worktree);
            else if constexpr (std::is_same_v<T, act::RestartDaemon>) out = "RestartDaemon";
            else if constexpr (std::is_same_v<T, act::OpenWorkspace>) one("OpenWorkspace", a.root);
            else if constexpr (std::is_same_v<T, act::Quit>) out = "Quit";
            else static_assert(!sizeof(T), "every action has its text");
        },
        action);
    return out;
}

// The actions are part of the signature because entries can look the same and still do something
// else, for example when a link keeps its label but gets a new URL.
std::string menu_signature(const Menu& menu, const std::vector<TrayAction>& actions) {
    std::string out;
    tray_menu_signature(menu, out);
    out += "\nactions:[";
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (i > 0) out += ", ";
        out += action_text(actions[i]);
    }
    out += "]";
    return out;
}

void install_tray_menu(desktop_kit::Kit& kit, std::uint64_t generation, Menu menu, std::vector<TrayAction> actions) {
    auto& state = app_state::app_state(kit);
    // Must be computed before the actions and the menu are moved away below.
    std::string signature = menu_signature(menu, actions);
    bool same = state.tray_signature.with(
        [&](const std::optional<std::string>& stored) { return stored && *stored == signature; });
    // The menu on screen stays with its older ids. Their actions are still in the map, because old
    // generations are dropped only when a new menu gets past this point. The actions passed in are
    // discarded.
    if (same) return;

    // The comparison avoids wrapping below zero for the first menus. If 8 generations were kept,
    // generation 10 would give threshold 2: 0 and 1 are dropped, 2 and later stay.
    std::uint64_t threshold = generation >= kept_generations ? generation - kept_generations : 0;
    // The actions go into the map before the desktop gets the menu, so a click on a new entry
    // finds its action at once. Keeping some older generations lets a click on a menu that was
    // already open still work.
    state.tray_actions.with([&](std::unordered_map<std::string, TrayAction>& map) {
        for (std::size_t i = 0; i < actions.size(); ++i) {
            map.insert_or_assign("tray:" + std::to_string(generation) + ":" + std::to_string(i), std::move(actions[i]));
        }
        std::erase_if(map, [&](const auto& entry) {
            auto of = id_generation(entry.first);
            // Keys from which no generation can be read are kept.
            return of && *of < threshold;
        });
    });

    std::string id(tray_id);
    if (kit.has_tray(id)) {
        // An existing tray only gets a new menu; its icon and event callback stay. If the desktop
        // refuses, the signature is not stored, so the next build tries again even with the same
        // content.
        if (kit.set_tray_menu(id, std::move(menu))) store_signature(state, std::move(signature));
        return;
    }
    desktop_kit::RgbaImage icon = tray_icon_image();
    // The pixel buffer must hold exactly four bytes per pixel. The product is computed in
    // `size_t`, so large 32-bit sizes do not wrap.
    if (icon.width == 0 || icon.pixels.size() != std::size_t{icon.width} * icon.height * 4) {
        host_log::host_log(kit, log_category, "failed to load tray icon");
        return;
    }
    // The callback keeps a plain pointer, so the kit must outlive the tray it creates.
    desktop_kit::Kit* handle = &kit;
    desktop_kit::TraySpec spec{id, std::move(icon), {}, std::move(menu),
                               [handle](const std::string& entry_id) { handle_tray_menu_event(*handle, entry_id); }};
    if (kit.create_tray(std::move(spec))) store_signature(state, std::move(signature));
}

void set_tray_action_handler(desktop_kit::Kit& kit, std::function<void(desktop_kit::Kit&, const TrayAction&)> f) {
    // The handler is kept in the kit's managed state, where the click handling looks it up. Until
    // one is set, clicks have no effect.
    kit.manage(std::make_shared<TrayActionHandler>(TrayActionHandler{std::move(f)}));
}

// Returns a copy, so the action stays valid after the lock is released, even if a new menu removes
// the map entry meanwhile.
std::optional<TrayAction> lookup_tray_action(app_state::AppState& state, const std::string& entry_id) {
    return state.tray_actions.with([&](std::unordered_map<std::string, TrayAction>& map) -> std::optional<TrayAction> {
        auto it = map.find(entry_id);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

void handle_tray_menu_event(desktop_kit::Kit& kit, const std::string& entry_id) {
    auto state = app_state::try_app_state(kit);
    if (!state) return;
    auto action = lookup_tray_action(*state, entry_id);
    // Ids without an action, such as those of placeholders or of menus dropped from the map, are
    // ignored.
    if (!action) return;
    auto handler = kit.try_state<TrayActionHandler>();
    // Runs with the action map's lock released, so the action may itself rebuild the menu.
    if (handler && handler->perform) handler->perform(kit, *action);
}

void service_failure_text(desktop_kit::Kit& kit, std::string_view context, std::string_view error,
                          std::optional<std::string_view> service_id) {
    auto state = app_state::try_app_state(kit);
    // Failures are not logged once the app is quitting. Without any app state the message is still
    // written.
    if (state && state->quitting.load()) return;
    std::string message = std::string(context) + ": " + std::string(error);
    // The log path is added only when the failure belongs to a known service id.
    if (service_id) {
        std::string log = services::service_log_path(util::logs_dir(), *service_id).string();
        message += " (log: " + support::text::decode_utf8_lossy(log) + ")";
    }
    host_log::host_log(kit, log_category, message);
}

desktop_kit::RgbaImage tray_icon_image() {
    // A ring with a dot: drawn in black, the desktop reads it by its alpha like a template image.
    constexpr std::uint32_t size = 32;
    // All bytes start at zero, which is black and fully transparent, so only alpha values need to
    // be set below.
    desktop_kit::RgbaImage image{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0)};
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            // Measures from the middle of the pixel: columns 0 and 31 give -15.5 and 15.5, which
            // keeps the drawing symmetric.
            double dx = x + 0.5 - size / 2.0;
            double dy = y + 0.5 - size / 2.0;
            double r2 = dx * dx + dy * dy;
            // Squared distances avoid a square root. Pixel (16, 4) gives 0.25 + 132.25 = 132.5,
            // between 100 and 196, so it lies on the ring; (16, 8) gives 56.5 and falls in the
            // clear gap around the dot.
            bool ring = r2 <= 14.0 * 14.0 && r2 >= 10.0 * 10.0;
            bool dot = r2 <= 5.0 * 5.0;
            // Offset 3 is the alpha byte of the pixel; the colour bytes stay black.
            if (ring || dot) image.pixels[(std::size_t{y} * size + x) * 4 + 3] = 255;
        }
    }
    return image;
}

}  // namespace tolvane::tray
