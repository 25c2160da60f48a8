// The custom link entries of the tray menu: list, create or update, reorder, read, delete, open.
#pragma once

#include "src/api/answers.hpp"

namespace tolvane::api {

// The JSON view of a menu entry, and of a list of them.
Json menu_item_json(const db::MenuRecord& item);
Json menu_items_json(const std::vector<db::MenuRecord>& items);

boost::asio::awaitable<Response> get_menu(Request& request);
boost::asio::awaitable<Response> post_menu(Request& request);
boost::asio::awaitable<Response> post_menu_reorder(Request& request);
boost::asio::awaitable<Response> get_menu_item(Request& request);
boost::asio::awaitable<Response> delete_menu_item(Request& request);
boost::asio::awaitable<Response> post_menu_click(Request& request);

}  // namespace tolvane::api
