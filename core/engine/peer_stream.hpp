// A stream opened on a pooled peer connection (`Engine::open_stream`): its two halves, the pooled
// entry's activity cell, and a hold that keeps the sweep from retiring or striking the connection
// while the stream (or a body or tunnel built on it) is in use.
#pragma once

#include "quic/asio/stream.hpp"
#include "taln/endpoint/connection.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tolvane::engine {

using Cell = std::shared_ptr<std::atomic<std::uint64_t>>;

// Counts one user of a pooled connection while it lives.
class InFlight {
public:
    explicit InFlight(Cell count = nullptr);
    InFlight(InFlight&& o) noexcept : count_(std::move(o.count_)) {}
    InFlight& operator=(InFlight&& o) noexcept;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight();

private:
    Cell count_;
};

struct PeerStream {
    quic::asio::SendStream send;
    quic::asio::RecvStream recv;
    // The pooled entry's last-activity time (milliseconds since the epoch); set it on every use.
    Cell activity;
    InFlight hold;
    taln::endpoint::Connection conn;
};

}  // namespace tolvane::engine
