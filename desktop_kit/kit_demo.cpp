// Opens the kit's test page in a window. By hand it runs until the window is closed. With --check it
// is the end-to-end test under Xvfb: the page exercises the page bridge and reports; the program
// prints KIT_PAGE_OK (or KIT_PAGE_FAIL) once the page has reported and painted, then waits for SIGTERM,
// closes the window, exits through the run events and prints KIT_EXIT_OK when they came in order.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_kit/kit.hpp"
#include "src/app_context.hpp"
#include "src/windows.hpp"
#include "ui/assets.hpp"

namespace {

using desktop_kit::Json;

constexpr auto echo_delay = std::chrono::milliseconds(50);
// A head start for the page's last state to reach the screen; the test then looks until it shows.
constexpr auto paint_delay = std::chrono::milliseconds(300);
constexpr std::string_view window_label = "kit-test";
constexpr std::string_view escape_url = "http://127.0.0.1:8123/escape";

struct Observed {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> refused_navigations;
    std::vector<std::thread> workers;

    void add_event(std::string text) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(text));
    }
};

// SIGTERM and SIGINT write to this pipe; a thread reads it, outside signal context.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    char byte = 1;
    ssize_t written = write(stop_pipe[1], &byte, 1);
    (void)written;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool page_passed(const Json& report, const Observed& observed) {
    const Json* results = report.contains("results") ? &report["results"] : nullptr;
    if (!results || !results->is_object()) return false;
    for (const char* check : {"round-trip", "not-found", "acl", "event", "navigation"}) {
        auto it = results->find(check);
        if (it == results->end() || !it->value("ok", false)) return false;
    }
    for (const auto& url : observed.refused_navigations) {
        if (url == escape_url) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc > 1 && std::string_view(argv[1]) == "--check";

    // SIGTERM and SIGINT reach a thread of our own, which asks the kit to close the window.
    if (pipe(stop_pipe) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    auto context = tolvane::desktop::build_app_context(desktop_kit::AssetTable(ui::kit_test_assets()));
    if (!context) {
        std::fprintf(stderr, "kit-demo: %s\n", context.error().c_str());
        return 101;
    }
    desktop_kit::KitOptions options;
    options.program_name = "tolvane-kit-demo";
    options.assets = context->assets;
    options.page_scripts = context->page_scripts;
    options.default_window_icon = context->default_window_icon;
    auto kit = desktop_kit::create_kit(std::move(options));
    say(std::string("KIT_BACKEND ") + std::string(kit->backend_name()));
    if (check && kit->backend_name() != "gtk") {
        say("KIT_PAGE_FAIL no display: the check needs the GTK back-end");
        return 1;
    }

    Observed observed;
    const auto policy = context->access_policy;
    kit->set_access_check([policy](const desktop_kit::PageCall& call) {
        // The test page may subscribe to host events; everything else follows the application's policy.
        if (call.command == desktop_kit::listen_command) {
            return tolvane::desktop::is_app_origin(call.page_url.value_or(""));
        }
        return policy.admits(call);
    });

    desktop_kit::Kit& k = *kit;
    kit->set_command_dispatcher([&](desktop_kit::PageInvocation& invocation) {
        const auto& call = invocation.call;
        if (call.command == "kit_echo") {
            // Answered later from another thread, as commands on the async runtime will be.
            std::lock_guard lock(observed.mutex);
            observed.workers.emplace_back([reply = std::move(invocation.reply), text = call.args.value("text", "")]() mutable {
                std::this_thread::sleep_for(echo_delay);
                reply.resolve(Json{{"echo", text}});
            });
            return true;
        }
        if (call.command == "kit_emit") {
            std::lock_guard lock(observed.mutex);
            observed.workers.emplace_back([&k] { k.emit_to_all("kit-test-event", Json{{"n", 42}}); });
            invocation.reply.resolve(nullptr);
            return true;
        }
        if (call.command == "kit_report") {
            say("KIT_PAGE_REPORT " + call.args.dump());
            bool passed = page_passed(call.args, observed);
            invocation.reply.resolve(nullptr);
            std::lock_guard lock(observed.mutex);
            observed.workers.emplace_back([&k, passed] {
                std::this_thread::sleep_for(paint_delay);
                k.post_to_main([passed] { say(passed ? "KIT_PAGE_OK" : "KIT_PAGE_FAIL"); });
            });
            return true;
        }
        return false;
    });

    desktop_kit::WindowSpec spec;
    spec.label = window_label;
    spec.page = "index.html";
    spec.title = "Desktop kit test";
    spec.inner_size = {900, 700};
    spec.min_inner_size = desktop_kit::Size{640, 620};
    spec.navigation_guard = [&observed](std::string_view url) {
        bool allowed = tolvane::desktop::is_app_origin(url);
        if (!allowed) {
            std::lock_guard lock(observed.mutex);
            observed.refused_navigations.emplace_back(url);
        }
        return allowed;
    };
    spec.on_event = [&observed](const desktop_kit::WindowEvent& event) {
        if (event.kind == desktop_kit::WindowEventKind::Destroyed) observed.add_event("window-destroyed");
    };
    if (auto opened = kit->open_window(std::move(spec)); !opened) {
        std::fprintf(stderr, "kit-demo: %s\n", opened.error().c_str());
        return 1;
    }

    std::thread stopper([&k] {
        char byte = 0;
        ssize_t got = 0;
        do {
            got = read(stop_pipe[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) return;
        if (!k.close_window(window_label)) k.exit(0);
    });
    stopper.detach();

    int code = kit->run([&](desktop_kit::Kit& app, desktop_kit::RunEvent& event) {
        if (std::holds_alternative<desktop_kit::Ready>(event)) observed.add_event("ready");
        if (auto* request = std::get_if<desktop_kit::ExitRequested>(&event)) {
            if (!request->code()) {
                observed.add_event("exit-requested-none");
                if (check) {
                    // As the application does: the last window closing does not end it; an explicit exit does.
                    request->prevent_exit();
                    app.exit(0);
                }
            } else {
                observed.add_event("exit-requested-" + std::to_string(*request->code()));
            }
        }
        if (auto* exit = std::get_if<desktop_kit::Exit>(&event)) observed.add_event("exit-" + std::to_string(exit->code));
    });

    std::vector<std::thread> workers;
    {
        std::lock_guard lock(observed.mutex);
        workers.swap(observed.workers);
    }
    for (auto& worker : workers) worker.join();

    std::string sequence;
    for (const auto& event : observed.events) sequence += (sequence.empty() ? "" : ",") + event;
    say("KIT_RUN_EVENTS " + sequence);
    if (check) {
        const std::string expected = "ready,window-destroyed,exit-requested-none,exit-requested-0,exit-0";
        say(sequence == expected && code == 0 ? "KIT_EXIT_OK" : "KIT_EXIT_FAIL expected " + expected);
        return sequence == expected && code == 0 ? 0 : 1;
    }
    return code;
}
