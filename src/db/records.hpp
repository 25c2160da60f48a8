// The records of the desktop database: workspaces, services, exposures, tray menu entries and visited
// pages. Each is stored as one compact JSON object whose members come in a fixed order.
//
// `serialize` writes every member, in the record's order, with no white space. `deserialize` is strict:
// members may come in any order, unknown members are skipped, a known member twice or a required member
// missing fails, and the array form (the values in member order) is accepted too. Its error texts end
// with the position at which reading stopped: "{message} at line {line} column {column}".
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::db {

template <class T>
using Result = support::Expected<T, support::Error>;

// Milliseconds since the UNIX epoch, 0 when the clock reads earlier.
using Millis = std::uint64_t;

// A folder registered as a workspace (table "workspaces").
struct Workspace {
    std::string id;  // "w" + 32 lower-case hex digits
    std::string name;
    std::string root;
    std::uint16_t port = 0;  // the port a service of this workspace gets when launched without one
    Millis created_at = 0;

    Result<std::string> serialize() const;
    static Result<Workspace> deserialize(std::string_view bytes);
    bool operator==(const Workspace&) const = default;
};

// The service of one folder of a workspace (table "services").
struct ServiceRecord {
    std::string id;  // "s" + 32 lower-case hex digits
    std::string workspace_id;
    std::string worktree;
    std::string command;
    std::uint16_t port = 0;
    bool enabled = false;
    bool exposed = true;
    bool auto_restart = true;
    std::string last_status;  // "stopped", "restarting", "starting", "running" or "error"
    std::string last_url;     // "http://127.0.0.1:{port}" while running, else empty
    Millis updated_at = 0;

    Result<std::string> serialize() const;
    static Result<ServiceRecord> deserialize(std::string_view bytes);
    bool operator==(const ServiceRecord&) const = default;
};

// A base URL of a local service published to peers under a workspace hash of its own (table "exposures").
struct ExposureRecord {
    std::string id;
    std::string title;
    std::string base;
    std::string workdir_hash;
    bool enabled = false;
    // Any JSON value; objects keep their members sorted by key, each key once.
    nlohmann::json policy;
    Millis created_at = 0;
    Millis updated_at = 0;
    Millis last_seen_at = 0;

    Result<std::string> serialize() const;
    static Result<ExposureRecord> deserialize(std::string_view bytes);
    bool operator==(const ExposureRecord&) const = default;
};

// A custom entry of the tray menu (table "menu").
struct MenuRecord {
    std::string id;
    std::string label;
    std::string url;
    std::int64_t position = 0;
    bool enabled = false;
    Millis created_at = 0;

    Result<std::string> serialize() const;
    static Result<MenuRecord> deserialize(std::string_view bytes);
    bool operator==(const MenuRecord&) const = default;
};

// One visited workspace page (table "history"), stored under its key.
struct HistoryRecord {
    std::string key;  // "local:{workspace id}:{worktree}" or "remote:{endpoint id}:{workspace hash}"
    std::string label;
    std::string url;
    std::string workspace_id;
    std::string worktree;
    std::string endpoint;
    std::string workhash;
    Millis visited_at = 0;

    Result<std::string> serialize() const;
    static Result<HistoryRecord> deserialize(std::string_view bytes);
    bool operator==(const HistoryRecord&) const = default;
};

}  // namespace tolvane::db
