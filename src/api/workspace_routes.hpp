// The workspace routes: list, add, read, change and remove the workspaces, shown as workspace views
// (the stored record with its git worktrees and the services placed on them). Adding a folder stores
// its normalised root (the real path, or the top level of the git repository holding it) and starts
// nothing; removing a workspace stops its services first. Both publish a desktop event.
#pragma once

#include "src/api/answers.hpp"

#include <string>
#include <string_view>

namespace tolvane::api {

boost::asio::awaitable<Response> get_workspaces(Request& request);
boost::asio::awaitable<Response> post_workspace(Request& request);
boost::asio::awaitable<Response> get_workspace(Request& request);
boost::asio::awaitable<Response> patch_workspace(Request& request);
boost::asio::awaitable<Response> delete_workspace(Request& request);

}  // namespace tolvane::api
