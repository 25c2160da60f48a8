// The service log window of one service and its page command `read_service_log`: the window shows the
// service's start-up log, and only that window, on the application's own page, may read it.
#pragma once

#include "desktop_kit/kit.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane::page_commands {

inline constexpr std::string_view log_access_refused = "Log access is restricted to its local service window";
inline constexpr std::string_view service_not_found = "Service not found";
// The lines of the log one answer carries.
inline constexpr std::size_t log_answer_lines = 1000;

// "service-log-" followed by the workspace hash of the service id.
std::string service_log_label(std::string_view service_id);
// "log.html?id=…", the id form-urlencoded.
std::string service_log_page(std::string_view service_id);

// Opens the service's log window, or brings an open one to the front. Errors: the database's text,
// "Service not found", the kit's text. Any thread but one holding the database lock.
support::Expected<void, std::string> open_service_log_window(desktop_kit::Kit& kit, std::string_view service_id);

// The guard: the caller is the log window of exactly this service, on the application origin.
bool service_log_caller_allowed(std::string_view label, std::string_view page_url, std::string_view service_id);

// {"worktree", "status", "path", "text"} of the service now. Errors: the database's text, "Service not
// found". Blocks (database, file): not on the main thread.
support::Expected<nlohmann::json, std::string> service_log_task(desktop_kit::Kit& kit, std::string_view service_id);

// Runs a blocking task off the main thread.
using BlockingRunner = std::function<void(std::function<void()>)>;

// The page command: reads `id`, applies the guard, then answers from `service_log_task` run through
// `run_blocking`. `kit` must outlive the task.
void read_service_log(desktop_kit::Kit& kit, desktop_kit::PageInvocation& invocation,
                      const BlockingRunner& run_blocking);

}  // namespace tolvane::page_commands
