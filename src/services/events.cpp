/*
 * Builds the desktop's event records and publishes them to the event channel and the windows. A
 * caller makes the payload with one of the `service_*_data` functions and passes it to
 * `publish_builtin_event`, which wraps it through `make_builtin_event` and delivers it.
 */
#include "src/services/events.hpp"

namespace tolvane::services {

std::pair<BuiltinEventSender, BuiltinEventReceiver> builtin_event_channel() {
    return support::async::broadcast<nlohmann::json>(builtin_event_capacity);
}

nlohmann::json make_builtin_event(std::string_view type, const nlohmann::json& data, std::string_view source,
                                  db::Millis ts) {
    nlohmann::json record = nlohmann::json::object();
    record["data"] = data;
    record["event"] = std::string(type);
    record["source"] = std::string(source);
    record["ts"] = ts;
    return record;
}

void publish_builtin_event(BuiltinEventSender& sender, const WindowEmitter& windows,
                           const db::WallClock& clock, std::string_view type, const nlohmann::json& data) {
    try {
        // The time is taken inside the try block, so a throwing clock is swallowed as well.
        nlohmann::json record = make_builtin_event(type, data, source_desktop, clock());
        (void)sender.send(record);
        // The channel got a copy, so the record can be moved here; this order must stay, or
        // subscribers would receive an emptied record.
        if (windows) windows(std::string(builtin_event_page_event), std::move(record));
    } catch (...) {
        // A failing window emitter (or an allocation failure) must not reach the publishing thread.
    }
}

nlohmann::json service_ready_data(std::string_view id, std::string_view url) {
    return {{"id", std::string(id)}, {"url", std::string(url)}};
}

nlohmann::json service_stopped_data(std::string_view id) {
    return {{"id", std::string(id)}};
}

nlohmann::json service_exited_data(std::string_view id, std::string_view reason) {
    // "code" carries the reason as text, such as "1" or "signal", and never a JSON number.
    return {{"code", std::string(reason)}, {"id", std::string(id)}};
}

nlohmann::json service_restarting_data(std::string_view id, std::uint32_t attempt, std::string_view reason) {
    return {{"attempt", attempt}, {"id", std::string(id)}, {"reason", std::string(reason)}};
}

}  // namespace tolvane::services
