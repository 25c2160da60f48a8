// The program: one instance per data folder, the application context built on a thread with a large
// stack, the desktop kit with the page commands and plugins, the setup step, then the loop until Quit.
#include "desktop_kit/kit.hpp"
#include "src/app_context.hpp"
#include "src/auth/account_kit.hpp"
#include "src/auth/sign_in.hpp"
#include "src/autostart/autostart.hpp"
#include "src/main/app.hpp"
#include "src/main/single_instance.hpp"
#include "src/page_commands/dispatch.hpp"
#include "src/page_commands/service_log.hpp"
#include "src/tray/menu.hpp"
#include "src/util/util.hpp"
#include "src/windows.hpp"
#include "ui/assets.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvane;

constexpr std::size_t config_stack_bytes = 8 * 1024 * 1024;

// A start that finds the data folder locked tries to hand over this often while the owner comes up.
constexpr int handover_attempts = 25;
constexpr auto handover_retry_pause = std::chrono::milliseconds(200);

int quit_pipe[2] = {-1, -1};

void on_quit_signal(int signal_number) {
    const int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    (void)!write(quit_pipe[1], &byte, 1);
    errno = saved;
}

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached workers may still run: end the process without destroying what they use.
    _exit(code);
}

struct ConfigJob {
    std::optional<support::Expected<desktop::AppContext, std::string>> result;
};

void* build_config(void* arg) {
    auto* job = static_cast<ConfigJob*>(arg);
    try {
        job->result = desktop::build_app_context(desktop_kit::AssetTable(ui::app_assets()));
    } catch (const std::exception& e) {
        job->result = support::Expected<desktop::AppContext, std::string>(support::unexpected(std::string(e.what())));
    }
    return nullptr;
}

desktop::AppContext generate_context() {
    ConfigJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, config_stack_bytes) != 0 ||
        pthread_create(&thread, &attr, build_config, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     job.result ? job.result->error().c_str() : "no result");
        finish(101);
    }
    return std::move(**job.result);
}

std::string current_directory() {
    std::vector<char> buf(4096);
    if (getcwd(buf.data(), buf.size())) return buf.data();
    return {};
}

page_commands::TaskCommand onboarding_command(desktop_kit::Kit& kit, std::shared_ptr<app::AppRuntime> runtime) {
    return [&kit, runtime](desktop_kit::PageInvocation& invocation) {
        const auto& call = invocation.call;
        auto action = page_commands::text_argument(call.args, "action", page_commands::command::onboarding, true);
        if (!action) return invocation.reply.reject(action.error());
        auto path = page_commands::text_argument(call.args, "path", page_commands::command::onboarding, false);
        if (!path) return invocation.reply.reject(path.error());
        if (!page_commands::onboarding_caller_allowed(call.webview_label, call.page_url.value_or(""), **action)) {
            return invocation.reply.reject(std::string(page_commands::refusal::onboarding));
        }
        auto hold = kit.hold();
        if (!hold) return invocation.reply.reject("the application is closing");
        app::run_blocking(*runtime, [hold = std::make_shared<desktop_kit::KitHold>(std::move(*hold)),
                                     reply = std::make_shared<desktop_kit::PageReply>(std::move(invocation.reply)),
                                     label = call.window_label, action = **action, path = *path] {
            auto answer = app::onboarding_task(hold->kit(), label, action, path);
            if (answer) reply->resolve(std::move(*answer));
            else reply->reject(answer.error());
        });
    };
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arguments(argv + 1, argv + argc);

    // Single instance: a second start hands its arguments over and ends. Only the instance that holds the
    // data folder's lock may listen (and so remove a stale socket): a start that lost the race for the
    // lock hands over once the owner listens, or gives up.
    const auto data_dir = util::data_dir();
    std::optional<std::filesystem::path> socket;
    const single_instance::Handover handover{arguments, current_directory()};
    if (auto folder = single_instance::socket_folder()) {
        socket = single_instance::socket_path(*folder, data_dir);
        if (single_instance::hand_over(*socket, handover)) finish(0);
    } else {
        std::fprintf(stderr, "[lifecycle] single instance unavailable: %s\n", folder.error().c_str());
    }
    auto lock = single_instance::lock_data_folder(data_dir);
    if (!lock) {
        for (int attempt = 0; socket && attempt < handover_attempts; ++attempt) {
            std::this_thread::sleep_for(handover_retry_pause);
            if (single_instance::hand_over(*socket, handover)) finish(0);
        }
        std::fprintf(stderr, "error while building Tolvane desktop: failed to open desktop database: %s\n",
                     lock.error().c_str());
        finish(101);
    }

    auto context = generate_context();

    desktop_kit::KitOptions options;
    options.program_name = "tolvane";
    options.assets = context.assets;
    options.page_scripts = context.page_scripts;
    options.default_window_icon = context.default_window_icon;
    options.opening_urls = desktop_kit::deep_link_arguments(argc, argv, desktop::deep_link_scheme);
    auto kit_owner = desktop_kit::create_kit(std::move(options));
    // The kit lives until the process ends.
    desktop_kit::Kit& kit = *kit_owner.release();
    if (kit.backend_name() == "headless") {
        std::fputs("[lifecycle] no display: running with the headless back-end (no windows or tray)\n", stderr);
    }

    auto runtime = app::make_app_runtime();

    // SIGTERM and SIGINT take the Quit path on the main thread. Whichever thread the signal lands on, the
    // handler only writes its number to a pipe; a thread of ours reads it outside signal context.
    if (pipe2(quit_pipe, O_CLOEXEC) == 0) {
        struct sigaction action {};
        action.sa_handler = on_quit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        std::thread([&kit] {
            unsigned char signal_number = 0;
            while (true) {
                ssize_t n = read(quit_pipe[0], &signal_number, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n != 1) return;
                kit.post_to_main([&kit, signal_number] {
                    app::quit(kit, signal_number == SIGTERM ? "quit requested by SIGTERM" : "quit requested by SIGINT");
                });
            }
        }).detach();
    }


    // 1. Page commands.
    const auto policy = context.access_policy;
    kit.set_access_check([policy](const desktop_kit::PageCall& call) {
        if (call.command == desktop_kit::listen_command) return desktop::is_app_origin(call.page_url.value_or(""));
        return policy.admits(call);
    });
    page_commands::PageCommands commands;
    commands.version = std::string(desktop::app_version);
    auto blocking = [runtime](std::function<void()> work) { app::run_blocking(*runtime, std::move(work)); };
    commands.auth_action = [&kit, blocking](desktop_kit::PageInvocation& invocation) {
        auto services = auth::account_services(kit);
        if (!services) return invocation.reply.reject("the sign-in service is not ready");
        auth::auth_action(services, kit, invocation, blocking);
    };
    commands.read_service_log = [&kit, blocking](desktop_kit::PageInvocation& invocation) {
        page_commands::read_service_log(kit, invocation, blocking);
    };
    commands.onboarding_action = onboarding_command(kit, runtime);
    kit.set_command_dispatcher(page_commands::page_command_dispatcher(kit, std::move(commands)));

    // 2. Single instance: later starts hand their links to this one; the window is left alone.
    if (socket) {
        auto listening = single_instance::listen(*socket, [&kit](single_instance::Handover handover) {
            std::vector<std::string> links;
            for (const auto& arg : handover.arguments) {
                std::vector<const char*> one{"tolvane", arg.c_str()};
                for (auto& link : desktop_kit::deep_link_arguments(2, one.data(), desktop::deep_link_scheme)) {
                    links.push_back(std::move(link));
                }
            }
            if (!links.empty()) kit.deliver_deep_links(std::move(links));
        });
        if (!listening) std::fprintf(stderr, "[lifecycle] single instance unavailable: %s\n", listening.error().c_str());
    }
    // 3 to 6. Deep links come with the kit; launch at login; dialogs and the clipboard are the kit's.
    kit.manage(std::make_shared<autostart::LaunchAtLogin>(
        autostart::LaunchAtLogin::for_this_program(std::string(desktop::product_name))));
    tray::set_tray_action_handler(kit, [](desktop_kit::Kit& k, const app_state::TrayAction& action) {
        app::handle_tray_action(k, action);
    });

    // 7. The setup step.
    if (auto ready = app::setup(kit, runtime); !ready) {
        std::fprintf(stderr, "error while building Tolvane desktop: %s\n", ready.error().c_str());
        finish(101);
    }

    int code = kit.run(app::run_event_handler);
    finish(code);
}
