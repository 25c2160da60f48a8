/*
 * Routes a page's command by name to its handler and sees that it gets an answer. The about and
 * deeplink commands are answered before the dispatcher returns, while the other three go to tasks
 * supplied in `PageCommands`, which receive the invocation and reply themselves. Callers are
 * judged by the window label and page address the call carries, not by its arguments. Handlers run
 * through `run_now` return an `Answer` and leave the reply to it.
 */
#include "src/page_commands/dispatch.hpp"

#include "src/tray/prompts.hpp"
#include "src/windows.hpp"
#include "support/url/url.hpp"

#include <utility>

namespace tolvane::page_commands {

using Json = nlohmann::json;
using support::unexpected;

namespace {

Answer refuse(std::string_view text) { return unexpected(std::string(text)); }

// Reads the one required `action` argument, runs `body` with it and answers the call.
template <class Body>
void run_now(desktop_kit::PageInvocation& invocation, std::string_view name, Body&& body) {
    auto& reply = invocation.reply;
    // Because `required` is true, success here means a string is present, so the double
    // dereference below never meets an empty optional.
    auto action = text_argument(invocation.call.args, "action", name, true);
    if (!action) return reply.reject(std::move(action).error());
    Answer answer = body(**action);
    if (answer) reply.resolve(std::move(*answer));
    else reply.reject(std::move(answer).error());
}

}  // namespace

// An empty optional means an optional argument was absent or null. For an optional "path",
// {"path": null} gives empty, while {"path": 5} is an invalid type. When required, null is an
// invalid type as well, and arguments that are not an object count as a missing key.
support::Expected<std::optional<std::string>, std::string> text_argument(const Json& args, std::string_view key,
                                                                         std::string_view command, bool required) {
    const bool is_object = args.is_object();
    auto it = is_object ? args.find(key) : args.end();
    const bool present = is_object && it != args.end();
    if (present && it->is_string()) return std::optional<std::string>(it->get<std::string>());
    if (!required && (!present || it->is_null())) return std::optional<std::string>();
    std::string what = present ? "invalid type, expected a string" : "missing required key";
    return unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + what);
}

std::optional<std::string> url_path(std::string_view url) {
    auto parsed = support::url::Url::parse(url);
    if (!parsed) return std::nullopt;
    return std::string(parsed->path());
}

bool about_caller_allowed(std::string_view label, std::string_view page_url) {
    return label == "about" && desktop::is_app_origin(page_url);
}

bool deeplink_caller_allowed(std::string_view label, std::string_view page_url, std::string_view action) {
    if (!label.starts_with(deeplink_label_prefix)) return false;
    // An address that does not parse gives an empty optional from `url_path`, which compares
    // unequal to the expected path and is refused.
    if (!desktop::is_app_origin(page_url) || url_path(page_url) != deeplink_page_path) return false;
    return action == "read" || action == "open" || action == "cancel";
}

// Each first-run window may use only its own two actions: "initialize" from the welcome window is
// refused, although the workspace setup window may send it.
bool onboarding_caller_allowed(std::string_view label, std::string_view page_url, std::string_view action) {
    if (!desktop::is_app_origin(page_url)) return false;
    if (label == desktop::welcome_window.label) return action == "setup" || action == "dismiss";
    if (label == desktop::workspace_setup_window.label) return action == "chooseDirectory" || action == "initialize";
    return false;
}

Answer about_action(desktop_kit::Kit& kit, const desktop_kit::PageCall& call, std::string_view action,
                    std::string_view version) {
    // Must come before the dereference of `page_url` below, and gives a missing address its own
    // error text.
    if (!call.page_url) return refuse(unreadable_address);
    if (!about_caller_allowed(call.webview_label, *call.page_url)) return refuse(refusal::about);
    if (action == "info") return Json{{"version", std::string(version)}};
    if (action == "close") {
        // The label comes from the call, so a page can close only its own window.
        auto closed = kit.close_window(call.webview_label);
        if (!closed) return unexpected(std::move(closed).error());
        return Json(nullptr);
    }
    return refuse(unknown_about_action);
}

// The caller's label is also the key of its prompt, so a window can read or decide only its own.
// The caller check admits just "read", "open" and "cancel"; past the read branch, anything but
// "open" is therefore a cancel.
Answer deeplink_action(desktop_kit::Kit& kit, const desktop_kit::PageCall& call, std::string_view action) {
    if (!call.page_url) return refuse(unreadable_address);
    if (!deeplink_caller_allowed(call.webview_label, *call.page_url, action)) return refuse(refusal::deeplink);
    if (action == "read") {
        auto details = tray::prompt_details(call.webview_label);
        // The prompt may already be gone while its window is still up; the page then gets an error
        // instead of details.
        if (!details) return refuse(confirmation_gone);
        return std::move(*details);
    }
    // The decision goes out before the window is asked to close; neither outcome is reported.
    tray::resolve_prompt(call.webview_label, action == "open");
    (void)kit.close_window(call.webview_label);
    return Json(nullptr);
}

// True means the command was taken on, whether it ends resolved or rejected; a task may still be
// working and reply later. False means the name matched nothing usable, and the reply has not been
// touched.
bool dispatch_page_command(desktop_kit::Kit& kit, const PageCommands& commands,
                           desktop_kit::PageInvocation& invocation) {
    const std::string& name = invocation.call.command;
    if (name == command::about) {
        run_now(invocation, command::about,
                [&](const std::string& action) { return about_action(kit, invocation.call, action, commands.version); });
        return true;
    }
    if (name == command::deeplink) {
        run_now(invocation, command::deeplink,
                [&](const std::string& action) { return deeplink_action(kit, invocation.call, action); });
        return true;
    }
    const TaskCommand* task = nullptr;
    if (name == command::auth) task = &commands.auth_action;
    else if (name == command::onboarding) task = &commands.onboarding_action;
    else if (name == command::read_service_log) task = &commands.read_service_log;
    // A known command whose task was left unset is treated like an unknown name instead of being
    // called.
    if (!task || !*task) return false;
    (*task)(invocation);
    return true;
}

desktop_kit::CommandDispatcher page_command_dispatcher(desktop_kit::Kit& kit, PageCommands commands) {
    // The commands move into the callable and live as long as it does, but the kit is held by
    // reference and must outlive it.
    return [&kit, commands = std::move(commands)](desktop_kit::PageInvocation& invocation) {
        return dispatch_page_command(kit, commands, invocation);
    };
}

}  // namespace tolvane::page_commands
