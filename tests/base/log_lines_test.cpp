#include "base/log_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace morvex {
namespace {

using namespace std::chrono_literals;

TEST(LogLines, EveryControlCharacterIsEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"Not Found", "Not Found"},
      {"报告 2024.pdf", "报告 2024.pdf"},
      {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
      {"del\x7f", "del\\x7F"},
      {"c1 \xc2\x85 \xc2\x9b[2J \xc2\x9f", "c1 \\u0085 \\u009B[2J \\u009F"},
      {"\xc2\xa0 kept", "\xc2\xa0 kept"},  // U+00A0 is no control character
      {"line\xe2\x80\xa8sep\xe2\x80\xa9para", "line\\u2028sep\\u2029para"},
      {"bad \x9b byte \xff", "bad \\x9B byte \\xFF"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(escaped_for_log(text), logged) << logged;
}

TEST(LogLines, LongTextIsCutAtACharacterBoundary) {
  EXPECT_EQ(cut_for_log("short", 5), "short");
  EXPECT_EQ(cut_for_log("longer", 5), "longe…");
  EXPECT_EQ(cut_for_log("报报报", 7), "报报…");
}

// A clock the test moves by hand.
struct FakeClock {
  Instant now = Clock::now();
  LineBursts bursts(std::size_t at_once, Clock::duration length) {
    return LineBursts(at_once, length, [this] { return now; });
  }
};

TEST(LineBursts, ALoneLineIsWrittenAtOnceAndALoopIsCountedOncePerBurst) {
  FakeClock clock;
  auto bursts = clock.bursts(3, 1min);
  // A lone line, and another after a quiet minute: each written at once, nothing counted.
  EXPECT_TRUE(bursts.add().write);
  clock.now += 2min;
  auto quiet = bursts.add();
  EXPECT_TRUE(quiet.write);
  EXPECT_EQ(quiet.ended_left_out, 0u);

  // A loop of 1000 lines within the burst: three written, the rest counted once it ends.
  const Instant burst = clock.now;
  int written = 1;
  for (int i = 1; i < 1000; ++i) {
    clock.now = burst + 50ms * i;
    auto entry = bursts.add();
    written += entry.write ? 1 : 0;
    EXPECT_EQ(entry.ended_left_out, 0u);
    EXPECT_EQ(entry.count_due.has_value(), i == 3) << i;
    if (entry.count_due) {
      EXPECT_EQ(*entry.count_due, burst + 1min);
    }
  }
  EXPECT_EQ(written, 3);
  EXPECT_EQ(bursts.end_burst(), 0u);  // 50 s in: the burst still runs
  clock.now = burst + 1min;
  EXPECT_EQ(bursts.end_burst(), 997u);
  EXPECT_EQ(bursts.end_burst(), 0u);
  EXPECT_TRUE(bursts.add().write);

  // The count of a burst that ended is given to the next line when nobody asked for it before.
  for (int i = 0; i < 4; ++i) (void)bursts.add();
  clock.now += 1min;
  auto next = bursts.add();
  EXPECT_EQ(next.ended_left_out, 2u);
  EXPECT_TRUE(next.write);
}

// A writer that stops within a burst takes its count at once, and only once.
TEST(LineBursts, ABurstEndedEarlyGivesItsCountOnce) {
  FakeClock clock;
  auto bursts = clock.bursts(2, 1min);
  for (int i = 0; i < 5; ++i) (void)bursts.add();
  clock.now += 10s;
  EXPECT_EQ(bursts.end_burst_now(), 3u);
  EXPECT_EQ(bursts.end_burst_now(), 0u);
  clock.now += 1min;
  EXPECT_EQ(bursts.end_burst(), 0u);  // when the count would have been due
}

}  // namespace
}  // namespace morvex
