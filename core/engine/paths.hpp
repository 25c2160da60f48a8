// How the engine shows a connection's network paths: one text line per path for log events, one JSON
// record per path for the control API, and the watcher that logs a connection's paths whenever they
// change (for the connections the engine makes and those the inbound side accepts). Nothing here
// changes a connection.
#pragma once

#include "support/json/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

// "none", or one line per path joined by "; ".
std::string summarize_paths(const taln::endpoint::Connection& conn);
support::json::Value path_snapshot(const taln::endpoint::Connection& conn);

// The watcher of one connection: logs "connection paths changed" (INFO, tolvane_daemon::diag, fields
// `peer` and `paths`) with the summary first and then whenever a change of the path list leaves a
// summary other than the last one logged. Ends when the connection's path list ends with it.
boost::asio::awaitable<void> watch_paths(std::string peer_label, taln::endpoint::Connection conn);
// Starts watch_paths as a task of its own on `ex` and returns; `peer_label` is the peer's short id.
void watch_connection_paths(const boost::asio::any_io_executor& ex, std::string peer_label,
                            const taln::endpoint::Connection& conn);

}  // namespace tolvane::engine
