// The monotonic clock used for deadlines and durations.
#pragma once

#include <chrono>
#include <optional>

namespace morvex {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// now - earlier, or none when earlier lies after now.
inline std::optional<Clock::duration> elapsed_since(Instant earlier, Instant now) {
  if (earlier > now) return std::nullopt;
  return now - earlier;
}

}  // namespace morvex
