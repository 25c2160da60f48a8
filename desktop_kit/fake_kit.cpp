/*
 * Stands in for a native desktop back end without showing anything. Requests are logged as text,
 * can be made to fail once, and otherwise change plain records that a test reads back. The test
 * also plays the other side: it runs the main queue, closes windows, sends page messages and
 * answers dialogs. `mutex_` guards the log, failures, clipboard, trays, dialogs, page answers and
 * events. The window states are used without it, so calls that touch them must not overlap.
 */
#include "desktop_kit/fake_kit.hpp"

#include <algorithm>

#include "desktop_kit/main_queue.hpp"
#include "desktop_kit/origin.hpp"

namespace desktop_kit {
namespace {

// `done` may turn true on another thread without posting anything; look again this often.
constexpr auto pump_poll_interval = std::chrono::milliseconds(2);

// `std::to_string` writes six decimals, and the trimming stops at the dot, so whole numbers keep
// their own zeros: 800 by 12.5 goes from "800.000000" and "12.500000" to "800x12.5".
std::string size_text(Size size) {
    auto number = [](double v) {
        std::string text = std::to_string(v);
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    };
    return number(size.width) + "x" + number(size.height);
}

// Keeps only its label and looks its state up in the kit for each call. A setter changes the state
// only after `request` succeeds, so a failed call shows in the log but leaves the state as it was.
class FakeWindow final : public NativeWindow {
public:
    FakeWindow(FakeKit& kit, std::string label) : kit_(kit), label_(std::move(label)) {}

    Result<void> show() override { return request("show", "show " + label_); }
    Result<void> unminimize() override {
        auto result = request("unminimize", "unminimize " + label_);
        if (result) kit_.state_of(label_)->minimized = false;
        return result;
    }
    Result<void> focus() override { return request("focus", "focus " + label_); }
    Result<void> set_title(const std::string& title) override {
        auto result = request("title", "title " + label_ + " " + title);
        if (result) kit_.state_of(label_)->title = title;
        return result;
    }
    Result<void> set_inner_size(Size size) override {
        auto result = request("size", "size " + label_ + " " + size_text(size));
        if (result) kit_.state_of(label_)->inner_size = size;
        return result;
    }
    Result<void> set_min_inner_size(Size size) override {
        auto result = request("min_size", "min_size " + label_ + " " + size_text(size));
        if (result) kit_.state_of(label_)->min_inner_size = size;
        return result;
    }
    void close() override {
        // Both are copied out first, because `report_closed` still uses the label after the point
        // where this window, and `label_` with it, may be gone.
        FakeKit& kit = kit_;
        std::string label = label_;
        kit.record("close " + label);
        kit.report_closed(label);  // may free this window
    }
    std::optional<std::string> url() const override {
        auto* state = kit_.state_of(label_);
        return state ? state->url : std::nullopt;
    }
    void deliver_event(std::string_view event, const std::string& payload_json) override {
        kit_.record_event(label_, event, payload_json);
    }

private:
    Result<void> request(const std::string& kind, std::string call) {
        // Logged before the failure is looked up, so that a request made to fail still appears in
        // `calls()`.
        kit_.record(std::move(call));
        if (auto failure = kit_.take_failure(kind, label_)) return support::unexpected(std::move(*failure));
        return {};
    }

    FakeKit& kit_;
    std::string label_;
};

}  // namespace

// Its entry in the kit's `trays_` goes when this object is destroyed, after which `tray_state`
// finds nothing for the id. The kit must therefore outlive the tray.
class FakeTray final : public NativeTray {
public:
    FakeTray(FakeKit& kit, std::string id) : kit_(kit), id_(std::move(id)) {}
    ~FakeTray() override {
        std::lock_guard lock(kit_.mutex_);
        kit_.trays_.erase(id_);
    }

    Result<void> set_menu(const Menu& menu) override {
        kit_.record("tray_menu " + id_);
        if (auto failure = kit_.take_failure("tray_menu", id_)) return support::unexpected(std::move(*failure));
        // Locked only now, because `record` and `take_failure` each lock the same mutex
        // themselves.
        std::lock_guard lock(kit_.mutex_);
        kit_.trays_[id_].menu = menu;
        return {};
    }
    bool menu_open() const override {
        std::lock_guard lock(kit_.mutex_);
        auto it = kit_.trays_.find(id_);
        return it != kit_.trays_.end() && it->second.menu_open;
    }

private:
    FakeKit& kit_;
    std::string id_;
};

FakeKit::FakeKit(KitOptions options) : Kit(std::move(options)) {}

// Shutdown runs here and not in the base destructor, since by then the members and overrides of
// this class would be gone.
FakeKit::~FakeKit() { shutdown(); }

// Goes round again as long as the last round ran something, so that work posted by a task is run
// too. Returns the number of tasks over all rounds.
std::size_t FakeKit::pump() {
    std::size_t total = 0;
    // Bounded, so that a task that keeps re-posting itself fails the test instead of hanging it.
    for (int round = 0; round < 10000; ++round) {
        std::size_t ran = main_queue()->run_pending();
        if (ran == 0) break;
        total += ran;
    }
    return total;
}

// The queue is run and `done` asked before the deadline is looked at, so even a limit of zero gets
// one full try.
bool FakeKit::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Waits until the nearer of the two times: with 1 ms left to the deadline it waits at most
        // 1 ms, not 2.
        main_queue()->wait_for_work(std::min(deadline, std::chrono::steady_clock::now() + pump_poll_interval));
    }
}

std::vector<std::string> FakeKit::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeKit::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void FakeKit::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Arms one failure for a kind of request and a label: after `fail_next("focus", "main", "gone")`
// the next focus of "main" fails with "gone". The kinds are the strings passed to `take_failure`;
// the clipboard uses an empty label.
void FakeKit::fail_next(std::string request, std::string label, std::string error) {
    std::lock_guard lock(mutex_);
    failures_.emplace(std::make_pair(std::move(request), std::move(label)), std::move(error));
}

std::optional<std::string> FakeKit::clipboard_text() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

// The log line does not carry the text. A failed call leaves the earlier text in place.
Result<void> FakeKit::set_clipboard_text(const std::string& text) {
    record("clipboard");
    if (auto failure = take_failure("clipboard", "")) return support::unexpected(std::move(*failure));
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    return {};
}

std::optional<std::string> FakeKit::take_failure(const std::string& request, const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(std::make_pair(request, label));
    if (it == failures_.end()) return std::nullopt;
    // The text is moved out before the erase that destroys it. With the entry gone, the same
    // request succeeds next time unless it is armed again.
    std::string error = std::move(it->second);
    failures_.erase(it);
    return error;
}

// Sets the URL directly, without the permission check and the `page_committed` report that
// `navigate` makes. An unknown label is ignored.
void FakeKit::set_page_url(const std::string& label, std::optional<std::string> url) {
    if (auto* state = state_of(label)) state->url = std::move(url);
}

// The pointer holds only until the window is closed, when `report_closed` erases the entry.
FakeKit::WindowState* FakeKit::state_of(const std::string& label) {
    auto it = states_.find(label);
    return it == states_.end() ? nullptr : &it->second;
}

std::optional<FakeKit::WindowState> FakeKit::window_state(const std::string& label) const {
    auto it = states_.find(label);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

// Changes the state without a log entry, because the log holds what the program asked for and this
// is the user's act.
void FakeKit::user_minimizes(const std::string& label) {
    if (auto* state = state_of(label)) state->minimized = true;
}

// Leaves no "close" line in the log, unlike `FakeWindow::close`; after that both take the same
// path.
void FakeKit::user_closes(const std::string& label) { report_closed(label); }

// The state is still there while the close request is handled and gone by the time the destruction
// is reported. A label without a state is ignored, so closing a window again reports nothing.
void FakeKit::report_closed(const std::string& label) {
    if (!states_.contains(label)) return;
    native_close_requested(label);
    states_.erase(label);
    native_window_destroyed(label);
}

bool FakeKit::navigate(const std::string& label, const std::string& url) {
    auto* state = state_of(label);
    if (!state || !navigation_allowed(label, url)) return false;
    // A refused navigation returns before this and keeps the old URL. The new one is stored before
    // the commit is reported, so code run by that report already sees it.
    state->url = url;
    page_committed(label);
    return true;
}

// Sends the call as JSON text, so it takes the same way in as a raw `page_message`. The returned
// id is the one to ask `page_answer` for.
std::uint64_t FakeKit::page_call(const std::string& label, const std::string& command, Json args) {
    Json message = {{"cmd", command}, {"args", std::move(args)}};
    return page_message(label, message.dump());
}

std::uint64_t FakeKit::page_message(const std::string& label, const std::string& message) {
    // The id is drawn before the message is handed over, since the reply is filed under it.
    std::uint64_t id = next_reply_id();
    receive_page_message(label, message, id);
    return id;
}

// An empty optional means no answer yet; a failed command is an answer whose `Result` holds the
// error. Answers are not removed, so they can be read again.
std::optional<Result<Json>> FakeKit::page_answer(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

void FakeKit::finish_page_reply(std::uint64_t reply_id, const Result<Json>& outcome) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(reply_id, outcome);
}

void FakeKit::record_event(const std::string& label, std::string_view event, const std::string& payload_json) {
    std::lock_guard lock(mutex_);
    // The payload is stored parsed, so events are compared by value and not by the spacing of
    // their text.
    events_[label].emplace_back(std::string(event), Json::parse(payload_json));
}

std::vector<std::pair<std::string, Json>> FakeKit::page_events(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = events_.find(label);
    return it == events_.end() ? std::vector<std::pair<std::string, Json>>{} : it->second;
}

// Holds the boxes in the order shown, including those already answered.
std::vector<MessageBoxSpec> FakeKit::message_boxes() const {
    std::lock_guard lock(mutex_);
    return message_boxes_;
}

std::size_t FakeKit::folder_choosers_shown() const {
    std::lock_guard lock(mutex_);
    return folder_choosers_shown_;
}

// Applies to boxes shown later, not to one already open. With one answer queued and two boxes
// shown, the first is answered at once and the second waits for `answer_message_box`.
void FakeKit::queue_message_box_answer(int answer) {
    std::lock_guard lock(mutex_);
    message_box_answers_.push_back(answer);
}

void FakeKit::queue_folder_answer(std::optional<std::string> folder) {
    std::lock_guard lock(mutex_);
    folder_answers_.push_back(std::move(folder));
}

bool FakeKit::answer_message_box(int answer) {
    std::unique_lock lock(mutex_);
    if (open_message_boxes_.empty()) return false;
    // Takes the box that has been open longest. The reply is moved out and the lock released
    // before it is answered, because the code it runs may call the kit again and need the mutex.
    DialogReply<int> reply = std::move(open_message_boxes_.front());
    open_message_boxes_.pop_front();
    lock.unlock();
    reply.answer(answer);
    return true;
}

bool FakeKit::answer_folder_chooser(std::optional<std::string> folder) {
    std::unique_lock lock(mutex_);
    if (open_folder_choosers_.empty()) return false;
    // Oldest first and answered without the lock, for the same reason as in `answer_message_box`.
    DialogReply<std::optional<std::string>> reply = std::move(open_folder_choosers_.front());
    open_folder_choosers_.pop_front();
    lock.unlock();
    reply.answer(std::move(folder));
    return true;
}

void FakeKit::show_message_box(const MessageBoxSpec& spec, DialogReply<int> reply) {
    std::unique_lock lock(mutex_);
    // Recorded whether or not an answer is waiting, so the list also shows boxes that are still
    // open.
    message_boxes_.push_back(spec);
    if (message_box_answers_.empty()) {
        open_message_boxes_.push_back(std::move(reply));
        return;
    }
    int answer = message_box_answers_.front();
    message_box_answers_.pop_front();
    lock.unlock();
    reply.answer(answer);
}

void FakeKit::show_folder_chooser(DialogReply<std::optional<std::string>> reply) {
    std::unique_lock lock(mutex_);
    ++folder_choosers_shown_;
    // Without a queued answer the reply is kept, and the chooser counts as open until
    // `answer_folder_chooser` is called.
    if (folder_answers_.empty()) {
        open_folder_choosers_.push_back(std::move(reply));
        return;
    }
    auto folder = std::move(folder_answers_.front());
    folder_answers_.pop_front();
    lock.unlock();
    reply.answer(std::move(folder));
}

Result<std::unique_ptr<NativeTray>> FakeKit::create_native_tray(const TraySpec& spec) {
    record("tray " + spec.id);
    if (auto failure = take_failure("tray", spec.id)) return support::unexpected(std::move(*failure));
    {
        std::lock_guard lock(mutex_);
        // Written before the tray object exists, with its menu closed. A tray that is made to fail
        // never gets this far and leaves no entry.
        trays_.insert_or_assign(spec.id, TrayState{spec.icon, spec.tooltip, spec.menu, false});
    }
    return std::unique_ptr<NativeTray>(std::make_unique<FakeTray>(*this, spec.id));
}

std::optional<FakeKit::TrayState> FakeKit::tray_state(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second;
}

void FakeKit::set_tray_menu_open(const std::string& id, bool open) {
    std::lock_guard lock(mutex_);
    // Uses `find` and not `[]`, which would create an entry for an unknown id.
    if (auto it = trays_.find(id); it != trays_.end()) it->second.menu_open = open;
}

// Passes the ids straight on without looking at the recorded menu, so an item that is not in it
// can be clicked too.
void FakeKit::click_tray_item(const std::string& tray_id, const std::string& item_id) {
    tray_item_activated(tray_id, item_id);
}

Result<std::unique_ptr<NativeWindow>> FakeKit::create_native_window(const WindowSpec& spec) {
    record("open " + spec.label + " " + spec.page);
    if (auto failure = take_failure("open", spec.label)) return support::unexpected(std::move(*failure));
    // The state must be there before the window is used, since `FakeWindow` finds it by label. It
    // starts at the URL of the page asked for and not minimized; a failed open leaves no state
    // behind.
    states_.insert_or_assign(spec.label, WindowState{spec.title, spec.inner_size, spec.min_inner_size,
                                                     app_url(spec.page), false});
    return std::unique_ptr<NativeWindow>(std::make_unique<FakeWindow>(*this, spec.label));
}

}  // namespace desktop_kit
