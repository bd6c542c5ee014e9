// Drop tokens and take_drop on the headless host with the scripted back-end over real pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "shell/drop_tokens.h"
#include "shell/take_drop.h"
#include "support/desktop_fixture.h"

namespace morvex {
namespace {

using namespace std::chrono_literals;
using test::DesktopApp;
using test::kWorkbench;

// Builds a work-bench address by putting kWorkbench in front of the given path.
std::string at(const std::string& path) {
  return std::string(kWorkbench) + path;
}

// Keeps only the requests whose method is stage-drop, in the order the back-end got them, so a
// test can count the requests that takes actually sent.
std::vector<Json> stage_requests(DesktopApp& desk) {
  std::vector<Json> found;
  for (Json& request : desk.requests()) {
    if (request["method"] == "stage-drop") found.push_back(std::move(request));
  }
  return found;
}

// Drops `paths` on window `label` and gives the token its page received.
std::string drop(DesktopApp& desk, const std::string& label,
                 std::vector<std::filesystem::path> paths) {
  // Counts the page's tokens first, so the wait below only passes once this drop has added exactly
  // one more; on a timeout the result is the empty string or an older token, and the EXPECTs have
  // already failed.
  const auto before = desk.tokens_given(label).size();
  EXPECT_TRUE(desk.link.driver.drop_files(label, std::move(paths)));
  EXPECT_TRUE(test::eventually([&] { return desk.tokens_given(label).size() == before + 1; }));
  auto tokens = desk.tokens_given(label);
  return tokens.empty() ? std::string() : tokens.back();
}

// Drops through the back-end's event path (register_drop for "main", off the UI thread).
std::string register_for(DesktopApp& desk, const std::string& label,
                         std::vector<std::filesystem::path> paths) {
  const auto before = desk.tokens_given(label).size();
  register_drop(*desk.link.app, *desk.link.host, std::move(paths), label);
  EXPECT_TRUE(test::eventually([&] { return desk.tokens_given(label).size() == before + 1; }));
  auto tokens = desk.tokens_given(label);
  return tokens.empty() ? std::string() : tokens.back();
}

// Backdates an entry by moving its creation time, under the store's lock. A negative age puts it
// in the future. at() throws if the token is not stored.
void age_entry(DesktopApp& desk, const std::string& token, Clock::duration age) {
  auto store = desk.link.host->drop_tokens.lock();
  auto& entry = store->at(token);
  entry.created = Clock::now() - age;
}

// At exactly 60 seconds an entry is both fresh enough to take and stale enough to purge. A
// creation time later than the reading counts as no age, so it is fresh and never stale.
TEST(DropAge, BoundariesOfTakingAndPurging) {
  const Instant t = Clock::now();
  EXPECT_TRUE(drop_is_fresh(t, t + 60s));
  EXPECT_FALSE(drop_is_fresh(t, t + 60s + 1ns));
  EXPECT_TRUE(drop_is_fresh(t + 5s, t));  // made after the reading: no age
  EXPECT_TRUE(drop_is_stale(t, t + 60s));
  EXPECT_FALSE(drop_is_stale(t, t + 60s - 1ns));
  EXPECT_FALSE(drop_is_stale(t + 5s, t));
}

TEST(DropTokens, DroppedFilesBecomeATokenTakenOnceAsAStageDrop) {
  DesktopApp desk;
  // The window starts minimised, so the state checks below show that a drop brings it back visible
  // and focused.
  ASSERT_TRUE(desk.link.driver.minimize("main"));
  const std::string token = drop(desk, "main", {"/tmp/b report.txt", "/tmp/a/数据.csv"});
  // 32 lowercase hex digits, with a 4 as the 13th and one of 8, 9, a or b as the 17th: the layout
  // of a random (version 4) UUID written without hyphens.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  auto state = desk.link.main_state();
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.minimized);
  EXPECT_TRUE(state.focused);
  // The token reaches the page through the last script run in the main window.
  EXPECT_EQ(state.scripts.back(), "window.morvexNativeDropToken?.(\"" + token + "\")");

  auto batch = desk.take("main", token, "acct-1/space-2").wait();
  ASSERT_TRUE(batch) << batch.error();
  auto lines = desk.request_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The paths keep the order of the drop, not a sorted order, and the scope text is passed through
  // as it is.
  EXPECT_EQ(lines[0],
            "{\"cookies\":{\"morvex_session\":\"s3cr3t\"},\"id\":1,\"method\":\"stage-drop\","
            "\"paths\":[\"/tmp/b report.txt\",\"/tmp/a/数据.csv\"],\"scope\":\"acct-1/space-2\"}");
  EXPECT_EQ(*batch, Json::parse(lines[0]));  // the back-end's reply, unchanged

  // A token can be taken only once. The second take fails with the same error text as an expired
  // token and sends nothing.
  auto again = desk.take("main", token).wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "文件接收已过期，请重新拖入");
  EXPECT_EQ(stage_requests(desk).size(), 1u);
}

TEST(DropTokens, TokenOfAnotherWindowIsRefusedAndStaysForItsOwner) {
  DesktopApp desk;
  const std::string task = desk.open_task_window(at("/task"));
  const std::string main_token = drop(desk, "main", {"/tmp/m"});
  const std::string task_token = drop(desk, task, {"/tmp/t"});
  EXPECT_NE(main_token, task_token);
  EXPECT_TRUE(desk.tokens_given("main").size() == 1u);  // each page gets only its own

  // Each window tries the other window's token. Both are refused and nothing is sent, and both
  // tokens still work for their own windows afterwards.
  for (const auto& [label, token] :
       {std::pair{task, main_token}, std::pair{std::string("main"), task_token}}) {
    auto refused = desk.take(label, token).wait();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "文件不属于当前窗口");
  }
  EXPECT_TRUE(stage_requests(desk).empty());
  ASSERT_TRUE(desk.take("main", main_token).wait());
  ASSERT_TRUE(desk.take(task, task_token).wait());
  auto sent = stage_requests(desk);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["paths"], Json::array({"/tmp/m"}));
  EXPECT_EQ(sent[1]["paths"], Json::array({"/tmp/t"}));
}

TEST(DropTokens, RefusedTakesSendNothing) {
  DesktopApp desk;
  const std::string old_token = drop(desk, "main", {"/tmp/old"});
  // One millisecond past the 60-second limit, the entry is too old to take.
  age_entry(desk, old_token, 60s + 1ms);
  // The stale token (twice), an empty token and an unknown token all get the same error text.
  for (const std::string& token : {old_token, old_token, std::string(), std::string("nope")}) {
    auto refused = desk.take("main", token).wait();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "文件接收已过期，请重新拖入");
  }
  // A page off the work-bench: refused before the store is looked at; the entry stays.
  const std::string token = drop(desk, "main", {"/tmp/kept"});
  // After the page is moved off the work-bench, the origin check refuses the take and the entry is
  // still stored.
  desk.go_to("main", "http://127.0.0.1:45322/");
  auto off = desk.take("main", token).wait();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "桌面操作来源不匹配");
  EXPECT_EQ(desk.link.host->drop_tokens.lock()->count(token), 1u);
  EXPECT_TRUE(desk.requests().empty());
}

TEST(DropTokens, UnregisteredTaskWindowCannotTakeItsToken) {
  DesktopApp desk;
  // The task window is opened unregistered. It still receives a token, but taking it fails the
  // origin check.
  const std::string stray = desk.open_task_window(at("/task"), false);
  const std::string token = register_for(desk, stray, {"/tmp/x"});
  auto refused = desk.take(stray, token).wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "桌面操作来源不匹配");
  EXPECT_TRUE(desk.requests().empty());
}

TEST(DropTokens, PathThatIsNotUtf8RefusesTheBatch) {
  DesktopApp desk;
  const std::string token =
      drop(desk, "main", {"/tmp/ok.txt", std::string("/tmp/bad\xff\xfe.txt")});
  auto refused = desk.take("main", token).wait();
  ASSERT_FALSE(refused);
  // One path that is not valid UTF-8 refuses the whole batch. The entry is used up anyway, so the
  // store is empty afterwards.
  EXPECT_EQ(refused.error(), kDropPathUnreadableText);
  EXPECT_TRUE(desk.requests().empty());
  EXPECT_TRUE(desk.link.host->drop_tokens.lock()->empty());
}

TEST(DropTokens, ScopeIsSentUnchangedOrAsNull) {
  DesktopApp desk;
  // Each call registers an empty drop and calls take_drop directly, so the test controls the raw
  // arguments.
  auto take_with = [&](Json args) {
    const std::string token = register_for(desk, "main", {});
    args["token"] = token;
    return std::pair{token, desk.link.driver.invoke_here("main", "take_drop", args).wait()};
  };
  // A null scope and a missing scope both succeed and are both sent as null.
  ASSERT_TRUE(take_with({{"scope", nullptr}}).second);
  ASSERT_TRUE(take_with(Json::object()).second);
  auto [kept, refused] = take_with({{"scope", 5}});
  ASSERT_FALSE(refused);  // the host's own argument error; the entry is untouched
  EXPECT_EQ(desk.link.host->drop_tokens.lock()->count(kept), 1u);
  auto sent = stage_requests(desk);
  ASSERT_EQ(sent.size(), 2u);
  for (const Json& request : sent) {
    EXPECT_TRUE(request["scope"].is_null());
    EXPECT_EQ(request["paths"], Json::array());
  }
}

TEST(DropTokens, TwoTakesAtOnceSendOneRequest) {
  DesktopApp desk;
  const std::string token = drop(desk, "main", {"/tmp/once"});
  // Holding cookie reads pauses both takes at the same point. Waiting until two reads are held
  // makes sure they really overlap before they are released.
  ASSERT_TRUE(desk.link.driver.hold_cookie_reads(true));
  auto first = desk.take("main", token);
  auto second = desk.take("main", token);
  ASSERT_TRUE(test::eventually([&] { return desk.link.driver.waiting_cookie_reads("main") == 2; }));
  ASSERT_TRUE(desk.link.driver.hold_cookie_reads(false));
  auto a = first.wait();
  auto b = second.wait();
  // Exactly one of the two takes succeeds. a ? b : a picks the one that failed.
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ((a ? b : a).error(), "文件接收已过期，请重新拖入");
  EXPECT_EQ(stage_requests(desk).size(), 1u);
}

TEST(DropTokens, RegistrationPurgesEntriesOfSixtySecondsOrMore) {
  DesktopApp desk;
  const std::string stale = register_for(desk, "main", {"/tmp/1"});
  const std::string young = register_for(desk, "main", {"/tmp/2"});
  const std::string future = register_for(desk, "main", {"/tmp/3"});
  // Ages of 60s, 59s and -5s fall on the stale boundary, just inside it, and in the future.
  age_entry(desk, stale, 60s);
  age_entry(desk, young, 59s);
  age_entry(desk, future, -5s);
  // A new registration purges old entries. Only the 60-second entry goes, which leaves the young
  // one, the future one and this new one: three in all.
  register_for(desk, "main", {"/tmp/4"});
  {
    auto store = desk.link.host->drop_tokens.lock();
    EXPECT_EQ(store->count(stale), 0u);
    EXPECT_EQ(store->count(young), 1u);
    EXPECT_EQ(store->count(future), 1u);
    EXPECT_EQ(store->size(), 3u);
  }
  ASSERT_TRUE(desk.take("main", young).wait());
  ASSERT_TRUE(desk.take("main", future).wait());
}

TEST(DropTokens, NothingIsStoredWhileTheWorkbenchIsNotReady) {
  test::LinkApp link;
  // A bare LinkApp with drop handling on main.
  test::handle_drops(link, "main");
  ASSERT_TRUE(link.driver.drop_files("main", {"/tmp/x"}));
  register_drop(*link.app, *link.host, {"/tmp/y"}, "main");
  // sync lets the driver-side drop finish before the store is checked. Neither path stored an
  // entry, ran a script or showed the window.
  ASSERT_TRUE(link.driver.sync());
  EXPECT_TRUE(link.host->drop_tokens.lock()->empty());
  auto state = link.main_state();
  EXPECT_TRUE(state.scripts.empty());
  EXPECT_FALSE(state.visible);
}

TEST(DropTokens, DropForAWindowThatIsGoneIsStoredButAnnouncedNowhere) {
  DesktopApp desk;
  // No window has this task label. The entry is still stored, but no page is given the token.
  register_drop(*desk.link.app, *desk.link.host, {"/tmp/z"}, "task-" + std::string(32, '0'));
  EXPECT_EQ(desk.link.host->drop_tokens.lock()->size(), 1u);
  ASSERT_TRUE(desk.link.driver.sync());
  EXPECT_TRUE(desk.tokens_given("main").empty());
}

}  // namespace
}  // namespace morvex
