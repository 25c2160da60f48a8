// The headless back-end: the same loop, state, windows and page bridge without a display. Windows
// exist by label (open, focus, close and their events work) but show nothing, and no page runs.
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
};

}  // namespace desktop_kit
