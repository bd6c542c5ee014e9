/*
 * Checks random_identifier and random_u64 by sampling. Each of 1000 identifiers must be 32
 * lower-case hex digits, with a 4 as the version nibble and 8, 9, a or b as the variant digit, and
 * all must differ. 100 u64 values must also all differ.
 */
#include "base/random_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace morvex {
namespace {

TEST(RandomIdentifier, IsAVersion4UuidInLowerCaseHexWithoutHyphens) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = random_identifier();
    ASSERT_EQ(id.size(), 32u) << id;
    for (const char c : id) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    }
    EXPECT_EQ(id[12], '4') << id;                                          // version nibble
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant 10xx
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomU64, Varies) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_u64());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace morvex
