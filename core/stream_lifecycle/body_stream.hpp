// Bodies carried on a peer stream after its head: the bytes read past the head come first, then whatever
// the stream's receive half delivers until the peer finishes its side. A read error (or a read time-out)
// is yielded once, then the body ends.
#pragma once

#include "support/async/clock.hpp"
#include "support/http/message.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quic::asio {
class RecvStream;
}

namespace tolvane::stream_lifecycle {

// The body of a peer's request on an inbound stream, read in pieces of 16 KiB; each read may wait at
// most 30 s on `clock`, after which the body fails with "request body read timeout".
std::unique_ptr<support::http::BodySource> read_request_body(
    std::string leftover, quic::asio::RecvStream recv, support::async::Clock clock = support::async::Clock::system());

// The body of a peer's response to the loopback gateway, read in pieces of 64 KiB without a time
// limit. Before every piece it hands on, it stores the wall-clock time (milliseconds since the UNIX
// epoch, 0 before it) in `activity`, which the gateway reads to see that the exchange is alive.
std::unique_ptr<support::http::BodySource> peer_response_body(
    std::string leftover, quic::asio::RecvStream recv, std::shared_ptr<std::atomic<std::uint64_t>> activity);

}  // namespace tolvane::stream_lifecycle
