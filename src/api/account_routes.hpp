// The account routes of the built-in API: the sign-in state for local tools that hold the control
// token, and the account request, which opens the sign-in window or makes one of the allowed
// account-service calls with the desktop's session token (never handed out).
#pragma once

#include "src/api/answers.hpp"

namespace tolvane::api {

boost::asio::awaitable<Response> get_account_session(Request& request);
boost::asio::awaitable<Response> post_account_request(Request& request);

}  // namespace tolvane::api
