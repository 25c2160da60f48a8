// The worktree routes of a workspace: list its git worktrees, add one (an existing branch, or a new
// one), remove one (stopping the service that runs there first) and propose the folder of a new one.
// git runs in the workspace root; a relative folder is taken inside that root, where git places it, so
// that the folder checked and created is the one git uses. Nothing is stored and no event is published.
#pragma once

#include "src/api/answers.hpp"

namespace tolvane::api {

boost::asio::awaitable<Response> get_worktrees(Request& request);
boost::asio::awaitable<Response> post_worktree(Request& request);
boost::asio::awaitable<Response> post_worktree_remove(Request& request);
boost::asio::awaitable<Response> post_worktree_suggest(Request& request);

}  // namespace tolvane::api
