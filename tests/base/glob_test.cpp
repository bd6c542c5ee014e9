/*
 * Tests Glob: a pattern compiles, keeps its text, and matches a whole label byte for byte, with
 * "*" as its only wildcard.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace morvex {
namespace {

TEST(Glob, MatchesWholeLabelsByteForByte) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // "*" spans any bytes, including slashes and the empty string; "?" and brackets are plain
  // characters. Case and surrounding bytes matter, and an empty pattern matches only the empty
  // label.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "xmain", false},
      {"main", "main ", false},
      {"main", "Main", false},
      {"main", "mai", false},
      {"main", "", false},
      {"task-*", "task-", true},
      {"task-*", "task-abc", true},
      {"task-*", "task-a/b\\c", true},
      {"task-*", "task-0123456789abcdef0123456789abcdef", true},
      {"task-*", "Task-1", false},
      {"task-*", "task", false},
      {"task-*", "xtask-1", false},
      {"*", "", true},
      {"*", "anything/at\\all", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*-end", "x-end-end", true},
      {"**", "x", true},
      {"?", "x", false},
      {"[a]", "a", false},
      {"[a]", "[a]", true},
  };
  for (const Case& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob->text(), c.pattern);
    EXPECT_EQ(glob->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(Glob, ManyStarsStayFast) {
  // Fifty stars then "b" over 5000 bytes: trying every way to share the bytes among the stars
  // would not finish in practice, so this passes only with a matcher that avoids that.
  auto glob = Glob::compile(std::string(50, '*') + "b");
  ASSERT_TRUE(glob.has_value());
  EXPECT_FALSE(glob->matches(std::string(5000, 'a')));
  EXPECT_TRUE(glob->matches(std::string(5000, 'a') + "b"));
}

}  // namespace
}  // namespace morvex
