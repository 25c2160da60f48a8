// Tasks that run inside a log span: every event a task logs carries the span's fields, also after each
// of its suspensions (a span entered with `Span::enter()` must not be held across one).
//
//     auto span = TSPAN_INFO("taln::socket", parent, "actor");
//     auto task = spawn(in_span(ex, span), Actor::run(std::move(actor)));   // events show actor{...}
//
// The executor enters the span around every function it runs, so whatever a task's strand runs over it
// (each resumption of the task's coroutine) has the span as the thread's current span; tasks that such a
// task spawns on its own executor run inside it too. An empty span (one the log filter leaves out) gives
// `ex` back unchanged, so a task that is not logged pays nothing. For implementation files (it brings in
// Asio).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "support/log/log.hpp"

namespace support::async {

boost::asio::any_io_executor in_span(const boost::asio::any_io_executor& ex, support::log::Span span);

}  // namespace support::async
