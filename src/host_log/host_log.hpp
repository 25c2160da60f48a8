// The host log: the desktop side's one logging operation. One call reaches standard error, the newest
// lines kept in `AppState`, the file "host.log" in the logs folder, and the page event "log" of every
// page that listens.
//
// The daemon's structured logging is separate and does not pass through here.
#pragma once

#include "desktop_kit/kit.hpp"

#include <cstdint>
#include <string_view>

namespace tolvane::host_log {

inline constexpr std::string_view file_name = "host.log";
// A file that has grown past this many bytes is deleted before the next line is written.
inline constexpr std::uintmax_t max_file_bytes = 1024 * 1024;
inline constexpr std::string_view page_event = "log";

// Logs `message` under `category` (a short lower-case word written unchanged). Only trailing
// white space is removed from the message; an empty or all-blank message produces nothing anywhere.
// Writes "[{category}] {message}" to standard error, keeps it in `AppState` (the newest 2000 lines),
// appends "{now_millis} [{category}] {message}\n" to host.log, and emits {"source": category,
// "line": message}. Never fails towards the caller: file and page-event problems are swallowed.
// Any thread; only the in-memory list is locked, briefly. Before `AppState` exists the line goes
// everywhere but the in-memory list.
void host_log(desktop_kit::Kit& kit, std::string_view category, std::string_view message);

}  // namespace tolvane::host_log
