// The headless back-end: the same loop, state, windows and page bridge without a display. Windows
// exist by label (open, focus, close and their events work) but show nothing, and no page runs. Dialogs
// cannot be shown: a message box answers as closed without a choice, the folder chooser as cancelled.
// A tray keeps its menu but shows nothing; its menu is never open.
#pragma once

#include "desktop_kit/kit.hpp"

namespace desktop_kit {

class HeadlessKit final : public Kit {
public:
    explicit HeadlessKit(KitOptions options);
    ~HeadlessKit() override;
    std::string_view backend_name() const override { return "headless"; }

    // Reports a window as closed (its close request, then its destruction).
    void window_closed(const std::string& label);

protected:
    Result<std::unique_ptr<NativeWindow>> create_native_window(const WindowSpec& spec) override;
    void finish_page_reply(std::uint64_t reply_id, const Result<Json>& outcome) override;
    void show_message_box(const MessageBoxSpec& spec, DialogReply<int> reply) override;
    void show_folder_chooser(DialogReply<std::optional<std::string>> reply) override;
    Result<std::unique_ptr<NativeTray>> create_native_tray(const TraySpec& spec) override;
    // Kept in the process: there is no desktop to share it with.
    Result<void> set_clipboard_text(const std::string& text) override;

private:
    std::string clipboard_;
};

}  // namespace desktop_kit
