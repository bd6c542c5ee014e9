/*
 * Checks the pure placement rules with no window involved. valid_record decides whether a parsed
 * record is restored, and asks a monitor-lookup callback for the work area under the record's
 * top-left corner. default_rect derives the fallback rectangle from a work area. same_json
 * compares two parsed documents by value and type.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "shell/placement.h"

namespace morvex {
namespace {

using placement::Rect;

Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // On a parse failure the EXPECT has already failed, and a default Json lets the loop go on.
  return parsed.value_or(Json());
}

// Two monitors side by side; the first one's work area leaves a 40-pixel taskbar at the bottom.
std::optional<Rect> two_monitors(std::int32_t x, std::int32_t y) {
  // The ranges are half-open, so x = 1920 belongs to the second monitor. y from 1040 to 1079 is on
  // the first monitor but below its work area.
  if (x >= 0 && x < 1920 && y >= 0 && y < 1080) return Rect{0, 0, 1920, 1040};
  if (x >= 1920 && x < 3840 && y >= 0 && y < 1080) return Rect{1920, 0, 1920, 1080};
  return std::nullopt;
}

TEST(PlacementRules, WhichStoredRecordsAreRestored) {
  struct Case {
    const char* document;
    std::optional<Rect> restored;
  };
  // The version must be the integer 2, not a float or a string. x must be a plain integer, not
  // 100.0 or 1e2. Width must be positive. 2147483648 is one past the largest signed 32-bit value,
  // and 4294967296 does not fit in 32 bits.
  const Case cases[] = {
      {R"({"placement_version":2,"x":100,"y":50,"width":1200,"height":900,"maximized":false})",
       Rect{100, 50, 1200, 900}},
      {R"({"placement_version":1,"x":100,"y":50,"width":1200,"height":900})", std::nullopt},
      {R"({"placement_version":2.0,"x":100,"y":50,"width":1200,"height":900})", std::nullopt},
      {R"({"placement_version":"2","x":100,"y":50,"width":1200,"height":900})", std::nullopt},
      {R"({"x":100,"y":50,"width":1200,"height":900})", std::nullopt},
      {R"({"placement_version":2,"x":100.0,"y":50,"width":1200,"height":900})", std::nullopt},
      {R"({"placement_version":2,"x":1e2,"y":50,"width":1200,"height":900})", std::nullopt},
      {R"({"placement_version":2,"x":100,"y":50,"width":-1200,"height":900})", std::nullopt},
      {R"({"placement_version":2,"x":2147483648,"y":50,"width":1200,"height":900})", std::nullopt},
      {R"({"placement_version":2,"x":0,"y":0,"width":4294967296,"height":900})", std::nullopt},
      // The smallest size, and one pixel less in either direction.
      {R"({"placement_version":2,"x":0,"y":0,"width":320,"height":240})", Rect{0, 0, 320, 240}},
      {R"({"placement_version":2,"x":0,"y":0,"width":319,"height":240})", std::nullopt},
      {R"({"placement_version":2,"x":0,"y":0,"width":320,"height":239})", std::nullopt},
      // Right and bottom edges exactly on the work area's edges, then one pixel further.
      {R"({"placement_version":2,"x":720,"y":140,"width":1200,"height":900})",
       Rect{720, 140, 1200, 900}},
      {R"({"placement_version":2,"x":721,"y":140,"width":1200,"height":900})", std::nullopt},
      {R"({"placement_version":2,"x":720,"y":141,"width":1200,"height":900})", std::nullopt},
      // Top-left on the first monitor, body reaching onto the second one.
      {R"({"placement_version":2,"x":1500,"y":100,"width":1000,"height":600})", std::nullopt},
      {R"({"placement_version":2,"x":2000,"y":100,"width":1000,"height":600})",
       Rect{2000, 100, 1000, 600}},
      // On the taskbar below the work area; on no monitor at all.
      {R"({"placement_version":2,"x":100,"y":1050,"width":400,"height":300})", std::nullopt},
      {R"({"placement_version":2,"x":-500,"y":100,"width":400,"height":300})", std::nullopt},
      {R"([2,100,50,1200,900])", std::nullopt},
      {"null", std::nullopt},
  };
  // Each document is checked against the same two-monitor layout. The whole rectangle must fit the
  // work area of the monitor holding its corner: 720 + 1200 = 1920 fits, 1500 + 1000 = 2500 does
  // not.
  for (const auto& c : cases) {
    EXPECT_EQ(placement::valid_record(parse(c.document), two_monitors), c.restored) << c.document;
  }
}

TEST(PlacementRules, DefaultIsThreeQuartersOfTheWorkAreaCentred) {
  // 1366 × 3/4 = 1024.5 is expected as 1025. The leftover 341 gives an offset of 170, and (728 −
  // 546) / 2 = 91.
  EXPECT_EQ(placement::default_rect(Rect{0, 0, 1366, 728}), (Rect{170, 91, 1025, 546}));
  EXPECT_EQ(placement::default_rect(Rect{0, 0, 1920, 1040}), (Rect{240, 130, 1440, 780}));
  // The offsets count from the work area's origin: −1920 + 240 = −1680 and 40 + 130 = 170.
  EXPECT_EQ(placement::default_rect(Rect{-1920, 40, 1920, 1040}), (Rect{-1680, 170, 1440, 780}));
}

TEST(PlacementRules, IntegersNeverEqualFloats) {
  // Key order and whitespace do not matter.
  EXPECT_TRUE(placement::same_json(parse(R"({"x":100,"a":[1,{"b":true}]})"),
                                   parse(R"({ "a" : [1, {"b": true}], "x": 100 })")));
  EXPECT_FALSE(placement::same_json(parse(R"({"x":100})"), parse(R"({"x":100.0})")));
  EXPECT_FALSE(placement::same_json(parse(R"({"x":100})"), parse(R"({"x":100,"y":1})")));
  // Signed and unsigned integers with the same value are equal, but 1 and true are not.
  EXPECT_TRUE(placement::same_json(Json(std::uint64_t{5}), Json(std::int64_t{5})));
  EXPECT_FALSE(placement::same_json(Json(1), Json(true)));
}

}  // namespace
}  // namespace morvex
