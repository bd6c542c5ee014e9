// Busy loops beside a benchmark's runs: processes that spin, as a laptop's other work takes CPUs.
#pragma once

#include <sys/types.h>

#include <vector>

namespace morvex::bench {

// Starts `count` processes that spin on the CPUs this process may use until they are ended, or
// until this process ends, however that happens. Ends this process (exit status 1) when one
// cannot start.
std::vector<pid_t> start_busy_loops(unsigned count);

// Ends the busy loops and reaps them.
void end_busy_loops(const std::vector<pid_t>& loops);

}  // namespace morvex::bench
