// Lines of the shell's own in the log: outside text made safe to show on one line, cut to a
// length, and bursts of lines folded so that a loop of failures cannot fill the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace morvex {

// `text` with every character that could break the line or act on a terminal written as an
// escape: C0 controls, DEL and bytes that are not well-formed UTF-8 as "\xHH"; C1 controls,
// U+2028 and U+2029 as "\uHHHH"; the backslash itself as "\\". Everything else is kept.
std::string escaped_for_log(std::string_view text);

// `text` cut to at most `bytes` bytes of whole UTF-8 characters, with "…" after it when it was
// cut.
std::string cut_for_log(std::string_view text, std::size_t bytes);

// Folds a burst of lines of one kind. The first line after a quiet spell opens a burst, which
// lasts `length`; its first `at_once` lines are written as they come, the rest only counted, and
// once the burst has ended a single line tells how many were left out. So a loop writes at most
// `at_once` lines and one count per `length`, and a lone line is never held back. Time is read
// from `clock`.
class LineBursts {
 public:
  LineBursts(
      std::size_t at_once, Clock::duration length,
      std::function<Instant()> clock = [] { return Clock::now(); })
      : at_once_(at_once), length_(length), clock_(std::move(clock)) {}

  struct Entry {
    // Lines left out of the burst that ended before this one: their count is written first.
    std::uint64_t ended_left_out = 0;
    // This line is written.
    bool write = false;
    // This is the first line left out of its burst: the count is due at this instant (then call
    // end_burst).
    std::optional<Instant> count_due;
  };
  // A line now.
  Entry add();

  // The lines left out of the burst when it has ended by now (the burst is then over); 0 when it
  // left none out or still runs.
  std::uint64_t end_burst();
  // The lines left out of the burst so far, which ends it now whatever its time: for a writer
  // that stops before the burst is over, so that no line goes uncounted.
  std::uint64_t end_burst_now();

 private:
  std::size_t at_once_;
  Clock::duration length_;
  std::function<Instant()> clock_;
  std::optional<Instant> started_;
  std::size_t written_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace morvex
