// The desktop kit's logging hook. The kit writes to standard error until the application points the
// hook at its own logger.
#pragma once

#include <functional>
#include <string_view>

namespace desktop_kit {

enum class LogLevel { Debug, Info, Warning, Error };

using LogHook = std::function<void(LogLevel, std::string_view message)>;

// Replaces the hook; an empty hook restores the standard-error default. Any thread.
void set_log_hook(LogHook hook);

// Writes one message through the hook. Never throws; any thread.
void log(LogLevel level, std::string_view message);

std::string_view to_string(LogLevel level);

}  // namespace desktop_kit
