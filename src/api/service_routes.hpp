// The workspace service routes: list, start, stop, restart, read, change and remove a service, and read
// the tail of its log. Starting, stopping and restarting go through the service lifecycle of the
// `services::ServiceHost` registered with the kit by the set-up step.
#pragma once

#include "src/api/answers.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvane::api {

// Log lines a logs request answers without a usable "lines", and at most.
inline constexpr std::size_t default_service_log_lines = 200;
inline constexpr std::size_t max_service_log_lines = 5000;

// Whether `states` holds the service `id` as "starting" or "running".
bool service_is_active(const std::vector<Json>& states, std::string_view id);

boost::asio::awaitable<Response> get_services(Request& request);
boost::asio::awaitable<Response> post_service_start(Request& request);
boost::asio::awaitable<Response> post_service_stop(Request& request);
boost::asio::awaitable<Response> post_service_restart(Request& request);
boost::asio::awaitable<Response> get_service(Request& request);
boost::asio::awaitable<Response> patch_service(Request& request);
boost::asio::awaitable<Response> delete_service(Request& request);
boost::asio::awaitable<Response> get_service_logs(Request& request);

}  // namespace tolvane::api
