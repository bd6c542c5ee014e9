#include "base/look_policy.h"

#include <algorithm>

namespace morvex::rt::detail {

bool LookPolicy::take_chance(Instant now) {
  if (skipped_ < skips_ && now - last_unpaid_ < kLongestSkip) {
    ++skipped_;
    return false;
  }
  skipped_ = 0;
  return true;
}

void LookPolicy::looked(Look look, Instant now) {
  // One look that saw no job among looks that did may be chance; from the second in a row on,
  // looking costs. A look that lost its CPU has cost already, and one not made for want of a
  // second CPU would have.
  unpaid_looks_ = look == Look::paid   ? 0
                  : look == Look::none ? unpaid_looks_ + 1
                                       : std::max(unpaid_looks_ + 1, 2u);
  skips_ = unpaid_looks_ < 2 ? 0 : std::min(2 * std::max(skips_, 1u), kMostSkipped);
  if (look != Look::paid) last_unpaid_ = now;
}

}  // namespace morvex::rt::detail
