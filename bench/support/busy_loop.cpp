/*
 * Forks count children that spin until killed, each set to get SIGKILL when the parent dies;
 * end_busy_loops kills and reaps them in turn. A failed fork ends the process at once.
 */
#include "support/busy_loop.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace morvex::bench {

std::vector<pid_t> start_busy_loops(unsigned count) {
  std::vector<pid_t> loops;
  const pid_t parent = getpid();
  for (unsigned i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before prctl took effect; comparing the parent id closes that
      // gap.
      if (getppid() != parent) _exit(0);
      volatile std::uint64_t turns = 0;
      for (;;) turns = turns + 1;
    }
    if (pid < 0) {
      std::fprintf(stderr, "cannot start a busy loop\n");
      std::_Exit(1);
    }
    loops.push_back(pid);
  }
  return loops;
}

void end_busy_loops(const std::vector<pid_t>& loops) {
  for (pid_t loop : loops) {
    kill(loop, SIGKILL);
    waitpid(loop, nullptr, 0);
  }
}

}  // namespace morvex::bench
