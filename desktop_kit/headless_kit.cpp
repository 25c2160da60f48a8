/*
 * Lets the kit run with no display: windows and trays are plain objects in memory, and a dialog is
 * answered at once in the call that asks for it. A window's close() goes back through
 * window_closed, which passes the close request and then the destruction to the shared code in
 * Kit; that code removes the entry and frees the object later. Page replies are dropped and events
 * sent to a window go nowhere.
 */
#include "desktop_kit/headless_kit.hpp"

#include "desktop_kit/log.hpp"
#include "desktop_kit/origin.hpp"

namespace desktop_kit {
namespace {

class HeadlessWindow final : public NativeWindow {
public:
    HeadlessWindow(HeadlessKit& kit, std::string label, std::string url)
        : kit_(kit), label_(std::move(label)), url_(std::move(url)) {}

    Result<void> show() override { return {}; }
    Result<void> unminimize() override { return {}; }
    Result<void> focus() override { return {}; }
    Result<void> set_title(const std::string&) override { return {}; }
    Result<void> set_inner_size(Size) override { return {}; }
    Result<void> set_min_inner_size(Size) override { return {}; }
    void close() override {
        // The kit may free this object while reporting; touch nothing afterwards.
        HeadlessKit& kit = kit_;
        // The label is copied as well, because window_closed takes it by reference and would
        // otherwise read a member of an object that may be gone.
        std::string label = label_;
        kit.window_closed(label);
    }
    std::optional<std::string> url() const override { return url_; }
    void deliver_event(std::string_view, const std::string&) override {}

private:
    HeadlessKit& kit_;
    std::string label_;
    std::string url_;
};

class HeadlessTray final : public NativeTray {
public:
    explicit HeadlessTray(Menu menu) : menu_(std::move(menu)) {}
    Result<void> set_menu(const Menu& menu) override {
        menu_ = menu;
        return {};
    }
    bool menu_open() const override { return false; }

private:
    Menu menu_;
};

}  // namespace

HeadlessKit::HeadlessKit(KitOptions options) : Kit(std::move(options)) {}

// Runs while this class is still whole, so windows and trays go before the derived part does; the
// base destructor's own shutdown() then returns early.
HeadlessKit::~HeadlessKit() { shutdown(); }

Result<void> HeadlessKit::set_clipboard_text(const std::string& text) {
    clipboard_ = text;
    return {};
}

// The order matters: the first call needs the window still registered, and the second takes it
// out.
void HeadlessKit::window_closed(const std::string& label) {
    native_close_requested(label);
    native_window_destroyed(label);
}

Result<std::unique_ptr<NativeWindow>> HeadlessKit::create_native_window(const WindowSpec& spec) {
    log(LogLevel::Info, "headless: window \"" + spec.label + "\" (" + spec.page + ") has no display to show on");
    return std::unique_ptr<NativeWindow>(std::make_unique<HeadlessWindow>(*this, spec.label, app_url(spec.page)));
}

void HeadlessKit::finish_page_reply(std::uint64_t, const Result<Json>&) {
    // No page runs here, so no call waits for this answer.
}

void HeadlessKit::show_message_box(const MessageBoxSpec& spec, DialogReply<int> reply) {
    log(LogLevel::Info, "headless: message box \"" + spec.title + "\" has no display to show on");
    reply.answer(message_box_no);
}

Result<std::unique_ptr<NativeTray>> HeadlessKit::create_native_tray(const TraySpec& spec) {
    log(LogLevel::Info, "headless: tray \"" + spec.id + "\" has no display to show on");
    return std::unique_ptr<NativeTray>(std::make_unique<HeadlessTray>(spec.menu));
}

void HeadlessKit::show_folder_chooser(DialogReply<std::optional<std::string>> reply) {
    log(LogLevel::Info, "headless: the folder chooser has no display to show on");
    reply.answer(std::nullopt);
}

}  // namespace desktop_kit
