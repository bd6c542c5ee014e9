#include "base/semver.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace morvex {
namespace {

TEST(ParseSemver, ReadsValidVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre_release;
    const char* build;
  };
  const Case cases[] = {
      {"1.6.37", 1, 6, 37, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"18446744073709551615.0.1", UINT64_MAX, 0, 1, "", ""},
      {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
      {"1.0.0-alpha.1.0.x-y", 1, 0, 0, "alpha.1.0.x-y", ""},
      {"1.0.0-0A.-", 1, 0, 0, "0A.-", ""},
      {"1.0.0-rc-1+build.001", 1, 0, 0, "rc-1", "build.001"},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0+exp.sha-5114f85", 1, 0, 0, "", "exp.sha-5114f85"},
  };
  for (const Case& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre_release) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

TEST(ParseSemver, RefusesInvalidVersions) {
  for (const char* text : {"",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "v1.2.3",
                           " 1.2.3",
                           "1.2.3 ",
                           "1..3",
                           "1.2.",
                           "-1.2.3",
                           "1.2.3-",
                           "1.2.3+",
                           "1.2.3-a..b",
                           "1.2.3-.a",
                           "1.2.3-a.",
                           "1.2.3-01",
                           "1.2.3-a.00",
                           "1.2.3+a..b",
                           "1.2.3-a_b",
                           "1.2.3+a+b",
                           "1.2.3-é",
                           "18446744073709551616.0.0",
                           "1.99999999999999999999.0",
                           "1.2.3a",
                           "a.b.c"}) {
    EXPECT_FALSE(parse_semver(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace morvex
