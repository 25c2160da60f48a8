// The desktop kit: one interface over the native desktop (GTK 3 + WebKitGTK) and a headless stand-in.
//
// The main thread is the thread that created the kit; it runs the loop (`run`). Windows, web views and
// page calls live there. Every window operation may be called from any thread: the kit carries it to
// the main thread and waits for its result (inline when already on the main thread), so a caller on
// another thread must not hold anything the main thread waits for.
//
// Pages reach the host through the page bridge, `window.tolvane.invoke(command, args)`, which returns a
// promise resolved with the command's JSON answer or rejected with its plain message. Every call passes
// the access check first, then goes to the kit's own commands ("kit:" names) or to the application's
// dispatcher.
//
// Blocking dialogs (message boxes, the folder chooser) are asked from worker threads: the asking thread
// waits while the main thread shows the dialog.
//
// The tray: one status icon per id with a menu built from a plain model (`Menu`). A menu on the tray is
// replaced whole, never changed in place; a click on an item reaches the tray's item handler on the main
// thread with the item's id.
//
// Deep links: URLs of the application's own scheme. Those the program was started with (on Linux its
// command-line arguments) are kept for the application to read; later ones (handed over by a second
// launch) reach the deep-link listener on the main thread.
//
// The clipboard: text written from any thread; the back-end owns the selection on the main thread.
//
// Threads that outlive the call that started them (detached workers) take a `KitHold` for their lifetime:
// the kit's destruction waits until every hold is released, so no such thread touches a destroyed kit.
// Once destruction has begun no new hold is given, and every main-thread request fails at once, so a
// held thread finishes quickly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_kit/assets.hpp"
#include "support/expected.hpp"

namespace desktop_kit {

using Json = nlohmann::json;

class MainQueue;

// A fallible kit operation; the error is the kit's plain error text.
template <class T>
using Result = support::Expected<T, std::string>;

struct Size {
    double width = 0;
    double height = 0;
};

// Four bytes a pixel: red, green, blue, alpha; rows top to bottom.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// ---- Run events -------------------------------------------------------------------------------------

// The loop is about to end. `code` is absent when the kit asks on its own (the last window closed) and
// present when the application asked with `Kit::exit`. A handler may refuse with `prevent_exit`.
class ExitRequested {
public:
    explicit ExitRequested(std::optional<std::int32_t> code) : code_(code) {}
    std::optional<std::int32_t> code() const { return code_; }
    void prevent_exit() { prevented_ = true; }
    bool exit_prevented() const { return prevented_; }

private:
    std::optional<std::int32_t> code_;
    bool prevented_ = false;
};

// Sent once, after an exit request went through; `run` returns `code` right after.
struct Exit {
    std::int32_t code = 0;
};

// The loop has started.
struct Ready {};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
};

using RunEvent = std::variant<Ready, ExitRequested, Exit, WindowEvent>;

class Kit;

namespace detail {
struct HoldCount;
}  // namespace detail

// Keeps the kit from being destroyed while it lives; movable, not copyable.
class KitHold {
public:
    KitHold(KitHold&& other) noexcept = default;
    KitHold& operator=(KitHold&& other) noexcept;
    KitHold(const KitHold&) = delete;
    KitHold& operator=(const KitHold&) = delete;
    ~KitHold();

    Kit& kit() const { return *kit_; }

private:
    friend class Kit;
    KitHold(Kit& kit, std::shared_ptr<detail::HoldCount> count) : kit_(&kit), count_(std::move(count)) {}
    void release();
    Kit* kit_;
    std::shared_ptr<detail::HoldCount> count_;
};

using RunEventHandler = std::function<void(Kit&, RunEvent&)>;

// ---- Windows ------------------------------------------------------------------------------------------

// Decides whether a web view may navigate to `url` (main frame and sub-frames, including the first
// load). Runs on the main thread.
using NavigationGuard = std::function<bool(std::string_view url)>;
using WindowEventHandler = std::function<void(const WindowEvent&)>;

struct WindowSpec {
    std::string label;
    std::string page;  // an embedded page by path, such as "about.html" or "log.html?id=s1"
    std::string title;
    Size inner_size;
    std::optional<Size> min_inner_size;
    // Empty: only the application origin (`is_app_url`). No window goes without a guard.
    NavigationGuard navigation_guard;
    // This window's own events, on the main thread, before the run-event handler sees them. Set here,
    // not afterwards, so that no event can be missed between creation and attachment.
    WindowEventHandler on_event;
};

// ---- Page calls ---------------------------------------------------------------------------------------

struct PageCall {
    std::string command;
    Json args;  // the argument object; an empty object when the page passed none
    std::string window_label;
    std::string webview_label;            // one web view per window: the window's label
    std::optional<std::string> page_url;  // the web view's address at the time of the call, if readable
};

// The page's pending promise. Answer once, from any thread; later answers are ignored. Destroying it
// unanswered rejects the call, so no page waits for ever.
class PageReply {
public:
    PageReply() = default;
    PageReply(PageReply&& other) noexcept;
    PageReply& operator=(PageReply&& other) noexcept;
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    ~PageReply();

    void resolve(Json value);
    void reject(std::string message);

    // Still waiting for its answer.
    bool pending() const { return queue_ != nullptr; }
    const std::string& command() const { return command_; }

private:
    friend class Kit;
    PageReply(std::shared_ptr<MainQueue> queue, Kit* kit, std::uint64_t id, std::string command);
    void answer(Result<Json> outcome);

    std::shared_ptr<MainQueue> queue_;
    Kit* kit_ = nullptr;
    std::uint64_t id_ = 0;
    std::string command_;
};

struct PageInvocation {
    PageCall call;
    PageReply reply;
};

// True admits the call. Runs on the main thread before any command code.
using AccessCheck = std::function<bool(const PageCall&)>;

// Returns whether the command is known. A handler that answers later moves `reply` out of the
// invocation; an unknown command leaves it, and the kit answers "Command {} not found".
using CommandDispatcher = std::function<bool(PageInvocation&)>;

// Names of the kit's own commands start with this prefix; everything else is the application's.
inline constexpr std::string_view kit_command_prefix = "kit:";
// Page bridge `listen(event, handler)`: subscribes the calling page to a host event.
inline constexpr std::string_view listen_command = "kit:event.listen";

bool is_kit_command(std::string_view command);

// Refusal texts of the page bridge.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {} not found"

// ---- Blocking dialogs ---------------------------------------------------------------------------------

enum class MessageButtons { Ok, YesNo };
enum class MessageIcon { Error, Question };

// A native message box. Title and message are shown as plain text, unchanged (no markup).
struct MessageBoxSpec {
    std::string title;
    std::string message;
    MessageButtons buttons = MessageButtons::Ok;
    MessageIcon icon = MessageIcon::Error;
    // 0: No is the default button of a YesNo box (OK of an Ok box); 1: Yes (or OK).
    int default_button = 0;
};

// The answers of a message box.
inline constexpr int message_box_no = 0;   // No, or the box closed without a choice
inline constexpr int message_box_yes = 1;  // OK or Yes

// The pending answer of one dialog, handed to the back-end. Answer once, on any thread; destroying it
// unanswered fails the asker's wait, so no worker waits for ever on a dialog that went away.
template <class T>
class DialogReply {
public:
    explicit DialogReply(std::shared_ptr<std::promise<Result<T>>> promise) : promise_(std::move(promise)) {}
    DialogReply(DialogReply&&) noexcept = default;
    DialogReply& operator=(DialogReply&& other) noexcept {
        if (this != &other) {
            fail("the dialog closed without an answer");
            promise_ = std::move(other.promise_);
        }
        return *this;
    }
    DialogReply(const DialogReply&) = delete;
    DialogReply& operator=(const DialogReply&) = delete;
    ~DialogReply() { fail("the dialog closed without an answer"); }

    void answer(T value) { settle(Result<T>(std::move(value))); }
    void fail(std::string message) { settle(support::unexpected(std::move(message))); }
    bool pending() const { return promise_ != nullptr; }

private:
    void settle(Result<T> outcome) {
        if (!promise_) return;
        auto promise = std::move(promise_);
        promise_.reset();
        promise->set_value(std::move(outcome));
    }

    std::shared_ptr<std::promise<Result<T>>> promise_;
};

// ---- Tray ---------------------------------------------------------------------------------------------

enum class MenuEntryKind { Item, Check, Submenu, Separator };

// One entry of a tray menu. Items and check items report their `id` when clicked; submenus hold
// `entries`; separators carry nothing.
struct MenuEntry {
    MenuEntryKind kind = MenuEntryKind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<MenuEntry> entries;

    static MenuEntry item(std::string id, std::string text, bool enabled = true);
    static MenuEntry check(std::string id, std::string text, bool enabled, bool checked);
    static MenuEntry submenu(std::string text, std::vector<MenuEntry> entries, bool enabled = true);
    static MenuEntry separator();

    bool operator==(const MenuEntry&) const = default;
};
using Menu = std::vector<MenuEntry>;

// A click on a tray menu item, with the item's id; main thread.
using TrayItemHandler = std::function<void(const std::string& item_id)>;

struct TraySpec {
    std::string id;
    RgbaImage icon;       // 4 bytes a pixel, width × height pixels
    std::string tooltip;  // empty: none
    Menu menu;
    TrayItemHandler on_item;
};

// A tray icon with its menu, owned by the kit on the main thread. Back-ends implement it.
class NativeTray {
public:
    virtual ~NativeTray() = default;
    virtual Result<void> set_menu(const Menu& menu) = 0;
    // Whether the tray's menu is shown at this moment.
    virtual bool menu_open() const = 0;
};

// ---- The kit ------------------------------------------------------------------------------------------

struct KitOptions {
    enum class Backend { Automatic, Gtk, Headless };

    // Automatic: GTK when a display can be opened, headless otherwise.
    Backend backend = Backend::Automatic;
    // The program name the desktop knows the application by (window class, web data folder).
    std::string program_name;
    AssetTable assets;
    // Injected, in order, at the start of every page before its own scripts; the first is normally
    // `page_bridge_script()`.
    std::vector<std::string> page_scripts;
    std::optional<RgbaImage> default_window_icon;
    // The deep links the program was opened with, in order (see `deep_link_arguments`).
    std::vector<std::string> opening_urls;
};

// The command-line arguments that are links of `scheme` (ASCII case ignored), in order.
std::vector<std::string> deep_link_arguments(int argc, const char* const* argv, std::string_view scheme);

// Receives deep links that arrived while the program runs, as URL texts in arrival order; main thread.
using DeepLinkListener = std::function<void(const std::vector<std::string>& urls)>;

// The script that defines `window.tolvane` in every page. It posts each call as the JSON text
// {"cmd": command, "args": args} to the script-message channel `page_bridge_channel`, and reads the
// answer `encode_page_outcome` wrote.
std::string_view page_bridge_script();
inline constexpr std::string_view page_bridge_channel = "tolvaneBridge";
// {"ok":true,"value":...} or {"ok":false,"error":"message"}, ASCII only.
std::string encode_page_outcome(const Result<Json>& outcome);

// A native window with its web view, owned by the kit on the main thread. Back-ends implement it.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual Result<void> show() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> focus() = 0;
    virtual Result<void> set_title(const std::string& title) = 0;
    virtual Result<void> set_inner_size(Size size) = 0;
    virtual Result<void> set_min_inner_size(Size size) = 0;
    // Starts closing, as the window's close button does; the back-end reports the destruction.
    virtual void close() = 0;
    virtual std::optional<std::string> url() const = 0;
    virtual void deliver_event(std::string_view event, const std::string& payload_json) = 0;
};

class Kit {
public:
    Kit(const Kit&) = delete;
    Kit& operator=(const Kit&) = delete;
    virtual ~Kit();

    virtual std::string_view backend_name() const = 0;
    const AssetTable& assets() const { return options_.assets; }
    const KitOptions& options() const { return options_; }

    // ---- Run loop

    // Main thread, once: sends Ready, serves until an exit request goes through, sends Exit, and
    // returns its code.
    int run(RunEventHandler handler);

    // Any thread: asks to end the loop with `code` (an ExitRequested carrying the code).
    void exit(std::int32_t code);

    // True once Exit was sent.
    bool exited() const;

    // ---- Main thread

    bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Runs `task` now when called on the main thread, else queues it for the main thread.
    // False when the loop has ended and the task was dropped.
    bool run_on_main(std::function<void()> task);

    // Always queues; false when the loop has ended.
    bool post_to_main(std::function<void()> task);

    // Runs `f` on the main thread and waits for its result (inline on the main thread). Fails with
    // "the event loop has ended" when the task can no longer run; an exception of `f` becomes the error.
    template <class F>
    auto call_on_main(F&& f) -> Result<std::invoke_result_t<F>>;

    // ---- Lifetime

    // A hold for a thread that may outlive its caller; none once the kit is being destroyed.
    std::optional<KitHold> hold();
    // Holds not yet released.
    std::size_t holds() const;

    // ---- Clipboard (any thread)

    // Puts `text` on the clipboard.
    Result<void> write_clipboard_text(std::string text);

    // ---- State registry: one shared value per type, registered once, read from any thread.

    // False (and no change) when a value of this type is registered already.
    template <class T>
    bool manage(std::shared_ptr<T> value);
    template <class T>
    std::shared_ptr<T> try_state() const;
    // Throws std::logic_error when nothing of this type is registered.
    template <class T>
    T& state() const;

    // ---- Windows (any thread)

    // Builds a window with its web view on the given embedded page and shows it. Fails when a window
    // with the label exists or the back-end cannot build it.
    Result<void> open_window(WindowSpec spec);
    bool has_window(std::string_view label);
    std::vector<std::string> window_labels();
    Result<void> show_window(std::string_view label);
    Result<void> unminimize_window(std::string_view label);
    Result<void> focus_window(std::string_view label);
    Result<void> set_window_title(std::string_view label, std::string title);
    Result<void> set_window_size(std::string_view label, Size inner_size);
    Result<void> set_window_min_size(std::string_view label, Size min_inner_size);
    // Delivers a close request, as the window's close button does; the window closes once the current
    // main-thread work is done. Fails only when there is no such window.
    Result<void> close_window(std::string_view label);
    // The web view's current address.
    Result<std::string> window_url(std::string_view label);

    // ---- Tray (any thread)

    // Creates the tray icon with its menu. Fails when a tray with the id exists, when the icon is not a
    // whole image, or when the back-end cannot show it.
    Result<void> create_tray(TraySpec spec);
    bool has_tray(std::string_view id);
    // Replaces the tray's whole menu.
    Result<void> set_tray_menu(std::string_view id, Menu menu);
    // Whether the tray's menu is shown now; false when there is no such tray or the loop has ended.
    bool tray_menu_open(std::string_view id);

    // ---- Page bridge

    // Set both before `run`, on the main thread. Without an access check every page call is refused.
    void set_access_check(AccessCheck check);
    void set_command_dispatcher(CommandDispatcher dispatcher);

    // ---- Deep links

    // The links the program was opened with (`KitOptions::opening_urls`).
    const std::vector<std::string>& opening_urls() const { return options_.opening_urls; }
    // Set on the main thread, before `run` or during it; replaces the earlier listener.
    void set_deep_link_listener(DeepLinkListener listener);
    // Any thread: links that arrived while running (a second launch hands its links over); the listener
    // gets them on the main thread. Dropped when there is no listener or the loop has ended.
    void deliver_deep_links(std::vector<std::string> urls);

    // Any thread: sends a host event to every page that listens for it.
    void emit_to_all(std::string event, Json payload);

    // ---- Blocking dialogs (any thread but the main one)

    // Shows a modal message box and waits for the user: `message_box_yes` for OK or Yes,
    // `message_box_no` for No or a box closed without a choice. Fails on the main thread (it would wait
    // on itself) and when the loop has ended or ends before the answer.
    Result<int> message_box(MessageBoxSpec spec);
    // Shows the system's folder chooser and waits: the chosen folder, or none when cancelled. Fails as
    // `message_box` does.
    Result<std::optional<std::string>> pick_folder();

protected:
    explicit Kit(KitOptions options);

    // ---- Back-end hooks (main thread)
    virtual Result<std::unique_ptr<NativeWindow>> create_native_window(const WindowSpec& spec) = 0;
    // Answers a page call that `receive_page_message` was given `reply_id` for.
    virtual void finish_page_reply(std::uint64_t reply_id, const Result<Json>& outcome) = 0;
    // Shows a dialog without blocking the main thread and answers `reply` when the user has chosen.
    virtual void show_message_box(const MessageBoxSpec& spec, DialogReply<int> reply) = 0;
    virtual void show_folder_chooser(DialogReply<std::optional<std::string>> reply) = 0;
    virtual Result<std::unique_ptr<NativeTray>> create_native_tray(const TraySpec& spec) = 0;
    virtual Result<void> set_clipboard_text(const std::string& text) = 0;
    // The loop; the default waits on the main queue.
    virtual void run_native_loop();
    virtual void quit_native_loop();

    // ---- Called by back-ends (main thread)
    void native_close_requested(const std::string& label);
    void native_window_destroyed(const std::string& label);
    bool navigation_allowed(const std::string& label, std::string_view url);
    // A new document was committed in the window: the old page's subscriptions are gone.
    void page_committed(const std::string& label);
    std::uint64_t next_reply_id() { return ++last_reply_id_; }
    // One message from a page's bridge; the back-end keeps its native reply under `reply_id` until
    // `finish_page_reply`.
    void receive_page_message(const std::string& label, std::string_view message, std::uint64_t reply_id);
    // A tray menu item was clicked; hands its id to the tray's item handler.
    void tray_item_activated(const std::string& tray_id, const std::string& item_id);

    // Derived destructors call this first: closes the main queue and destroys the windows silently.
    void shutdown();

    // The main thread's work queue; a native loop drains it when woken.
    const std::shared_ptr<MainQueue>& main_queue() const { return queue_; }
    void start(RunEventHandler handler);

    // Delivers a run event to the handler; exceptions are logged.
    void deliver(RunEvent& event);

private:
    friend class PageReply;
    struct WindowEntry {
        WindowSpec spec;
        std::unique_ptr<NativeWindow> native;
        std::set<std::string, std::less<>> listened_events;
    };

    // Hands `show` to the main thread and waits for the dialog's answer.
    template <class T>
    Result<T> wait_for_dialog(std::function<void(DialogReply<T>)> show);
    NativeWindow* find_native(std::string_view label);
    Result<void> window_request(std::string_view label, std::function<Result<void>(NativeWindow&)> request);
    void process_exit_request(std::optional<std::int32_t> code);
    void handle_kit_command(WindowEntry& window, PageCall& call, PageReply& reply);
    void answer_page_call(std::uint64_t reply_id, Result<Json> outcome);
    void send_window_event(WindowEntry* entry, const std::string& label, WindowEventKind kind);

    KitOptions options_;
    std::shared_ptr<detail::HoldCount> holds_;
    std::thread::id main_thread_;
    std::shared_ptr<MainQueue> queue_;
    RunEventHandler handler_;
    AccessCheck access_check_;
    CommandDispatcher dispatcher_;
    DeepLinkListener deep_link_listener_;  // main thread only
    std::map<std::string, WindowEntry, std::less<>> windows_;  // main thread only
    struct TrayEntry {
        TrayItemHandler on_item;
        std::unique_ptr<NativeTray> native;
    };
    std::map<std::string, TrayEntry, std::less<>> trays_;  // main thread only
    std::uint64_t last_reply_id_ = 0;
    bool shut_down_ = false;
    std::atomic<bool> exit_sent_{false};
    std::int32_t exit_code_ = 0;
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The GTK back-end when a display can be opened (unless options say otherwise), else the headless one;
// logs which. Call on the thread that will run the loop.
std::unique_ptr<Kit> create_kit(KitOptions options);

// ---- Templates ----------------------------------------------------------------------------------------

template <class F>
auto Kit::call_on_main(F&& f) -> Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto run_it = [&]() -> Result<R> {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                return {};
            } else {
                return f();
            }
        } catch (const std::exception& e) {
            return support::unexpected(std::string(e.what()));
        }
    };
    if (is_main_thread()) return run_it();

    auto promise = std::make_shared<std::promise<Result<R>>>();
    auto future = promise->get_future();
    // The caller waits below, so `f` outlives the task.
    // The task owns the promise alone: dropped unrun, it breaks the promise and wakes the caller.
    bool queued = post_to_main([promise = std::move(promise), run_it]() mutable { promise->set_value(run_it()); });
    if (!queued) return support::unexpected(std::string("the event loop has ended"));
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The queue closed before the task ran.
        return support::unexpected(std::string("the event loop has ended"));
    }
}

template <class T>
bool Kit::manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
}

template <class T>
std::shared_ptr<T> Kit::try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
}

template <class T>
T& Kit::state() const {
    auto value = try_state<T>();
    if (!value) throw std::logic_error(std::string("no state registered for ") + typeid(T).name());
    return *value;  // the registry keeps it alive as long as the kit
}

}  // namespace desktop_kit
