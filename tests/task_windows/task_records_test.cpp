// The task windows' records and rules that need no window: identity keys, strict JSON equality,
// titles, kinds, transfer nonces, which stored window serves a task, the init script and the fit.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "shell/bridge.h"
#include "task_windows/task_window.h"

namespace morvex {
namespace {

// Test shorthand: parses the text and dereferences the result, so every literal passed in here
// must be valid JSON.
Json parsed(const char* text) {
  return *parse_json(text);
}

// The key joins user_id, workspace_id, kind and id in that order with colons; each value is
// compact JSON with object keys sorted, so {"b":1,"a":[2]} becomes {"a":[2],"b":1}, and "url" and
// "title" play no part.
TEST(TaskKey, WritesTheFourIdentityValuesAsCompactJson) {
  EXPECT_EQ(task_key(parsed(R"({"id":7,"kind":"task","user_id":"u","workspace_id":{"b":1,"a":[2]},
                                 "url":"x","title":"t"})")),
            R"("u":{"a":[2],"b":1}:"task":7)");
  // Missing fields become null. A non-object, whether an array or JSON null, gives four nulls.
  EXPECT_EQ(task_key(parsed(R"({"user_id":1,"workspace_id":2})")), "1:2:null:null");
  EXPECT_EQ(task_key(parsed("[1,2,3,4]")), "null:null:null:null");
  EXPECT_EQ(task_key(Json(nullptr)), "null:null:null:null");
  // Types count: the string 7, the number 7 and 7.0 name three tasks.
  EXPECT_NE(task_key(parsed(R"({"user_id":"7"})")), task_key(parsed(R"({"user_id":7})")));
  // 7.0 is a float and 7 an integer, so their keys differ even though the two numbers are equal.
  EXPECT_NE(task_key(parsed(R"({"user_id":7.0})")), task_key(parsed(R"({"user_id":7})")));
  // A minus sign makes a negative integer, zero included.
  EXPECT_EQ(task_key(parsed(R"({"id":-0,"user_id":[-0,0]})")), "[-0,0]:null:null:-0");
}

// Strict equality: integers, negative integers and floats are three kinds that never compare
// equal, while object key order does not count.
TEST(JsonEqual, NumberKindsAndTypesStayApart) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Case& c :
       {Case{"7", "7", true}, Case{"7", "7.0", false}, Case{"7", "\"7\"", false},
        Case{"-7", "-7", true}, Case{"-7", "-7.0", false}, Case{"7.5", "75e-1", true},
        Case{"-0", "0", false}, Case{"-0", "-0", true}, Case{"-0", "-0.0", false},
        Case{"null", "null", true}, Case{"null", "false", false}, Case{"[1,[2]]", "[1,[2]]", true},
        Case{"[1,[2]]", "[1,[2.0]]", false}, Case{R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
        Case{R"({"a":1})", R"({"a":1,"b":null})", false}, Case{"\"Task\"", "\"task\"", false}}) {
    // Each pair is checked in both argument orders, which also shows that json_equal is symmetric
    // for these inputs.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // 7.5 and 75e-1 are both floats of one value, so they are equal. -0 parses as a negative
    // integer, so it differs from 0 and also from the float -0.0.
    EXPECT_EQ(json_equal(parsed(c.a), parsed(c.b)), c.equal);
    EXPECT_EQ(json_equal(parsed(c.b), parsed(c.a)), c.equal);
  }
  // A non-negative integer made in code is the same kind as one read from text.
  EXPECT_TRUE(json_equal(Json(7), parsed("7")));
  // Json(-7) is a negative integer and parsed 7 a non-negative one, so the values differ as well
  // as the kinds.
  EXPECT_FALSE(json_equal(Json(-7), parsed("7")));
  // A field read on a non-object gives null, and a field that is present comes back as it is,
  // false included.
  EXPECT_EQ(json_field(parsed("[1]"), "a"), Json(nullptr));
  EXPECT_EQ(json_field(parsed(R"({"a":false})"), "a"), Json(false));
}

TEST(TaskWindowTitle, TitleStringOrTheDefault) {
  // The title string is kept as given, non-ASCII included, and the fixed suffix is appended.
  EXPECT_EQ(task_window_title(parsed(R"({"title":"报表"})")), "报表 · Morvex Agent");
  // An empty string still counts as a title: only the suffix and its separator remain.
  EXPECT_EQ(task_window_title(parsed(R"({"title":""})")), " · Morvex Agent");
  for (const char* spec : {"{}", R"({"title":7})", R"({"title":null})", R"({"title":["a"]})",
                           R"({"title":{}})", "\"t\""}) {
    // Any title that is not a string, or a spec that is not an object, falls back to the default
    // title.
    EXPECT_EQ(task_window_title(parsed(spec)), "任务 · Morvex Agent") << spec;
  }
}

TEST(TaskKinds, OnlyTheExactStringTaskIsATask) {
  // The comparison is exact against the JSON string "task": case, trailing spaces, other types and
  // arrays all count as not a task.
  EXPECT_FALSE(is_not_task_kind("task"));
  for (const Json& kind : {Json("Task"), Json("task "), Json("draft"), Json(nullptr), Json(1),
                           Json::array({"task"})}) {
    EXPECT_TRUE(is_not_task_kind(kind)) << kind.dump();
  }
}

TEST(TransferNonce, ThirtyTwoHexDigitsOfEitherCase) {
  // There are three outcomes. No value at all is absent, which differs from a present but
  // malformed value.
  EXPECT_EQ(is_transfer_nonce(std::nullopt), NonceCheck::absent);
  EXPECT_EQ(is_transfer_nonce(std::string(32, 'a')), NonceCheck::yes);
  EXPECT_EQ(is_transfer_nonce("0123456789ABCDEFabcdef0123456789"), NonceCheck::yes);
  for (const std::string& text : {std::string(), std::string(31, 'a'), std::string(33, 'a'),
                                  std::string(31, 'a') + "g", std::string(31, 'a') + " "}) {
    // Exactly 32 characters, all hex digits. Empty, 31, 33, a non-hex letter or a space all give
    // no.
    EXPECT_EQ(is_transfer_nonce(text), NonceCheck::no) << text;
  }
  Json payload = {{"transfer", nullptr}, {"id", 1}};
  // take_transfer removes the key from the payload and returns its value, even when that value is
  // JSON null.
  auto taken = take_transfer(payload);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->is_null());
  EXPECT_EQ(payload, (Json{{"id", 1}}));
  // The key is gone after the first take, so a second take finds nothing.
  EXPECT_EQ(take_transfer(payload), std::nullopt);
}

TEST(TaskWindowMatches, SameTaskOrTheDraftItWasMadeFrom) {
  const Json task = parsed(R"({"user_id":1,"workspace_id":"w","kind":"task","id":9,
                               "draft_id":"d1","url":"new","title":"new"})");
  auto matches = [&](const char* stored) {
    // The stored window is compared against the requested task and the key computed from that
    // task.
    return task_window_matches(parsed(stored), task, task_key(task));
  };
  // Same identity key. The differing url does not matter.
  EXPECT_TRUE(matches(R"({"user_id":1,"workspace_id":"w","kind":"task","id":9,"url":"old"})"));
  // A stored draft matches when its kind is exactly "draft", its id equals the task's draft_id,
  // and user and workspace are strictly equal.
  EXPECT_TRUE(matches(R"({"user_id":1,"workspace_id":"w","kind":"draft","id":"d1"})"));
  EXPECT_FALSE(matches(R"({"user_id":1,"workspace_id":"w","kind":"Draft","id":"d1"})"));
  EXPECT_FALSE(matches(R"({"user_id":1,"workspace_id":"w","kind":"draft","id":"d2"})"));
  // The string "1" and the integer 1 differ, so the draft does not match.
  EXPECT_FALSE(matches(R"({"user_id":"1","workspace_id":"w","kind":"draft","id":"d1"})"));
  // The float 1.0 differs from the integer 1, so even the task's own key does not match.
  EXPECT_FALSE(matches(R"({"user_id":1.0,"workspace_id":"w","kind":"task","id":9})"));
  EXPECT_FALSE(matches(R"({"user_id":1,"workspace_id":"v","kind":"draft","id":"d1"})"));
  // Missing keys read as null on both sides.
  const Json bare = parsed(R"({"kind":"task","id":3})");
  // The stored draft has no id and the task has no draft_id; both read as null, user and workspace
  // are null on both sides, and so it matches.
  EXPECT_TRUE(task_window_matches(parsed(R"({"kind":"draft"})"), bare, task_key(bare)));
}

TEST(TaskInitScript, GlobalsThenTheBridge) {
  const Json spec =
      parsed(R"({"url":"http://127.0.0.1:1/t","title":"标题","b":[1,{"z":1,"a":2}]})");
  // The spec is written as compact JSON with keys sorted at every depth and non-ASCII left as is.
  // The pending list is empty without a nonce, and a newline separates these globals from the
  // bridge script.
  EXPECT_EQ(task_init_script(spec, nullptr),
            "window.morvexTaskWindow={\"b\":[1,{\"a\":2,\"z\":1}],\"title\":\"标题\",\"url\":"
            "\"http://127.0.0.1:1/t\"};window.morvexTaskTransferPending=[];\n" +
                std::string(BRIDGE_SCRIPT));
  const std::string nonce = "0123456789ABCDEFabcdef0123456789";
  // A given nonce becomes the single entry of the pending list.
  EXPECT_EQ(task_init_script(Json::object(), nonce),
            "window.morvexTaskWindow={};window.morvexTaskTransferPending=[\"" + nonce + "\"];\n" +
                std::string(BRIDGE_SCRIPT));
}

TEST(TaskWindowLabel, FreshVersionFourIds) {
  const std::string a = new_task_window_label();
  const std::string b = new_task_window_label();
  // "task-" followed by 32 hex digits laid out like a version-4 UUID without dashes: a 4 at
  // position 13 and a variant digit 8 to b at position 17.
  const std::regex form("task-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

platform::Monitor area(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                       double scale) {
  // Only the work area and the scale are set; no other monitor field takes part in the fit.
  platform::Monitor monitor;
  monitor.work_area_position = {x, y};
  monitor.work_area_size = {w, h};
  monitor.scale_factor = scale;
  return monitor;
}

TEST(TaskWindowFit, FitsTheFrameIntoTheWorkArea) {
  struct Case {
    platform::Monitor monitor;
    platform::PhysicalSize outer, inner;
    platform::PhysicalSize want_inner;
    platform::PhysicalPosition want_position;
  };
  // Case 1 is at scale 1.25. The logical width 1120 becomes 1400. The height is limited to 1032
  // less 6 on each side less the frame of 46, which gives 974. Centring gives x = (1920-1416)/2 =
  // 252 and y = (1032-1020)/2 = 6.
  const Case cases[] = {
      // Scale 1.25 on a 1920x1032 area, frame 16x46.
      {area(0, 0, 1920, 1032, 1.25), {1416, 1046}, {1400, 1000}, {1400, 974}, {252, 6}},
      // A large area: the logical size, centred.
      {area(100, -50, 4000, 3000, 1.0), {1136, 839}, {1120, 800}, {1120, 800}, {1532, 1030}},
      // A small area: the floor applies to the size, not to the centring.
      {area(0, 0, 300, 500, 1.0), {1136, 839}, {1120, 800}, {320, 449}, {6, 6}},
      // Narrower than the frame: width 0, floored; placed at the area's edge.
      {area(10, 0, 10, 500, 1.0), {1136, 839}, {1120, 800}, {320, 449}, {10, 6}},
      // An inner size larger than the outer one counts as no frame.
      {area(0, 0, 1920, 1080, 1.0), {100, 100}, {200, 200}, {1120, 800}, {400, 140}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.monitor.work_area_size.width << "x" << c.monitor.work_area_size.height);
    const TaskWindowFit fit = task_window_fit(c.monitor, c.outer, c.inner);
    EXPECT_EQ(fit.inner_size, c.want_inner);
    EXPECT_EQ(fit.position, c.want_position);
    // The frame is the outer size less the inner size, saturating at 0. This matches the case in
    // which the inner size exceeds the outer one.
    const std::uint32_t fw = c.outer.width > c.inner.width ? c.outer.width - c.inner.width : 0;
    const std::uint32_t fh = c.outer.height > c.inner.height ? c.outer.height - c.inner.height : 0;
    // The outer size is always the fitted inner size plus the unchanged frame.
    EXPECT_EQ(fit.outer_size,
              (platform::PhysicalSize{c.want_inner.width + fw, c.want_inner.height + fh}));
  }
}

}  // namespace
}  // namespace morvex
