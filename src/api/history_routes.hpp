// The visit-history routes: list the newest entries, clear them, reopen one.
#pragma once

#include "src/api/answers.hpp"

namespace tolvane::api {

// The JSON view of a history entry.
Json history_entry_json(const db::HistoryRecord& entry);

boost::asio::awaitable<Response> get_history(Request& request);
boost::asio::awaitable<Response> delete_history(Request& request);
boost::asio::awaitable<Response> post_history_open(Request& request);

}  // namespace tolvane::api
