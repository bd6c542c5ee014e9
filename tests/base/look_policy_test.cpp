#include "base/look_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace morvex::rt::detail {
namespace {

using namespace std::chrono_literals;
using Look = LookPolicy::Look;

// After a stretch of looks that did not pay, whether they lost their CPU to other work, saw no job
// or were not made for want of a second CPU, the workers skip the most chances to look. The
// skipping holds for a while, so looking stays off while it costs; a chance that comes a few
// milliseconds after the last look that did not pay is taken however few chances came meanwhile
// (where jobs come one by one, a thousand chances can last minutes); a look that pays then ends the
// skipping, and one that does not starts it again.
TEST(LookPolicy, SkippingAfterLooksThatDidNotPayEndsByTime) {
  for (const Look unpaid : {Look::lost_cpu, Look::none, Look::alone}) {
    SCOPED_TRACE(unpaid == Look::lost_cpu ? "looks that lost their CPU"
                 : unpaid == Look::none   ? "looks that saw no job"
                                          : "looks not made on one CPU");
    LookPolicy policy;
    LookPolicy::Instant now{};
    // The stretch: every look taken, as soon as the policy allows one, does not pay.
    for (int look = 0; look < 20; ++look) {
      while (!policy.take_chance(now)) {
      }
      policy.looked(unpaid, now);
      now += 10us;
    }
    const auto last_unpaid = now - 10us;
    for (int chance = 0; chance < 100; ++chance) {
      EXPECT_FALSE(policy.take_chance(last_unpaid + LookPolicy::kLongestSkip / 2));
    }
    EXPECT_TRUE(policy.take_chance(last_unpaid + LookPolicy::kLongestSkip));

    // Still costly: the skipping starts again.
    now = last_unpaid + LookPolicy::kLongestSkip;
    policy.looked(unpaid, now);
    EXPECT_FALSE(policy.take_chance(now + 1us));
    // It pays: every chance is taken again.
    EXPECT_TRUE(policy.take_chance(now + LookPolicy::kLongestSkip));
    now += LookPolicy::kLongestSkip;
    policy.looked(Look::paid, now);
    for (int chance = 0; chance < 3; ++chance) EXPECT_TRUE(policy.take_chance(now + 1us));
  }
}

// A look that lost its CPU, or one not made because the worker has no other CPU, starts the
// skipping at once; a single look that saw no job among looks that paid does not.
TEST(LookPolicy, OneLookThatCostTheCpuStartsTheSkipping) {
  for (const auto& [unpaid, skips] :
       {std::pair{Look::lost_cpu, true}, {Look::alone, true}, {Look::none, false}}) {
    LookPolicy policy;
    LookPolicy::Instant now{};
    ASSERT_TRUE(policy.take_chance(now));
    policy.looked(Look::paid, now);
    ASSERT_TRUE(policy.take_chance(now));
    policy.looked(unpaid, now);
    EXPECT_EQ(policy.take_chance(now + 1us), !skips) << static_cast<int>(unpaid);
  }
}

}  // namespace
}  // namespace morvex::rt::detail
