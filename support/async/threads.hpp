// How many threads a multi-threaded runtime should run: one per CPU this process may run on.
#pragma once

namespace support::async {

// The CPUs in this process's affinity mask (at least 1), so a process pinned to fewer CPUs than the
// machine has does not start workers that could only wait for one another.
unsigned runtime_thread_count();

}  // namespace support::async
