// Desktop events: small JSON records announcing what happened to workspaces and services, delivered at
// once to the event-stream subscribers (a broadcast channel of 512 records) and to every window as the
// page event "builtin-event". Nothing stores them: a record nobody receives is gone.
#pragma once

#include "src/db/db.hpp"
#include "support/async/broadcast.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::services {

inline constexpr std::size_t builtin_event_capacity = 512;
// The page event that carries every record to the windows.
inline constexpr std::string_view builtin_event_page_event = "builtin-event";

namespace event {
inline constexpr std::string_view service_ready = "service.ready";
inline constexpr std::string_view service_stopped = "service.stopped";
inline constexpr std::string_view service_exited = "service.exited";
inline constexpr std::string_view service_restarting = "service.restarting";
inline constexpr std::string_view workspace_added = "workspace.added";
inline constexpr std::string_view workspace_removed = "workspace.removed";
}  // namespace event

// "source" of the records the desktop publishes, and of those local tools post.
inline constexpr std::string_view source_desktop = "desktop";
inline constexpr std::string_view source_api = "api";

using BuiltinEventSender = support::async::BroadcastSender<nlohmann::json>;
using BuiltinEventReceiver = support::async::BroadcastReceiver<nlohmann::json>;

// A new channel with room for 512 records. The desktop keeps the sender and drops the receiver, so the
// channel has subscribers only while event streams are open.
std::pair<BuiltinEventSender, BuiltinEventReceiver> builtin_event_channel();

// {"data": data, "event": type, "source": source, "ts": ts} (keys in this sorted order when written).
nlohmann::json make_builtin_event(std::string_view type, const nlohmann::json& data, std::string_view source,
                                  db::Millis ts);

// Emits a page event to every window (the desktop kit's emit-to-all); failures are the emitter's own.
using WindowEmitter = std::function<void(std::string event, nlohmann::json payload)>;

// The desktop's publisher: builds the record with "source" "desktop" and the wall-clock time, sends a
// copy on the channel (dropped silently when nobody subscribes) and emits it to the windows (failures
// ignored). Never blocks on readers, never fails; any thread may call it, with no lock of the caller
// held.
void publish_builtin_event(BuiltinEventSender& sender, const WindowEmitter& windows,
                           const db::WallClock& clock, std::string_view type, const nlohmann::json& data);

// The data of the service events.
nlohmann::json service_ready_data(std::string_view id, std::string_view url);
nlohmann::json service_stopped_data(std::string_view id);
nlohmann::json service_exited_data(std::string_view id, std::string_view reason);
nlohmann::json service_restarting_data(std::string_view id, std::uint32_t attempt, std::string_view reason);

}  // namespace tolvane::services
