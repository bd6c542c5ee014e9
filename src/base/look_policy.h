// When a runtime worker that has run out of jobs may watch the queue for the next one before it
// sleeps (see runtime.h): looks are kept only while they pay. The runtime's scheduler keeps one
// policy for all its workers, under its own mutex; the times come from the caller.
#pragma once

#include <chrono>

namespace morvex::rt::detail {

class LookPolicy {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // How a look ended.
  enum class Look {
    paid,      // a job came while the worker kept its CPU: the look saved a wake-up
    none,      // no job came within the look's moment
    lost_cpu,  // other threads wanted the CPU (few CPUs, or busy ones): looking took it from
               // the threads that must produce the next job, and a job posted while the looking
               // worker waited for its CPU again woke nobody
    alone,     // not made: the worker may run on one CPU only, the one that the threads producing
               // the next job need, so a look could only keep them from it; counts as lost_cpu
  };

  // After a look that lost its CPU, or the second look in a row that saw no job, the next chances
  // to look are skipped, twice as many after each further look that did not pay, up to this many.
  static constexpr unsigned kMostSkipped = 1024;
  // The skipping also ends at the first chance that comes this long after the last look that did
  // not pay: where jobs come one by one (a few per user action), a thousand chances can last
  // minutes, long after the CPUs have come free again.
  static constexpr auto kLongestSkip = std::chrono::milliseconds(5);

  // Whether a chance to look that comes at `now` is taken; one that is not counts as skipped.
  bool take_chance(Instant now);
  // Records how the look that was taken ended, at `now`.
  void looked(Look look, Instant now);

 private:
  unsigned unpaid_looks_ = 0;  // looks in a row that did not pay
  // How many chances are skipped after the last look, and how many of them have been so far.
  unsigned skips_ = 0;
  unsigned skipped_ = 0;
  Instant last_unpaid_{};  // when the last look that did not pay ended
};

}  // namespace morvex::rt::detail
