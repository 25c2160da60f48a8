// Server-sent event streams: one message per event, an empty comment as keep-alive after a quiet
// interval, and an orderly end when the source ends or the server shuts down.
#pragma once

#include "support/async/clock.hpp"
#include "support/http/message.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace support::http {

// Quiet time after which a keep-alive comment is sent.
inline constexpr std::chrono::seconds kSseKeepAlive{15};
// The keep-alive message: an empty comment.
inline constexpr std::string_view kSseKeepAliveComment = ":\n\n";

struct SseEvent {
    // The "event:" field; none writes no such line. CR and LF in it become blanks.
    std::optional<std::string> name;
    // The "data:" field; each line of it becomes one "data:" line.
    std::string data;
};

// The next event, or nothing when the stream is to end. Called again only after the previous call
// completed; cancelled only when the stream ends.
using SseNext = std::function<asio::awaitable<std::optional<SseEvent>>()>;

struct SseOptions {
    support::async::Duration keep_alive = kSseKeepAlive;
    // The quiet time is measured on this clock.
    support::async::Clock clock = support::async::Clock::system();
};

// One message as written on the stream.
std::string format_sse_event(const SseEvent& event);

// The body of an event stream.
std::unique_ptr<BodySource> sse_body(SseNext next, SseOptions options = {});

// 200 with "text/event-stream", "Cache-Control: no-cache" and the event stream as body.
Response sse_response(SseNext next, SseOptions options = {});

}  // namespace support::http
