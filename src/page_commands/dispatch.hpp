// The page commands: the one dispatcher the application registers with the desktop kit, the window
// guards of its five commands, and the bodies of `about_action` and `deeplink_action`.
//
// Every command serves one kind of window. It reads its arguments, then checks that the call comes from
// a page on the application origin in a window of its own kind (and, for some, its own page and
// actions), and only then has any effect; every other caller gets the command's one refusal sentence.
#pragma once

#include "desktop_kit/kit.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::page_commands {

namespace command {
inline constexpr std::string_view auth = "auth_action";
inline constexpr std::string_view onboarding = "onboarding_action";
inline constexpr std::string_view read_service_log = "read_service_log";
inline constexpr std::string_view about = "about_action";
inline constexpr std::string_view deeplink = "deeplink_action";
}  // namespace command

namespace refusal {
inline constexpr std::string_view onboarding = "This action is only available in its local setup window";
inline constexpr std::string_view about = "This action is only available in the local About window";
inline constexpr std::string_view deeplink = "This action is only available in its local deep-link window";
}  // namespace refusal

inline constexpr std::string_view unknown_about_action = "Unknown About action";
inline constexpr std::string_view confirmation_gone = "This confirmation is no longer available";
inline constexpr std::string_view deeplink_label_prefix = "deeplink-confirm-";
inline constexpr std::string_view deeplink_page_path = "/deeplink.html";
// The page bridge's text when the calling web view's address cannot be read.
inline constexpr std::string_view unreadable_address = "failed to read the page address of the calling window";

// The kit's argument check of one text argument: present as a text, or (optional) absent or null.
// Errors: "invalid args `{key}` for command `{command}`: missing required key" or "…: invalid type,
// expected a string".
support::Expected<std::optional<std::string>, std::string> text_argument(const nlohmann::json& args,
                                                                         std::string_view key,
                                                                         std::string_view command, bool required);

// The path of an absolute URL (without query and fragment); none when it does not parse.
std::optional<std::string> url_path(std::string_view url);

// Window guards, on the label of the calling web view and its current address.
bool about_caller_allowed(std::string_view label, std::string_view page_url);
bool deeplink_caller_allowed(std::string_view label, std::string_view page_url, std::string_view action);
bool onboarding_caller_allowed(std::string_view label, std::string_view page_url, std::string_view action);

using Answer = support::Expected<nlohmann::json, std::string>;

// "info" answers {"version": version}; "close" asks the calling window to close and answers null.
Answer about_action(desktop_kit::Kit& kit, const desktop_kit::PageCall& call, std::string_view action,
                    std::string_view version);
// "read" answers the pending confirmation's details; "open" and "cancel" send the decision, then ask
// the window to close, and answer null whatever became of either.
Answer deeplink_action(desktop_kit::Kit& kit, const desktop_kit::PageCall& call, std::string_view action);

// A command that answers through the invocation's reply, possibly later from another thread.
using TaskCommand = std::function<void(desktop_kit::PageInvocation&)>;

struct PageCommands {
    // The three task commands; each starts its own work off the main thread and answers when it ends.
    // One left empty is answered as an unknown command.
    TaskCommand auth_action;
    TaskCommand onboarding_action;
    TaskCommand read_service_log;
    // The application's version as a semantic version text.
    std::string version;
};

// Runs the named command; false (reply untouched) for a name that is none of the five, compared whole
// and case-sensitively. `about_action` and `deeplink_action` are answered before it returns.
bool dispatch_page_command(desktop_kit::Kit& kit, const PageCommands& commands,
                           desktop_kit::PageInvocation& invocation);

// The dispatcher to register with the kit. `kit` must outlive it.
desktop_kit::CommandDispatcher page_command_dispatcher(desktop_kit::Kit& kit, PageCommands commands);

}  // namespace tolvane::page_commands
