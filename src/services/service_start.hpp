// Starting a stored service: ends a process an earlier start of the same service left behind, chooses a
// free loopback port and stores it in the record, prepares the workspace folder, builds the environment
// and log file, spawns the login shell and enters the new process as "starting". It does not wait for
// the service to answer (the lifecycle and the supervisor do).
//
// Blocks for seconds (superseded stop, port reclaim, preparation): run it on a worker thread or the
// blocking pool, never on the main thread, with no database or runtime table lock held.
#pragma once

#include "src/db/records.hpp"
#include "src/db/settings.hpp"
#include "src/service_port/port_selection.hpp"
#include "src/services/lifecycle.hpp"
#include "src/services/service_process.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvane::services {

// What the embedded daemon reported when it became ready.
struct StartDaemonDetails {
    std::string endpoint_id;
    std::uint16_t api_port = 0;
    std::uint16_t gateway_port = 0;
};

// The desktop values a start puts into the service's environment; unknown values stay empty.
struct StartValues {
    std::string builtin_url;
    std::optional<StartDaemonDetails> daemon;
};

// What a start uses beside the host.
struct StartEnvironment {
    // Read twice per start (before the port choice and before the environment is built); empty: nothing
    // is known.
    std::function<StartValues()> values{};
    // The port selection's system hooks; its log and clock are always the host's.
    service_port::PortSelectionHooks port_hooks{};
    // The desktop's own environment the service inherits.
    HostEnvironment process_env = HostEnvironment::current();
};

// Starts the service of the record (only its id, workspace id and worktree are read; the stored record
// is read again) with the wanted port (0: no wish) and the restart attempt. One start runs at a time in
// the whole process. The command is always "npm run daemon"; the record's command has no effect.
support::Expected<void, Failure> start_service(ServiceHost& host, const StartEnvironment& env,
                                               const db::ServiceRecord& record, std::uint16_t wanted_port,
                                               std::uint32_t attempt);

}  // namespace tolvane::services
