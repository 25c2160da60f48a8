// How the HTTP machinery waits for time to pass. Every interval of this library is waited through a
// `SleepFn`, so tests can drive keep-alives and drains with a virtual clock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace support::http {

// Completes after `duration`; throws operation_aborted when the awaiting coroutine is cancelled.
using SleepFn = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds duration)>;

// Sleeps on the system's steady clock.
SleepFn steady_sleep();

}  // namespace support::http
