// A fake kit with a run-event handler that writes each event as a short text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_kit/fake_kit.hpp"

namespace desktop_kit::testing {

inline std::string describe(const RunEvent& event) {
    if (std::holds_alternative<Ready>(event)) return "ready";
    if (auto* request = std::get_if<ExitRequested>(&event)) {
        return "exit-requested " + (request->code() ? std::to_string(*request->code()) : std::string("none"));
    }
    if (auto* exit = std::get_if<Exit>(&event)) return "exit " + std::to_string(exit->code);
    const auto& window = std::get<WindowEvent>(event);
    return (window.kind == WindowEventKind::Destroyed ? "destroyed " : "close-requested ") + window.label;
}

inline WindowSpec window(std::string label, std::string page = "index.html") {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.page = std::move(page);
    spec.title = "Title";
    spec.inner_size = {800, 600};
    spec.min_inner_size = Size{640, 620};
    return spec;
}

class KitTest : public ::testing::Test {
protected:
    // Refuses exit requests without a code, as the application does while the user has not quit.
    void start(bool keep_running_without_code = true) {
        kit.start([this, keep_running_without_code](Kit&, RunEvent& event) {
            events.push_back(describe(event));
            if (auto* request = std::get_if<ExitRequested>(&event);
                request && !request->code() && keep_running_without_code) {
                request->prevent_exit();
            }
        });
    }

    FakeKit kit;
    std::vector<std::string> events;
};

}  // namespace desktop_kit::testing
