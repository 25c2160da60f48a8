// Strands for tasks and connections: made over the io_context's own executor where there is one. For
// implementation files only (it brings in Asio).
//
//     auto strand = support::async::make_continuing_strand(ex);   // an any_io_executor
//     if (support::async::running_in_strand(strand)) ...         // this thread runs it now
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace support::async {

// A strand over `ex` (or over the io_context executor under `ex`, when `ex` is one or a strand of one).
// Over the io_context's own executor the strand fits in any_io_executor's inline storage: copying it,
// applying properties to it (as every post and every wake does) and running a handler on it allocate
// nothing, where a strand over a type-erased executor allocates at each of those steps. The executor
// under the strand prefers continuation: when the strand has more handlers queued after a run, or is
// first scheduled from a thread of the io_context, it goes on on that thread once the current handler
// returns instead of waking an idle thread to take it over. Busy threads still hand queued work to idle
// ones, and an explicit post (a fork) still goes to whichever thread is free.
boost::asio::any_io_executor make_continuing_strand(const boost::asio::any_io_executor& ex);

// Whether `ex` is a strand this thread is running now. False for anything that is not a strand.
bool running_in_strand(const boost::asio::any_io_executor& ex) noexcept;

}  // namespace support::async
