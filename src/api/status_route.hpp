// The whole picture of the desktop in one answer: the process, the built-in API's URL, the daemon, the
// runtime description, the settings, workspaces, services, exposures, menu entries, visit history and
// the host log. It reads only the desktop's own state and never calls the daemon.
#pragma once

#include "src/api/answers.hpp"

namespace tolvane::api {

// The status object (without `ok`): every value degrades instead of failing (defaults, empty arrays,
// an empty `runtime`, null `daemon` or `builtinUrl`). Takes one lock at a time; the caller holds none.
// Blocking: reads the database, runtime.json and runs git for the workspace views.
Json desktop_status(app_state::AppState& state);

boost::asio::awaitable<Response> get_status(Request& request);

}  // namespace tolvane::api
