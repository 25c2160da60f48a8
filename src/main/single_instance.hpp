// One running instance per data folder. A second start hands its arguments and working directory to the
// first over a local socket and exits; the socket lives in an owner-only folder of this user, named after
// the data folder, and the first instance accepts only peers of its own user. Independently, the data
// folder itself is locked (flock) before the desktop database opens, so that two instances that missed
// each other's socket never share the database or each other's service processes.
#pragma once

#include "support/expected.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tolvane::single_instance {

// What a second start hands over.
struct Handover {
    std::vector<std::string> arguments;
    std::string working_directory;
};

// "{runtime folder}/tolvane-{uid}" (XDG_RUNTIME_DIR when it is an absolute path, else /tmp), created
// 0700; refused when it exists but is not a directory owned by this user with mode 0700 (it is made so
// when it is ours).
support::Expected<std::filesystem::path, std::string> socket_folder();
// The socket of the data folder: "{folder}/{16 hex digits of the data folder's hash}.sock".
std::filesystem::path socket_path(const std::filesystem::path& folder, const std::filesystem::path& data_dir);

// Hands the arguments to the instance listening on `socket`. True when it took them; false when no
// instance answers (no socket, refused, or no acknowledgement).
bool hand_over(const std::filesystem::path& socket, const Handover& handover);

using HandoverListener = std::function<void(Handover)>;

// Removes a stale socket, binds and listens, and serves handovers on a detached thread that lives until
// the process ends. Connections from another user are closed unread.
support::Expected<void, std::string> listen(const std::filesystem::path& socket, HandoverListener listener);

// Encoding of a handover on the wire: one JSON object {"args": [...], "cwd": "..."} and a line feed.
std::string encode(const Handover& handover);
support::Expected<Handover, std::string> decode(std::string_view line);

// An exclusive lock on "{data_dir}/desktop.lock", held until the process ends (the descriptor is kept
// open). Error: "desktop data folder {} is in use by another instance" or the system's error text.
support::Expected<int, std::string> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace tolvane::single_instance
