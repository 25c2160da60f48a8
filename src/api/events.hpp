// The event stream of the built-in API: GET /built-in/v1/events answers the desktop events as
// server-sent events; POST /built-in/v1/events and /built-in/v1/broadcast publish one event.
#pragma once

#include "src/api/answers.hpp"
#include "support/http/sse.hpp"

#include <string>

namespace tolvane::api {

// The name an event record is written under: its `event` member when that is a text, else "message".
std::string stream_event_name(const Json& record);

// The record a POST publishes for `body`, stamped `ts` with `source` "api": the name from "event",
// else "type" (a member that is not a text gives "message"), the data from "data", else the whole body.
Json posted_event_record(const Json& body, db::Millis ts);

boost::asio::awaitable<Response> get_builtin_events(Request& request);
boost::asio::awaitable<Response> post_builtin_event(Request& request);

}  // namespace tolvane::api
