// Timestamps at the hand-offs of a request, to see where its time goes: which thread did what, and how
// long after the step before. `make bench-gateway-trace` builds the gateway bench with them and prints
// one request's path through both daemons.
//
//     TOLVANE_HOP("quic: datagram received");          // anywhere on the path; a string literal
//
// The marks exist only in a build configured with -DTOLVANE_HOP_TRACE=1 in the compiler flags (the
// bench's trace build). In every other build TOLVANE_HOP expands to nothing and this header declares
// nothing else, so a mark costs nothing where it stands.
#pragma once

#if defined(TOLVANE_HOP_TRACE) && TOLVANE_HOP_TRACE

#include <cstddef>
#include <cstdint>
#include <vector>

namespace support::async::hop_trace {

struct Mark {
    std::int64_t ns = 0;    // steady clock
    int tid = 0;            // the kernel's thread id
    const char* point = nullptr;
};

// Records a mark while recording is on; otherwise one relaxed load. Thread-safe, never blocks.
void mark(const char* point) noexcept;
// Starts recording into room for `capacity` marks (later ones are dropped), forgetting earlier ones.
// Not while another recording runs.
void start(std::size_t capacity);
// Stops recording; the marks in the order they were taken.
std::vector<Mark> stop();
// The calling thread's kernel id, as marks record it.
int this_thread_id() noexcept;

}  // namespace support::async::hop_trace

#define TOLVANE_HOP(point) ::support::async::hop_trace::mark(point)

#else

#define TOLVANE_HOP(point) ((void)0)

#endif
