/*
 * Runs the desktop side of an application on one main thread: the event loop, a registry of
 * windows and trays, dialogs, and a message bridge to the pages. Calls from other threads become
 * tasks on the main queue, and the registry is used inside those tasks, so it has no lock of its
 * own. Back-ends supply the native objects and report closes, page messages and tray clicks, which
 * turn into handler calls. Closing the last window or calling exit() leads to an exit request,
 * which ends the loop unless a handler prevents it.
 */
#include "desktop_kit/kit.hpp"

#include <condition_variable>

#include <exception>
#include <utility>

#include "desktop_kit/headless_kit.hpp"
#include "desktop_kit/log.hpp"
#include "desktop_kit/main_queue.hpp"
#include "desktop_kit/origin.hpp"

#ifdef TOLVANE_DESKTOP_GTK
#include "desktop_kit/gtk_kit.hpp"
#endif

namespace desktop_kit {
namespace {

// Page side of the bridge. invoke posts the JSON text {cmd, args} and expects {ok, value} or {ok,
// error} back, the shape encode_page_outcome writes, so both must change together. The early
// return matters when the script runs twice in one page: the property cannot be redefined, and the
// first copy holds the listeners. deliver walks a copy of the list, so a handler may unlisten
// while it runs. unlisten drops the handler in the page only; the host keeps the event name until
// page_committed.
constexpr std::string_view bridge_script = R"js((function () {
  "use strict";
  if (window.tolvane) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tolvaneBridge;
  var listeners = new Map();

  function invoke(command, args) {
    if (!channel) return Promise.reject("the page bridge is not available");
    var message;
    try {
      message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(message).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var entry = { handler: handler };
    // Registered before asking the host, so that no event sent right after the answer is missed.
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(entry);
    function unlisten() {
      var list = listeners.get(name) || [];
      var at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    }
    return invoke("kit:event.listen", { event: name }).then(function () {
      return unlisten;
    }, function (error) {
      unlisten();
      throw error;
    });
  }

  function deliver(event, payload) {
    (listeners.get(event) || []).slice().forEach(function (entry) {
      try {
        entry.handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, "tolvane", {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    enumerable: false,
    configurable: false,
    writable: false
  });
})();
)js";

std::string ended_text() { return "the event loop has ended"; }

std::string no_window_text(std::string_view label) {
    return "no window labelled \"" + std::string(label) + "\"";
}

// Joins the two layers a main-thread call can fail in: the outer error means the task could not be
// run, the inner one is the task's own. For example, a missing window arrives as an outer success
// holding an inner error, and the caller sees just that error.
template <class T>
Result<T> flatten(Result<Result<T>> nested) {
    if (!nested) return support::unexpected(std::move(nested).error());
    return std::move(nested).value();
}

}  // namespace

// ---- Texts and small helpers --------------------------------------------------------------------------

bool is_kit_command(std::string_view command) { return command.starts_with(kit_command_prefix); }

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string_view page_bridge_script() { return bridge_script; }

// Wraps an outcome for the page script: a value of 5 becomes {"ok":true,"value":5}, and an error
// "x" becomes {"ok":false,"error":"x"}.
std::string encode_page_outcome(const Result<Json>& outcome) {
    Json envelope = Json::object();
    if (outcome) {
        envelope["ok"] = true;
        envelope["value"] = outcome.value();
    } else {
        envelope["ok"] = false;
        envelope["error"] = outcome.error();
    }
    // ASCII output keeps the text safe to embed anywhere; invalid UTF-8 is replaced, never thrown on.
    return envelope.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// ---- PageReply ----------------------------------------------------------------------------------------

PageReply::PageReply(std::shared_ptr<MainQueue> queue, Kit* kit, std::uint64_t id, std::string command)
    : queue_(std::move(queue)), kit_(kit), id_(id), command_(std::move(command)) {}

// A non-null queue_ marks a reply that still owes an answer. Clearing it in the source leaves one
// owner, so the moved-from object's destructor stays silent.
PageReply::PageReply(PageReply&& other) noexcept
    : queue_(std::move(other.queue_)), kit_(other.kit_), id_(other.id_), command_(std::move(other.command_)) {
    other.queue_ = nullptr;
}

PageReply& PageReply::operator=(PageReply&& other) noexcept {
    if (this != &other) {
        // The call this object held until now is answered first; otherwise its page promise would
        // stay unsettled once the id is overwritten.
        if (queue_) answer(support::unexpected("Command " + command_ + " ended without an answer"));
        queue_ = std::move(other.queue_);
        other.queue_ = nullptr;
        kit_ = other.kit_;
        id_ = other.id_;
        command_ = std::move(other.command_);
    }
    return *this;
}

// A command that drops its reply on some path still gets an answer, so the page sees an error
// instead of waiting forever.
PageReply::~PageReply() {
    if (queue_) answer(support::unexpected("Command " + command_ + " ended without an answer"));
}

void PageReply::resolve(Json value) {
    if (queue_) answer(std::move(value));
}

void PageReply::reject(std::string message) {
    if (queue_) answer(support::unexpected(std::move(message)));
}

// Needs a non-null queue_, which the callers check. Taking it out first makes this the one answer:
// a later resolve, reject or destructor finds null and does nothing. Any thread holding the reply
// may get here, since kit_ is just copied and is used inside the queued task.
void PageReply::answer(Result<Json> outcome) {
    auto queue = std::move(queue_);
    queue_ = nullptr;
    // Answers travel through the main queue, so they run only while the kit is alive; once the loop
    // has ended they are dropped with it.
    queue->post([kit = kit_, id = id_, outcome = std::move(outcome)]() mutable {
        kit->answer_page_call(id, std::move(outcome));
    });
}

// ---- Kit ----------------------------------------------------------------------------------------------

namespace detail {
// Shared by the kit and its holds. The mutex guards both count and closed, so no hold can slip in
// between the destructor's check for zero and the end of the kit.
struct HoldCount {
    std::mutex mutex;
    std::condition_variable released;
    std::size_t count = 0;
    bool closed = false;
};
}  // namespace detail

KitHold& KitHold::operator=(KitHold&& other) noexcept {
    if (this != &other) {
        // The old hold is given back before the new one is taken over, or its count would never
        // drop and the kit's destructor would wait for good.
        release();
        kit_ = other.kit_;
        count_ = std::move(other.count_);
    }
    return *this;
}

KitHold::~KitHold() { release(); }

void KitHold::release() {
    if (!count_) return;
    // The local pointer outlives the lock below it. Once the count reaches zero the kit may be
    // destroyed, and this keeps the mutex alive until it has been unlocked.
    auto count = std::move(count_);
    count_.reset();
    std::lock_guard lock(count->mutex);
    if (--count->count == 0) count->released.notify_all();
}

// Gives a thread the right to use the kit until the hold is released; empty once shutdown has
// begun, so callers must check before touching the kit.
std::optional<KitHold> Kit::hold() {
    std::lock_guard lock(holds_->mutex);
    if (holds_->closed) return std::nullopt;
    ++holds_->count;
    return KitHold(*this, holds_);
}

std::size_t Kit::holds() const {
    std::lock_guard lock(holds_->mutex);
    return holds_->count;
}

Result<void> Kit::write_clipboard_text(std::string text) {
    // Capturing text by reference relies on call_on_main coming back after the task is done or
    // dropped. The outer result tells whether the task ran, the inner one whether the back-end
    // took the text.
    auto done = call_on_main([this, &text] { return set_clipboard_text(text); });
    if (!done) return support::unexpected(done.error());
    return *done;
}

// The constructing thread is recorded as the main thread, so build the kit on the thread that will
// call run().
Kit::Kit(KitOptions options)
    : options_(std::move(options)), holds_(std::make_shared<detail::HoldCount>()), main_thread_(std::this_thread::get_id()), queue_(std::make_shared<MainQueue>()) {}

Kit::~Kit() {
    // The queue must close before the wait below. A held thread waiting for main-thread work would
    // otherwise block on this thread while this thread waits for its hold.
    shutdown();
    // Held threads find every main-thread request failing now, so they end soon; the kit's state
    // (registry, queue) stays whole until they have.
    std::unique_lock lock(holds_->mutex);
    holds_->closed = true;
    holds_->released.wait(lock, [this] { return holds_->count == 0; });
}

// Safe to repeat, as a back-end's destructor and the base destructor may both call it. New holds
// and new work are refused first. shut_down_ is set before any native object dies, so a
// destruction notice sent from inside that cleanup returns early. The maps are emptied before
// their contents are freed, so a lookup made meanwhile finds nothing rather than a half-destroyed
// entry.
void Kit::shutdown() {
    if (shut_down_) return;
    {
        std::lock_guard lock(holds_->mutex);
        holds_->closed = true;
    }
    queue_->close();
    shut_down_ = true;
    auto windows = std::move(windows_);
    windows_.clear();
    windows.clear();
    auto trays = std::move(trays_);
    trays_.clear();
    trays.clear();
}

int Kit::run(RunEventHandler handler) {
    start(std::move(handler));
    // If Exit was delivered already, its request to quit came before there was a loop to stop, so
    // the loop must not be entered.
    if (!exit_sent_) run_native_loop();
    // Work queued after the exit is dropped; threads waiting on the main thread get an error.
    queue_->close();
    return exit_code_;
}

void Kit::start(RunEventHandler handler) {
    handler_ = std::move(handler);
    RunEvent ready = Ready{};
    deliver(ready);
}

void Kit::run_native_loop() {
    // process_exit_request sets exit_sent_ before it calls quit_native_loop, so a wait that ends
    // for that reason finds the condition false and the loop stops.
    while (!exit_sent_ && !queue_->closed()) {
        queue_->wait_for_work();
        queue_->run_pending();
    }
}

void Kit::quit_native_loop() { queue_->stop_waiting(); }

// ---- Blocking dialogs

template <class T>
Result<T> Kit::wait_for_dialog(std::function<void(DialogReply<T>)> show) {
    // The dialog is shown by a queued task that needs the main thread. Waiting here on that same
    // thread would keep the task from running, so the call is refused instead of hanging.
    if (is_main_thread()) {
        return support::unexpected(std::string("a dialog cannot wait on the main thread"));
    }
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    // The task owns the promise until it runs; dropped unrun, it breaks the promise and wakes us.
    bool queued = post_to_main([promise = std::move(promise), show = std::move(show)]() mutable {
        show(DialogReply<T>(std::move(promise)));
    });
    if (!queued) return support::unexpected(std::string("the event loop has ended"));
    try {
        return future.get();
    } catch (const std::future_error&) {
        return support::unexpected(std::string("the event loop has ended"));
    }
}

Result<int> Kit::message_box(MessageBoxSpec spec) {
    return wait_for_dialog<int>([this, spec = std::move(spec)](DialogReply<int> reply) {
        show_message_box(spec, std::move(reply));
    });
}

Result<std::optional<std::string>> Kit::pick_folder() {
    return wait_for_dialog<std::optional<std::string>>(
        [this](DialogReply<std::optional<std::string>> reply) { show_folder_chooser(std::move(reply)); });
}

void Kit::exit(std::int32_t code) {
    // Queued even when called on the main thread, so the caller's current work finishes first and
    // exit() returns before any exit event is delivered.
    if (!post_to_main([this, code] { process_exit_request(code); })) {
        log(LogLevel::Debug, "exit requested after the event loop ended");
    }
}

bool Kit::exited() const { return exit_sent_; }

// Decides whether the loop ends. A code comes from exit(); nullopt means the last window closed
// and gives code 0. With exit(3), handlers see ExitRequested with 3, and if none prevents it Exit
// carries 3 and run() returns 3. exit_sent_ is set before Exit is delivered, so a handler of that
// event can no longer open windows or start a second exit.
void Kit::process_exit_request(std::optional<std::int32_t> code) {
    if (exit_sent_ || shut_down_) return;
    RunEvent request = ExitRequested(code);
    deliver(request);
    // The object handed to the handler is read again here, which is how a handler's refusal gets
    // back.
    if (auto* seen = std::get_if<ExitRequested>(&request); seen && seen->exit_prevented()) return;
    exit_code_ = code.value_or(0);
    exit_sent_ = true;
    RunEvent exit_event = Exit{exit_code_};
    deliver(exit_event);
    quit_native_loop();
}

// Exceptions stop here so that a failing handler cannot unwind through the loop or native code. A
// handler that throws on an exit request before preventing it lets the exit go ahead.
void Kit::deliver(RunEvent& event) {
    if (!handler_) return;
    try {
        handler_(*this, event);
    } catch (const std::exception& e) {
        log(LogLevel::Error, std::string("run-event handler failed: ") + e.what());
    } catch (...) {
        log(LogLevel::Error, "run-event handler failed");
    }
}

// On the main thread the task runs at once, ahead of work already queued; from other threads it is
// queued and may still be waiting on return. True means accepted, not succeeded: a task that
// throws is logged and still gives true.
bool Kit::run_on_main(std::function<void()> task) {
    if (!is_main_thread()) return post_to_main(std::move(task));
    if (queue_->closed()) return false;
    try {
        task();
    } catch (const std::exception& e) {
        log(LogLevel::Error, std::string("main-thread task failed: ") + e.what());
    } catch (...) {
        log(LogLevel::Error, "main-thread task failed");
    }
    return true;
}

bool Kit::post_to_main(std::function<void()> task) { return queue_->post(std::move(task)); }

// ---- Windows ------------------------------------------------------------------------------------------

NativeWindow* Kit::find_native(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.native.get();
}

Result<void> Kit::open_window(WindowSpec spec) {
    return flatten(call_on_main([&]() -> Result<void> {
        if (exit_sent_ || shut_down_) return support::unexpected(ended_text());
        if (windows_.contains(spec.label)) {
            return support::unexpected("a window labelled \"" + spec.label + "\" exists already");
        }
        auto native = create_native_window(spec);
        if (!native) return support::unexpected(std::move(native).error());
        // The key is copied first because the spec, label included, is moved into the entry on the
        // next line. Registration comes after the native window exists, so a failed creation
        // leaves no entry behind.
        std::string label = spec.label;
        windows_.emplace(std::move(label), WindowEntry{std::move(spec), std::move(native).value(), {}});
        return {};
    }));
}

bool Kit::has_window(std::string_view label) {
    auto found = call_on_main([&] { return windows_.contains(label); });
    // An ended loop also gives false, so a caller cannot tell it from an unknown label.
    return found && *found;
}

std::vector<std::string> Kit::window_labels() {
    auto labels = call_on_main([&] {
        std::vector<std::string> out;
        out.reserve(windows_.size());
        for (const auto& [label, entry] : windows_) out.push_back(label);
        return out;
    });
    return labels ? std::move(labels).value() : std::vector<std::string>{};
}

Result<void> Kit::window_request(std::string_view label,
                                 std::function<Result<void>(NativeWindow&)> request) {
    // The lookup and the request share one main-thread task, so the window cannot be removed
    // between them. The native reference must not be kept beyond the request.
    return flatten(call_on_main([&]() -> Result<void> {
        NativeWindow* native = find_native(label);
        if (!native) return support::unexpected(no_window_text(label));
        return request(*native);
    }));
}

Result<void> Kit::show_window(std::string_view label) {
    return window_request(label, [](NativeWindow& w) { return w.show(); });
}

Result<void> Kit::unminimize_window(std::string_view label) {
    return window_request(label, [](NativeWindow& w) { return w.unminimize(); });
}

Result<void> Kit::focus_window(std::string_view label) {
    return window_request(label, [](NativeWindow& w) { return w.focus(); });
}

Result<void> Kit::set_window_title(std::string_view label, std::string title) {
    return window_request(label, [&](NativeWindow& w) { return w.set_title(title); });
}

Result<void> Kit::set_window_size(std::string_view label, Size inner_size) {
    return window_request(label, [&](NativeWindow& w) { return w.set_inner_size(inner_size); });
}

Result<void> Kit::set_window_min_size(std::string_view label, Size min_inner_size) {
    return window_request(label, [&](NativeWindow& w) { return w.set_min_inner_size(min_inner_size); });
}

Result<void> Kit::close_window(std::string_view label) {
    return window_request(label, [&](NativeWindow&) -> Result<void> {
        // Takes effect after the current main-thread work, e.g. after a page command has answered.
        bool queued = post_to_main([this, name = std::string(label)] {
            if (NativeWindow* native = find_native(name)) native->close();
        });
        if (!queued) return support::unexpected(ended_text());
        return {};
    });
}

Result<std::string> Kit::window_url(std::string_view label) {
    return flatten(call_on_main([&]() -> Result<std::string> {
        NativeWindow* native = find_native(label);
        if (!native) return support::unexpected(no_window_text(label));
        auto url = native->url();
        if (!url) return support::unexpected("the address of window \"" + std::string(label) + "\" cannot be read");
        return std::move(*url);
    }));
}

void Kit::send_window_event(WindowEntry* entry, const std::string& label, WindowEventKind kind) {
    if (exit_sent_ || shut_down_) return;
    WindowEvent event{label, kind};
    // The window's own handler runs before the kit-wide one, and a failure in it does not keep the
    // event from the latter.
    if (entry && entry->spec.on_event) {
        try {
            entry->spec.on_event(event);
        } catch (const std::exception& e) {
            log(LogLevel::Error, "window event handler of \"" + label + "\" failed: " + e.what());
        } catch (...) {
            log(LogLevel::Error, "window event handler of \"" + label + "\" failed");
        }
    }
    RunEvent run_event = std::move(event);
    deliver(run_event);
}

void Kit::native_close_requested(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    send_window_event(&it->second, label, WindowEventKind::CloseRequested);
}

// The entry leaves the registry before the handlers run, so a Destroyed handler may open a new
// window under the same label. The last window leads to an exit request in a later task: if "main"
// closes and its handler opens "other", the registry is not empty and no exit is asked for.
void Kit::native_window_destroyed(const std::string& label) {
    if (shut_down_) return;
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    WindowEntry entry = std::move(it->second);
    windows_.erase(it);
    send_window_event(&entry, label, WindowEventKind::Destroyed);
    // The native object is inside its own destruction notice: free it after this turn of the loop.
    std::shared_ptr<NativeWindow> native = std::move(entry.native);
    // The empty task exists for its capture: dropping it frees the window. The pointer is shared
    // because std::function needs a copyable callable, which a captured unique_ptr would not
    // allow.
    post_to_main([native] {});
    if (windows_.empty()) {
        // Asked only if no window was opened again meanwhile.
        post_to_main([this] {
            if (windows_.empty()) process_exit_request(std::nullopt);
        });
    }
}

bool Kit::navigation_allowed(const std::string& label, std::string_view url) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    bool allowed = false;
    try {
        const auto& guard = it->second.spec.navigation_guard;
        // A guard replaces the default rule instead of adding to it, so a window with its own
        // guard must accept the app's addresses itself. Without one, only app addresses pass. If
        // the guard throws a standard exception, allowed stays false and the navigation is
        // refused.
        allowed = guard ? guard(url) : is_app_url(url);
    } catch (const std::exception& e) {
        log(LogLevel::Error, "navigation guard of \"" + label + "\" failed: " + e.what());
    }
    if (!allowed) {
        log(LogLevel::Info, "navigation to " + std::string(url) + " refused in window \"" + label + "\"");
    }
    return allowed;
}

// The new page has none of the old page's handlers. Forgetting the names stops events from being
// sent to it until it calls listen itself.
void Kit::page_committed(const std::string& label) {
    auto it = windows_.find(label);
    if (it != windows_.end()) it->second.listened_events.clear();
}

// ---- Tray ---------------------------------------------------------------------------------------------

MenuEntry MenuEntry::item(std::string id, std::string text, bool enabled) {
    return MenuEntry{MenuEntryKind::Item, std::move(id), std::move(text), enabled, false, {}};
}

MenuEntry MenuEntry::check(std::string id, std::string text, bool enabled, bool checked) {
    return MenuEntry{MenuEntryKind::Check, std::move(id), std::move(text), enabled, checked, {}};
}

MenuEntry MenuEntry::submenu(std::string text, std::vector<MenuEntry> entries, bool enabled) {
    return MenuEntry{MenuEntryKind::Submenu, {}, std::move(text), enabled, false, std::move(entries)};
}

MenuEntry MenuEntry::separator() { return MenuEntry{MenuEntryKind::Separator, {}, {}, true, false, {}}; }

Result<void> Kit::create_tray(TraySpec spec) {
    return flatten(call_on_main([&]() -> Result<void> {
        if (exit_sent_ || shut_down_) return support::unexpected(ended_text());
        if (trays_.contains(spec.id)) {
            return support::unexpected("a tray with the id \"" + spec.id + "\" exists already");
        }
        const RgbaImage& icon = spec.icon;
        // Each pixel takes four bytes, so a 16 by 16 icon must hold exactly 1024. The cast comes
        // first so that the product is computed as size_t.
        if (icon.width == 0 || icon.height == 0 ||
            icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
            return support::unexpected("the icon of tray \"" + spec.id + "\" is not a whole image");
        }
        auto native = create_native_tray(spec);
        if (!native) return support::unexpected(std::move(native).error());
        std::string id = spec.id;
        // Only the handler and the native tray are kept from here on. The back-end must take the
        // menu and icon it needs from the spec while creating the tray.
        trays_.emplace(std::move(id), TrayEntry{std::move(spec.on_item), std::move(native).value()});
        return {};
    }));
}

bool Kit::has_tray(std::string_view id) {
    auto found = call_on_main([&] { return trays_.contains(id); });
    return found && *found;
}

Result<void> Kit::set_tray_menu(std::string_view id, Menu menu) {
    return flatten(call_on_main([&]() -> Result<void> {
        auto it = trays_.find(id);
        if (it == trays_.end()) return support::unexpected("no tray with the id \"" + std::string(id) + "\"");
        return it->second.native->set_menu(menu);
    }));
}

bool Kit::tray_menu_open(std::string_view id) {
    auto open = call_on_main([&] {
        auto it = trays_.find(id);
        return it != trays_.end() && it->second.native->menu_open();
    });
    return open && *open;
}

void Kit::tray_item_activated(const std::string& tray_id, const std::string& item_id) {
    if (exit_sent_ || shut_down_) return;
    auto it = trays_.find(tray_id);
    if (it == trays_.end() || !it->second.on_item) return;
    // A copy: the handler may replace this tray's menu or handler.
    TrayItemHandler handler = it->second.on_item;
    try {
        handler(item_id);
    } catch (const std::exception& e) {
        log(LogLevel::Error, "tray item handler of \"" + tray_id + "\" failed: " + e.what());
    } catch (...) {
        log(LogLevel::Error, "tray item handler of \"" + tray_id + "\" failed");
    }
}

// ---- Page bridge --------------------------------------------------------------------------------------

void Kit::set_access_check(AccessCheck check) { access_check_ = std::move(check); }

void Kit::set_command_dispatcher(CommandDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }

// Takes a page call from text to answer; it reads the registry directly, so call it on the main
// thread. The steps are parse, find the window, check access, then run a kit command or the
// dispatcher. From the moment the PageReply exists, each early return either answers through it or
// leaves that to its destructor.
void Kit::receive_page_message(const std::string& label, std::string_view message, std::uint64_t reply_id) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the check below like any other malformed call.
    Json parsed = Json::parse(message, nullptr, false);
    auto cmd = parsed.is_object() ? parsed.find("cmd") : parsed.end();
    if (!parsed.is_object() || cmd == parsed.end() || !cmd->is_string()) {
        // Without a command name there is no PageReply yet, so this answer goes straight to the
        // back-end instead of through the queue.
        finish_page_reply(reply_id, support::unexpected(std::string("malformed page call")));
        return;
    }
    std::string command = cmd->get<std::string>();
    PageReply reply(queue_, this, reply_id, command);

    auto window = windows_.find(label);
    if (window == windows_.end()) {
        reply.reject("the calling window is closed");
        return;
    }
    Json args = Json::object();
    // Missing or null args become an empty object, so {"cmd":"a"} and {"cmd":"a","args":null} look
    // the same to a command.
    if (auto given = parsed.find("args"); given != parsed.end() && !given->is_null()) args = std::move(*given);
    // The address is read from the native window, not from the message, so the access check judges
    // the page actually loaded.
    PageCall call{command, std::move(args), label, label, window->second.native->url()};

    bool admitted = false;
    try {
        // Calls are refused while no check is set, and also when the check throws a standard
        // exception. It comes before the kit's own commands, so those need admission too.
        admitted = access_check_ && access_check_(call);
    } catch (const std::exception& e) {
        log(LogLevel::Error, std::string("page access check failed: ") + e.what());
    }
    if (!admitted) {
        reply.reject(not_allowed_text(command));
        return;
    }
    if (is_kit_command(command)) {
        handle_kit_command(window->second, call, reply);
        return;
    }
    if (!dispatcher_) {
        reply.reject(not_found_text(command));
        return;
    }
    // The dispatcher may move the reply out and answer later, even from another thread. The reject
    // calls below then do nothing, because the reply left here no longer has a queue.
    PageInvocation invocation{std::move(call), std::move(reply)};
    bool handled = false;
    try {
        handled = dispatcher_(invocation);
    } catch (const std::exception& e) {
        log(LogLevel::Error, "command " + command + " failed: " + e.what());
        invocation.reply.reject(e.what());
        return;
    } catch (...) {
        log(LogLevel::Error, "command " + command + " failed");
        invocation.reply.reject("Command " + command + " failed");
        return;
    }
    if (!handled) invocation.reply.reject(not_found_text(command));
}

void Kit::handle_kit_command(WindowEntry& window, PageCall& call, PageReply& reply) {
    if (call.command == listen_command) {
        auto event = call.args.is_object() ? call.args.find("event") : call.args.end();
        if (!call.args.is_object() || event == call.args.end() || !event->is_string()) {
            reply.reject("invalid args `event` for command " + call.command + ": expected a text");
            return;
        }
        // Recorded before the answer is sent, so an event emitted once the page knows it is
        // listening is not skipped.
        window.listened_events.insert(event->get<std::string>());
        reply.resolve(nullptr);
        return;
    }
    reply.reject(not_found_text(call.command));
}

void Kit::answer_page_call(std::uint64_t reply_id, Result<Json> outcome) {
    if (shut_down_) return;
    finish_page_reply(reply_id, outcome);
}

void Kit::emit_to_all(std::string event, Json payload) {
    post_to_main([this, event = std::move(event), payload = std::move(payload)] {
        std::string text;
        // Windows that never asked for the event are passed over. The payload is turned into text
        // at the first listener and reused for the rest; empty text can mark "not done yet"
        // because dumped JSON has at least one character.
        for (auto& [label, entry] : windows_) {
            if (!entry.listened_events.contains(event)) continue;
            if (text.empty()) text = payload.dump(-1, ' ', true, Json::error_handler_t::replace);
            entry.native->deliver_event(event, text);
        }
    });
}

// ---- Deep links

std::vector<std::string> deep_link_arguments(int argc, const char* const* argv, std::string_view scheme) {
    std::vector<std::string> links;
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] ? std::string_view(argv[i]) : std::string_view();
        // The argument must be longer than the scheme and have a colon right after it. With scheme
        // "app", "APP:x" passes: its length 5 exceeds 3, index 3 is the colon, and the letters
        // match without regard to case. "apple:x" fails, as index 3 is "l".
        if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') continue;
        bool same = true;
        for (std::size_t k = 0; k < scheme.size() && same; ++k) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            same = lower(arg[k]) == lower(scheme[k]);
        }
        if (same) links.emplace_back(arg);
    }
    return links;
}

void Kit::set_deep_link_listener(DeepLinkListener listener) { deep_link_listener_ = std::move(listener); }

void Kit::deliver_deep_links(std::vector<std::string> urls) {
    post_to_main([this, urls = std::move(urls)] {
        // The listener is looked up when the task runs, so links delivered before the loop starts
        // still reach a listener set in the meantime. With none set by then, they are dropped.
        if (!deep_link_listener_ || shut_down_) return;
        try {
            deep_link_listener_(urls);
        } catch (const std::exception& e) {
            log(LogLevel::Error, std::string("deep-link listener failed: ") + e.what());
        }
    });
}

// ---- Choosing a back-end ------------------------------------------------------------------------------

std::unique_ptr<Kit> create_kit(KitOptions options) {
    using Backend = KitOptions::Backend;
    if (options.backend != Backend::Headless) {
#ifdef TOLVANE_DESKTOP_GTK
        // A failed attempt leaves options untouched, which is why they can still be moved into the
        // headless kit below.
        if (auto kit = try_create_gtk_kit(options)) return kit;
        log(LogLevel::Info, "no display could be opened; using the headless desktop back-end");
#else
        log(LogLevel::Info, "built without the GTK desktop back-end; using the headless back-end");
#endif
    } else {
        log(LogLevel::Info, "using the headless desktop back-end");
    }
    return std::make_unique<HeadlessKit>(std::move(options));
}

}  // namespace desktop_kit
