// The application's pages in WebKitGTK, through the real kit bridge and the kit's own scheme: each page
// opens in a window of its own kind (the label and page the application uses), talks to the host through
// `window.tolvane.invoke`, and a probe script injected after the bridge checks what the page shows and
// drives it the way a user would (fills a field, clicks a button). The probe reports through the bridge.
//
// About and the shared-workspace confirmation run against the application's own command bodies (the
// version answer, the pending-confirmation details, the close and the decision). Sign-in, set-up and the
// log window get scripted answers here, behind the same window guards the application applies, so that
// each page's own logic is what is checked.
//
// Prints "PAGE_SMOKE <case> ok" or "PAGE_SMOKE <case> FAIL <why>" for each case. Then it puts a text on
// the X clipboard as the tray's Copy does, prints "PAGE_SMOKE_CLIPBOARD <text>" and keeps owning the
// selection until a line arrives on standard input (or 30 s pass), so that another X client can read
// it. Exits 0 when every case passed and the text was written. Needs a display (the GTK back-end).
#include "desktop_kit/kit.hpp"
#include "src/app_context.hpp"
#include "src/auth/sign_in.hpp"
#include "src/deeplink/confirm.hpp"
#include "src/page_commands/dispatch.hpp"
#include "src/page_commands/service_log.hpp"
#include "src/tray/prompts.hpp"
#include "src/windows.hpp"
#include "ui/assets.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using desktop_kit::Json;
using namespace std::chrono_literals;
namespace pc = tolvane::page_commands;

constexpr auto report_limit = 60s;  // a loaded machine starts WebKit's processes slowly
constexpr auto close_limit = 20s;
constexpr auto clipboard_hold_limit = 30s;
constexpr std::string_view report_command = "smoke_report";

constexpr std::string_view log_service_id = "s-smoke-1";
constexpr std::string_view log_text = "> demo@1.0.0 dev\n> node server.js\nlistening on 127.0.0.1:3000";
constexpr std::string_view chosen_folder = "/srv/projects/demo";

// Runs in every page after the bridge. Each case waits for what the page must show, acting where a user
// would, and reports {ok, detail}; `after` runs once the report is answered (a click that closes).
constexpr std::string_view probe_script = R"JS(
(function () {
  "use strict";
  const LIMIT_MS = 20000;
  const byId = (id) => document.getElementById(id);
  const text = (id) => (byId(id) ? byId(id).textContent.trim() : "<missing #" + id + ">");
  function until(check) {
    return new Promise((resolve) => {
      const end = Date.now() + LIMIT_MS;
      const tick = () => {
        let seen = false;
        try { seen = check(); } catch (e) { seen = false; }
        if (seen) return resolve(true);
        if (Date.now() > end) return resolve(false);
        setTimeout(tick, 50);
      };
      tick();
    });
  }
  async function expectText(id, wanted) {
    if (await until(() => text(id) === wanted)) return null;
    return "#" + id + " shows '" + text(id) + "', expected '" + wanted + "'";
  }
  const CASES = {
    "/about.html": async () => {
      const wrong = await expectText("version", "Version " + PARAMS.version);
      return { ok: !wrong, detail: wrong || "", after: () => byId("close").click() };
    },
    "/login.html": async () => {
      if (!(await until(() => !byId("form").hidden && byId("account").hidden))) {
        return { ok: false, detail: "the sign-in form is not shown for a signed-out user" };
      }
      byId("email").value = "Ada@Example.test";
      byId("form").requestSubmit();
      const wrong = await expectText("status", "Code sent to ada@example.test.");
      if (wrong) return { ok: false, detail: wrong + " (error: " + text("error") + ")" };
      if (byId("verification").hidden) return { ok: false, detail: "the code field is not shown" };
      return { ok: true, detail: "" };
    },
    "/setup.html": async () => {
      if (!byId("initialize").disabled) return { ok: false, detail: "Initialize is enabled before a folder is chosen" };
      byId("choose").click();
      let wrong = await expectText("directory", PARAMS.folder);
      if (wrong) return { ok: false, detail: wrong + " (error: " + text("error") + ")" };
      byId("consent").click();
      if (!(await until(() => !byId("initialize").disabled))) {
        return { ok: false, detail: "Initialize stays disabled after the folder and the consent" };
      }
      byId("initialize").click();
      if (!(await until(() => !byId("success").hidden))) {
        return { ok: false, detail: "no success notice (error: " + text("error") + ")" };
      }
      return { ok: true, detail: "" };
    },
    "/log.html": async () => {
      const wrong = (await expectText("log-output", PARAMS.logText)) || (await expectText("status", "running")) ||
        (await expectText("worktree", PARAMS.folder));
      return { ok: !wrong, detail: wrong ? wrong + " (error: " + text("error") + ")" : "" };
    },
    "/deeplink.html": async () => {
      const wrong = (await expectText("workspace", PARAMS.details.workspace)) ||
        (await expectText("endpoint", PARAMS.details.endpoint)) || (await expectText("warning", PARAMS.details.warning));
      if (wrong) return { ok: false, detail: wrong + " (error: " + text("error") + ")" };
      if (byId("open").disabled) return { ok: false, detail: "Open stays disabled after the details arrived" };
      return { ok: true, detail: "", after: () => byId("cancel").click() };
    },
  };
  const run = CASES[window.location.pathname];
  if (!run) return;
  window.addEventListener("load", async () => {
    let result;
    try {
      result = await run();
    } catch (failure) {
      result = { ok: false, detail: "probe failed: " + String(failure) };
    }
    await window.tolvane.invoke(REPORT, { page: window.location.pathname, ok: result.ok, detail: result.detail });
    if (result.ok && result.after) result.after();
  });
})();
)JS";

Json confirmation_details() {
    return Json{{"endpoint", "k51qzi5uqu5dg0example"},
                {"workspace", "7f3a9c"},
                {"link", "tolvane://open/k51qzi5uqu5dg0example/7f3a9c/docs?x=1"},
                {"warning", "This link opens a workspace on another device."},
                {"description", "A peer shares this workspace with you."},
                {"localNotice", ""}};
}

// What the host saw, shared between the main thread, worker replies and the driver.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Json> report;
    std::vector<std::string> destroyed;
    std::vector<Json> calls;  // {"command", "args", "label"} of the scripted commands

    void record_call(const desktop_kit::PageCall& call) {
        std::lock_guard lock(mutex);
        calls.push_back(Json{{"command", call.command}, {"args", call.args}, {"label", call.window_label}});
    }
    bool called(std::string_view command, const Json& subset) {
        std::lock_guard lock(mutex);
        for (const auto& c : calls) {
            if (c["command"] != command) continue;
            bool all = true;
            for (auto it = subset.begin(); it != subset.end(); ++it) {
                if (!c["args"].contains(it.key()) || c["args"][it.key()] != it.value()) all = false;
            }
            if (all) return true;
        }
        return false;
    }
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The scripted commands: each checks the application's window guard for its command first.
pc::PageCommands scripted_commands(desktop_kit::Kit& kit, Observed& observed) {
    pc::PageCommands commands;
    commands.version = std::string(tolvane::desktop::app_version);
    commands.auth_action = [&observed](desktop_kit::PageInvocation& invocation) {
        const auto& call = invocation.call;
        observed.record_call(call);
        if (!tolvane::auth::is_sign_in_caller(call.webview_label, call.page_url.value_or(""))) {
            return invocation.reply.reject("refused by the sign-in window guard");
        }
        const std::string action = call.args.value("action", "");
        if (action == "profile" || action == "requestCode") return invocation.reply.resolve(nullptr);
        invocation.reply.reject("unexpected action " + action);
    };
    commands.onboarding_action = [&observed](desktop_kit::PageInvocation& invocation) {
        const auto& call = invocation.call;
        observed.record_call(call);
        const std::string action = call.args.value("action", "");
        if (!pc::onboarding_caller_allowed(call.webview_label, call.page_url.value_or(""), action)) {
            return invocation.reply.reject(std::string(pc::refusal::onboarding));
        }
        if (action == "chooseDirectory") return invocation.reply.resolve(std::string(chosen_folder));
        if (action == "initialize") return invocation.reply.resolve(Json{{"status", "starting"}});
        invocation.reply.reject("unexpected action " + action);
    };
    commands.read_service_log = [&kit, &observed](desktop_kit::PageInvocation& invocation) {
        const auto& call = invocation.call;
        observed.record_call(call);
        const std::string id = call.args.value("id", "");
        if (!pc::service_log_caller_allowed(call.webview_label, call.page_url.value_or(""), id)) {
            return invocation.reply.reject(std::string(pc::log_access_refused));
        }
        // Answered from another thread, as the application's blocking pool does; the hold keeps the kit.
        auto hold = kit.hold();
        if (!hold) return invocation.reply.reject("the kit is closing");
        std::thread([hold = std::move(*hold), reply = std::move(invocation.reply)]() mutable {
            reply.resolve(Json{{"worktree", std::string(chosen_folder)}, {"path", "/tmp/demo.log"},
                               {"status", "running"}, {"text", std::string(log_text)}});
        }).detach();
    };
    return commands;
}

struct Case {
    std::string name;
    tolvane::desktop::AppWindow window;
    std::string label;  // the window's full label
    std::string page;   // with its query
    bool page_closes;   // the probe's last click closes the window through the host
    // Host-side checks once the page reported; an empty text passes.
    std::function<std::string()> verify;
};

class Driver {
public:
    Driver(desktop_kit::Kit& kit, Observed& observed) : kit_(kit), observed_(observed) {}

    // Runs every case in order; the number that failed.
    int run(const std::vector<Case>& cases) {
        int failed = 0;
        for (const auto& c : cases) {
            std::string why = run_one(c);
            say("PAGE_SMOKE " + c.name + (why.empty() ? " ok" : " FAIL " + why));
            if (!why.empty()) ++failed;
        }
        return failed;
    }

private:
    std::string run_one(const Case& c) {
        {
            std::lock_guard lock(observed_.mutex);
            observed_.report.reset();
        }
        desktop_kit::WindowSpec spec;
        spec.label = c.label;
        spec.page = c.page;
        spec.title = std::string(c.window.title);
        spec.inner_size = c.window.inner_size;
        spec.min_inner_size = c.window.min_inner_size;
        spec.on_event = [this](const desktop_kit::WindowEvent& event) {
            if (event.kind != desktop_kit::WindowEventKind::Destroyed) return;
            std::lock_guard lock(observed_.mutex);
            observed_.destroyed.push_back(event.label);
            observed_.changed.notify_all();
        };
        if (auto opened = kit_.open_window(std::move(spec)); !opened) return "the window did not open: " + opened.error();

        std::unique_lock lock(observed_.mutex);
        if (!observed_.changed.wait_for(lock, report_limit, [&] { return observed_.report.has_value(); })) {
            lock.unlock();
            (void)kit_.close_window(c.label);
            return "the page did not report";
        }
        const Json report = *observed_.report;
        lock.unlock();
        if (report.value("page", "") != "/" + c.page.substr(0, c.page.find('?'))) {
            return "the report came from " + report.value("page", "?");
        }
        if (!report.value("ok", false)) {
            (void)kit_.close_window(c.label);
            return report.value("detail", "the page failed");
        }
        if (!c.page_closes) (void)kit_.close_window(c.label);
        lock.lock();
        const bool closed = observed_.changed.wait_for(lock, close_limit, [&] {
            for (const auto& label : observed_.destroyed) {
                if (label == c.label) return true;
            }
            return false;
        });
        lock.unlock();
        if (!closed) return c.page_closes ? "the page's close did not close the window" : "the window did not close";
        return c.verify ? c.verify() : std::string();
    }

    desktop_kit::Kit& kit_;
    Observed& observed_;
};

std::string probe_with_parameters() {
    const Json params{{"version", std::string(tolvane::desktop::app_version)},
                      {"folder", std::string(chosen_folder)},
                      {"logText", std::string(log_text)},
                      {"details", confirmation_details()}};
    return "const PARAMS = " + params.dump() + ";\nconst REPORT = " + Json(std::string(report_command)).dump() + ";\n" +
           std::string(probe_script);
}

}  // namespace

int main() {
    auto context = tolvane::desktop::build_app_context(desktop_kit::AssetTable(ui::app_assets()));
    if (!context) {
        std::fprintf(stderr, "page-smoke: %s\n", context.error().c_str());
        return 1;
    }
    desktop_kit::KitOptions options;
    options.backend = desktop_kit::KitOptions::Backend::Gtk;
    options.program_name = "tolvane-page-smoke";
    options.assets = context->assets;
    options.page_scripts = context->page_scripts;
    // The probe's constants and body share one script, so that it runs in the page's own scope once.
    options.page_scripts.push_back("(function () {\n" + probe_with_parameters() + "\n})();");
    options.default_window_icon = context->default_window_icon;
    auto kit = desktop_kit::create_kit(std::move(options));
    if (kit->backend_name() != "gtk") {
        say("PAGE_SMOKE setup FAIL no display: the pages need the GTK back-end");
        return 1;
    }

    Observed observed;
    const auto policy = context->access_policy;
    kit->set_access_check([policy](const desktop_kit::PageCall& call) { return policy.admits(call); });
    auto dispatch = pc::page_command_dispatcher(*kit, scripted_commands(*kit, observed));
    kit->set_command_dispatcher([&observed, dispatch](desktop_kit::PageInvocation& invocation) {
        if (invocation.call.command == report_command) {
            {
                std::lock_guard lock(observed.mutex);
                observed.report = invocation.call.args;
                observed.changed.notify_all();
            }
            invocation.reply.resolve(nullptr);
            return true;
        }
        return dispatch(invocation);
    });

    namespace d = tolvane::desktop;
    const std::string confirm_label = tolvane::deeplink::new_confirmation_label();
    auto channel = tolvane::tray::decision_channel();
    auto& decision_receiver = channel.second;
    tolvane::tray::register_prompt(confirm_label, {std::move(channel.first), confirmation_details()});

    std::vector<Case> cases;
    cases.push_back({"about", d::about_window, std::string(d::about_window.label), std::string(d::about_window.page),
                     true, nullptr});
    cases.push_back({"sign-in", d::login_window, std::string(d::login_window.label), std::string(d::login_window.page),
                     false, [&observed] {
                         return observed.called("auth_action", {{"action", "requestCode"}, {"email", "Ada@Example.test"}})
                                    ? std::string()
                                    : std::string("the host got no code request for the typed address");
                     }});
    cases.push_back({"set-up", d::workspace_setup_window, std::string(d::workspace_setup_window.label),
                     std::string(d::workspace_setup_window.page), false, [&observed] {
                         return observed.called("onboarding_action", {{"action", "initialize"}, {"path", std::string(chosen_folder)}})
                                    ? std::string()
                                    : std::string("the host got no set-up of the chosen folder");
                     }});
    cases.push_back({"log", d::service_log_window, pc::service_log_label(log_service_id),
                     std::string(d::service_log_window.page) + "?id=" + std::string(log_service_id), false, nullptr});
    cases.push_back({"deep-link confirmation", d::deeplink_confirm_window, confirm_label,
                     std::string(d::deeplink_confirm_window.page), true, [&confirm_label, &decision_receiver] {
                         // The host removes the entry once the decision is sent, before it closes the window.
                         if (tolvane::tray::prompt_details(confirm_label)) return std::string("the decision was never sent");
                         auto chosen = decision_receiver.wait();
                         return chosen == std::optional<bool>(false) ? std::string()
                                                                      : std::string("the decision was not a cancel");
                     }});

    desktop_kit::Kit& k = *kit;
    auto hold = k.hold();
    std::thread driver([&k, &observed, &cases, hold = std::move(hold)]() mutable {
        int failed = Driver(k, observed).run(cases);
        const std::string text = "tolvane clipboard check " + std::to_string(::getpid());
        if (auto written = k.write_clipboard_text(text); written) {
            say("PAGE_SMOKE_CLIPBOARD " + text);
            // The reader takes the text from this process, the selection's owner: stay until it is done.
            pollfd input{STDIN_FILENO, POLLIN, 0};
            (void)::poll(&input, 1, static_cast<int>(std::chrono::milliseconds(clipboard_hold_limit).count()));
        } else {
            say("PAGE_SMOKE clipboard FAIL " + written.error());
            ++failed;
        }
        k.exit(failed == 0 ? 0 : 1);
        hold.reset();
    });
    int code = kit->run([](desktop_kit::Kit&, desktop_kit::RunEvent& event) {
        // Between cases no window is open: that does not end the run.
        if (auto* request = std::get_if<desktop_kit::ExitRequested>(&event); request && !request->code()) {
            request->prevent_exit();
        }
    });
    driver.join();
    return code;
}
