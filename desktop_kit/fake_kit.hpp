// A kit for unit tests: it records what the application asks of the desktop, answers as scripted, and
// lets a test act as the user and the pages. The test thread is the main thread; it drives the loop
// with `pump` (or blocks in `run`).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_kit/kit.hpp"

namespace desktop_kit {

class FakeKit final : public Kit {
public:
    explicit FakeKit(KitOptions options = {});
    ~FakeKit() override;
    std::string_view backend_name() const override { return "fake"; }

    // ---- Driving the loop (main thread)

    // Sends Ready to the handler without blocking; the test then calls `pump`.
    void start(RunEventHandler handler) { Kit::start(std::move(handler)); }
    // Runs main-thread work until none is left; returns how many tasks ran.
    std::size_t pump();
    // Pumps, waiting for work from other threads, until `done` or the time limit; returns `done()`.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // ---- What the application asked, in order: "open <label> <page>", "show <label>",
    // "unminimize <label>", "focus <label>", "title <label> <title>", "size <label> <w>x<h>",
    // "min_size <label> <w>x<h>", "close <label>". Any thread.
    std::vector<std::string> calls() const;
    void clear_calls();

    // ---- Scripted answers

    // The next request of this kind ("open", "show", "unminimize", "focus", "title", "size",
    // "min_size") for the label fails with `error`.
    void fail_next(std::string request, std::string label, std::string error);
    // The address the window's web view reports; none makes it unreadable.
    void set_page_url(const std::string& label, std::optional<std::string> url);

    // ---- Dialogs. A shown dialog takes the oldest queued answer at once; without one it stays open
    // until the test answers it. Any thread.

    // Message boxes shown so far, in order.
    std::vector<MessageBoxSpec> message_boxes() const;
    // How many times the folder chooser was shown.
    std::size_t folder_choosers_shown() const;
    void queue_message_box_answer(int answer);
    void queue_folder_answer(std::optional<std::string> folder);
    // Answer the oldest open dialog of the kind; false when none is open.
    bool answer_message_box(int answer);
    bool answer_folder_chooser(std::optional<std::string> folder);

    // ---- Tray. Creation is recorded as "tray <id>", a menu replacement as "tray_menu <id>"; either fails
    // once as scripted by `fail_next("tray", id, error)` or `fail_next("tray_menu", id, error)`.

    struct TrayState {
        RgbaImage icon;
        std::string tooltip;
        Menu menu;  // the menu on the tray now
        bool menu_open = false;
    };
    // Any thread.
    std::optional<TrayState> tray_state(const std::string& id) const;
    // The user opens or closes the tray's menu. Any thread.
    void set_tray_menu_open(const std::string& id, bool open);
    // The user clicks a menu item (main thread); the kit hands the id to the tray's handler.
    void click_tray_item(const std::string& tray_id, const std::string& item_id);

    // ---- Clipboard. A write is recorded as "clipboard" and fails once as scripted by
    // `fail_next("clipboard", "", error)`. Any thread.
    std::optional<std::string> clipboard_text() const;

    // ---- The user and the pages (main thread)

    struct WindowState {
        std::string title;
        Size inner_size;
        std::optional<Size> min_inner_size;
        std::optional<std::string> url;
        bool minimized = false;
    };
    std::optional<WindowState> window_state(const std::string& label) const;

    void user_minimizes(const std::string& label);
    // The window's close button.
    void user_closes(const std::string& label);
    // The page navigates; true when the window's guard let it, and the new page then has no
    // subscriptions.
    bool navigate(const std::string& label, const std::string& url);

    // The page calls `invoke(command, args)`; returns the call's id for `page_answer`.
    std::uint64_t page_call(const std::string& label, const std::string& command, Json args = Json::object());
    // The page posts a raw bridge message.
    std::uint64_t page_message(const std::string& label, const std::string& message);
    // The answer once the host gave it.
    std::optional<Result<Json>> page_answer(std::uint64_t id) const;
    // Host events delivered to the window's page so far: (event, payload).
    std::vector<std::pair<std::string, Json>> page_events(const std::string& label) const;

    // Used by the fake windows.
    void record(std::string call);
    std::optional<std::string> take_failure(const std::string& request, const std::string& label);
    void record_event(const std::string& label, std::string_view event, const std::string& payload_json);
    void report_closed(const std::string& label);
    WindowState* state_of(const std::string& label);

protected:
    Result<std::unique_ptr<NativeWindow>> create_native_window(const WindowSpec& spec) override;
    void finish_page_reply(std::uint64_t reply_id, const Result<Json>& outcome) override;
    void show_message_box(const MessageBoxSpec& spec, DialogReply<int> reply) override;
    void show_folder_chooser(DialogReply<std::optional<std::string>> reply) override;
    Result<std::unique_ptr<NativeTray>> create_native_tray(const TraySpec& spec) override;
    Result<void> set_clipboard_text(const std::string& text) override;

private:
    friend class FakeTray;
    std::optional<std::string> clipboard_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::multimap<std::pair<std::string, std::string>, std::string> failures_;
    std::map<std::string, WindowState> states_;
    std::map<std::string, TrayState> trays_;
    std::map<std::uint64_t, Result<Json>> answers_;
    std::map<std::string, std::vector<std::pair<std::string, Json>>> events_;
    std::vector<MessageBoxSpec> message_boxes_;
    std::size_t folder_choosers_shown_ = 0;
    std::deque<int> message_box_answers_;
    std::deque<std::optional<std::string>> folder_answers_;
    std::deque<DialogReply<int>> open_message_boxes_;
    std::deque<DialogReply<std::optional<std::string>>> open_folder_choosers_;
};

}  // namespace desktop_kit
