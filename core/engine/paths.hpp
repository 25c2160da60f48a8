// How the engine shows a connection's network paths: one text line per path for log events, and one
// JSON record per path for the control API. Nothing here changes a connection.
#pragma once

#include "support/json/json.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace taln::endpoint {
class Connection;
}

namespace tolvane::engine {

struct PathRecord {
    std::string remote;  // "relay:URL", "ip:ADDR" or "custom:…"
    bool relay = false;
    bool selected = false;
    std::string local;   // the local label
    std::chrono::nanoseconds rtt{};
    std::uint64_t tx_bytes = 0, rx_bytes = 0, tx_datagrams = 0, rx_datagrams = 0;
};

// "{remote} [relay|ip][ [selected]] local={local} rtt={ms}ms tx={tx}B rx={rx}B".
std::string path_line(const PathRecord& path);
// "none", or the lines joined by "; ".
std::string summarize_path_records(std::span<const PathRecord> paths);
// One object per path: local, relay, remote, rttMs, rxBytes, rxDatagrams, selected, txBytes, txDatagrams.
support::json::Value path_records_json(std::span<const PathRecord> paths);

// The connection's paths as its remote's state knows them now.
std::vector<PathRecord> path_records(const taln::endpoint::Connection& conn);

}  // namespace tolvane::engine
