/*
 * Sends each message to one process-wide hook, or to standard error while none is set; a mutex
 * guards the hook pointer that threads share.
 */
#include "desktop_kit/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace desktop_kit {
namespace {

std::mutex hook_mutex;
std::shared_ptr<const LogHook> current_hook;

void write_stderr(LogLevel level, std::string_view message) {
    std::fprintf(stderr, "[desktop_kit] %s: %.*s\n", to_string(level).data(), static_cast<int>(message.size()),
                 message.data());
}

}  // namespace

std::string_view to_string(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "debug";
        case LogLevel::Info: return "info";
        case LogLevel::Warning: return "warning";
        case LogLevel::Error: return "error";
    }
    return "info";
}

void set_log_hook(LogHook hook) {
    // An empty function becomes a null pointer, the state log() tests for.
    auto next = hook ? std::make_shared<const LogHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(hook_mutex);
    current_hook = std::move(next);
}

void log(LogLevel level, std::string_view message) {
    std::shared_ptr<const LogHook> hook;
    {
        // Only the pointer copy happens under the lock. The hook runs unlocked, so it may call
        // log() or set_log_hook() itself without deadlock, and this reference keeps it alive if it
        // is replaced meanwhile.
        std::lock_guard lock(hook_mutex);
        hook = current_hook;
    }
    if (!hook) {
        write_stderr(level, message);
        return;
    }
    try {
        (*hook)(level, message);
    } catch (...) {
        // A failing logger must not take its caller down; fall back to standard error for this line.
        write_stderr(level, message);
    }
}

}  // namespace desktop_kit
