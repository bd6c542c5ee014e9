// The command task_window on the headless host, with the scripted back-end over real pipes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/setup.h"
#include "task_windows/task_fixture.h"
#include "task_windows/task_window.h"

namespace morvex {
namespace {

using test::error_reply;
using test::ok_reply;
using test::TaskDesk;
using test::workbench;

// 32 hex digits of mixed case, so it passes the nonce check.
const std::string kNonce = "0123456789ABCDEFabcdef0123456789";
// The cookie field with which every request line the back-end reads begins in this fixture.
const std::string kCookies = R"("cookies":{"morvex_session":"s3cr3t"})";

// A complete task spec. The keys of "extra" are out of order to show that the init script sorts
// them.
Json task_spec(int id, const std::string& title) {
  return {{"url", workbench("/tasks/" + std::to_string(id))},
          {"title", title},
          {"user_id", 1},
          {"workspace_id", "w"},
          {"kind", "task"},
          {"id", id},
          {"extra", {{"z", 1}, {"a", 2}}}};
}

std::string error_of(const Result<Json>& answer) {
  // A success is turned into text that no expected refusal can equal, so comparing it with a
  // refusal fails and shows the reply.
  return answer ? "(answered " + answer->dump() + ")" : answer.error();
}

TEST(TaskWindowOpen, CreatesTheTasksWindowHiddenThenShown) {
  const Json spec = task_spec(7, "报表");
  TaskDesk desk(std::vector<Json>{ok_reply(spec)});
  // The payload carries a transfer nonce, which must not reach the back-end.
  auto answer = desk.run("main", "open", Json{{"kind", "task"}, {"id", 7}, {"transfer", kNonce}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, spec);
  // The host sends the payload without "transfer", with keys sorted, as request id 1 of method
  // task-window-spec.
  ASSERT_EQ(desk.request_lines(),
            std::vector<std::string>{
                "{" + kCookies +
                R"(,"id":1,"method":"task-window-spec","payload":{"id":7,"kind":"task"}})"});

  auto labels = desk.task_labels();
  ASSERT_EQ(labels.size(), 1u);
  const std::string label = labels[0];
  // A new window takes a fresh label in the form of new_task_window_label.
  EXPECT_TRUE(
      std::regex_match(label, std::regex("task-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  // The table entry holds the back-end's reply exactly as it came.
  EXPECT_EQ(desk.stored(label), spec);

  auto state = *desk.link.driver.window(label);
  EXPECT_EQ(state.webview_label, label);
  EXPECT_EQ(state.title, "报表 · Morvex Agent");
  EXPECT_EQ(state.url, workbench("/tasks/7"));
  // Every task window shares the one webview data directory under the data directory.
  EXPECT_EQ(state.data_directory, desk.link.data_dir / "native-webview");
  EXPECT_EQ(state.browser_args, WEBVIEW_BROWSER_ARGS);
  // Ours is the one script after the host's own page API.
  ASSERT_FALSE(state.init_scripts.empty());
  for (std::size_t i = 0; i + 1 < state.init_scripts.size(); ++i) {
    EXPECT_FALSE(state.init_scripts[i].source.starts_with("window.morvexTask"));
  }
  EXPECT_TRUE(state.init_scripts.back().main_frame_only);
  EXPECT_EQ(state.init_scripts.back().source,
            "window.morvexTaskWindow={\"extra\":{\"a\":2,\"z\":1},\"id\":7,\"kind\":\"task\","
            "\"title\":\"报表\",\"url\":\"http://127.0.0.1:45321/tasks/7\",\"user_id\":1,"
            "\"workspace_id\":\"w\"};window.morvexTaskTransferPending=[\"" +
                kNonce + "\"];\n" + std::string(BRIDGE_SCRIPT));
  EXPECT_TRUE(state.scripts.empty());  // the nonce of a new window travels in the init script
  // Built hidden, shown once: by bring_window_forward after the fit.
  EXPECT_EQ(state.shown_hidden, std::vector<std::string>{"show"});
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.focused);
  // The headless host's size and position after the fit and the showing.
  EXPECT_EQ(state.outer_size, (platform::PhysicalSize{1120, 800}));
  EXPECT_EQ(state.position, (platform::PhysicalPosition{400, 120}));

  const TaskWindowBuild build =
      task_window_build(desk.link.host, label, spec, *Url::parse(workbench("/tasks/7")), kNonce);
  EXPECT_FALSE(build.window.visible);
  EXPECT_TRUE(build.window.centered);
  EXPECT_EQ(build.window.inner_size, TASK_WINDOW_SIZE);
  EXPECT_EQ(build.window.min_inner_size, TASK_WINDOW_MIN_SIZE);

  // The page keeps to the work-bench and opens no windows of its own.
  EXPECT_EQ(desk.link.driver.page_navigation(label, "http://127.0.0.1:45322/"), false);
  EXPECT_EQ(desk.link.driver.new_window_request(label, {}), platform::NewWindowDecision::deny);
}

TEST(TaskWindowOpen, SameTaskAgainBringsItsWindowForwardWithTheNonce) {
  const Json first = task_spec(7, "报表");
  Json again = task_spec(7, "新标题");
  again["url"] = workbench("/tasks/7?v=2");
  TaskDesk desk(std::vector<Json>{ok_reply(first), ok_reply(again)});
  ASSERT_TRUE(desk.run("main", "open", Json{{"id", 7}}));
  const std::string label = desk.task_labels().at(0);
  // The task window is minimized and main is focused, so that the second open has to restore and
  // focus it.
  ASSERT_TRUE(desk.link.driver.minimize(label));
  ASSERT_TRUE(desk.link.driver.focus("main", true));

  auto answer = desk.run("main", "open", Json{{"id", 7}, {"transfer", kNonce}});
  ASSERT_TRUE(answer) << answer.error();
  // The answer is the new reply, yet the window keeps its first title and url and the table keeps
  // the first spec.
  EXPECT_EQ(*answer, again);  // this request's reply, not the stored spec
  EXPECT_EQ(desk.task_labels(), std::vector<std::string>{label});
  auto state = *desk.link.driver.window(label);
  // For a window that already exists, the nonce is delivered through an optional-call script
  // rather than an init script.
  EXPECT_EQ(state.scripts,
            std::vector<std::string>{"window.morvexTaskTransfer?.(\"" + kNonce + "\")"});
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.minimized);
  EXPECT_TRUE(state.focused);
  EXPECT_EQ(state.title, "报表 · Morvex Agent");
  EXPECT_EQ(state.url, workbench("/tasks/7"));
  EXPECT_EQ(desk.stored(label), first);
}

TEST(TaskWindowOpen, EntryWhoseWindowIsGoneIsDroppedAndANewWindowOpens) {
  const Json spec = task_spec(7, "报表");
  TaskDesk desk(std::vector<Json>{ok_reply(spec)});
  const std::string stale = "task-" + std::string(32, 'f');
  (*desk.link.host->task_windows.lock())[stale] = spec;
  ASSERT_TRUE(desk.run("main", "open", Json{{"id", 7}}));
  auto labels = desk.task_labels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_FALSE(desk.stored(stale));
  EXPECT_EQ(desk.stored(labels[0]), spec);
  // The stale entry is removed rather than reused, and only the new window's entry remains.
  EXPECT_EQ(desk.link.host->task_windows.lock()->size(), 1u);
}

TEST(TaskWindowOpen, ReplyOffTheWorkbenchOrWithoutAnAddressIsRefused) {
  struct Case {
    Json reply;
    std::string text;
  };
  // The url must use the workbench's scheme, host and port and carry no user info. Relative,
  // empty, non-string or missing urls are invalid, as is a result that is not an object or a reply
  // without a result.
  const std::vector<Case> cases = {
      {ok_reply({{"url", "http://127.0.0.1:45322/t"}}), "任务地址不属于本机工作台"},
      {ok_reply({{"url", "http://localhost:45321/t"}}), "任务地址不属于本机工作台"},
      {ok_reply({{"url", "https://127.0.0.1:45321/t"}}), "任务地址不属于本机工作台"},
      {ok_reply({{"url", "http://me@127.0.0.1:45321/t"}}), "任务地址不属于本机工作台"},
      {ok_reply({{"url", "/tasks/7"}}), "任务地址无效"},
      {ok_reply({{"url", ""}}), "任务地址无效"},
      {ok_reply({{"url", 7}}), "任务地址无效"},
      {ok_reply({{"title", "no url"}}), "任务地址无效"},
      {ok_reply(Json::array({workbench("/t")})), "任务地址无效"},
      {Json{{"ok", true}}, "任务地址无效"},
      {error_reply("任务不存在"), "任务不存在"},
      {error_reply(""), ""},
  };
  std::vector<Json> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  // Each case consumes one reply, in order, from one shared back-end.
  TaskDesk desk(replies);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    auto answer = desk.run("main", "open", Json{{"id", 7}});
    EXPECT_EQ(error_of(answer), c.text);
  }
  // Every open sent its request, yet none left a window or an entry behind.
  EXPECT_EQ(desk.requests().size(), cases.size());
  EXPECT_TRUE(desk.task_labels().empty());
  EXPECT_TRUE(desk.link.host->task_windows.lock()->empty());
}

TEST(TaskWindowCommand, RefusalsBeforeAnythingIsSent) {
  TaskDesk desk;
  const std::string bad_hex = std::string(31, 'a') + "g";
  struct Case {
    std::string action;
    std::optional<Json> payload;
    std::string text;
  };
  // The payload is checked before the action name: a payload must be an object, and a given
  // transfer must be a valid nonce. Only then are actions matched exactly.
  const std::vector<Case> cases = {
      {"open", std::nullopt, "缺少任务信息"},
      {"open", Json(nullptr), "缺少任务信息"},
      {"bind", Json::array(), "任务信息无效"},
      {"open", Json("task"), "任务信息无效"},
      {"open", Json(7), "任务信息无效"},
      {"open", Json(true), "任务信息无效"},
      {"open", Json{{"transfer", ""}}, "文件传递标识无效"},
      {"open", Json{{"transfer", std::string(31, 'a')}}, "文件传递标识无效"},
      {"open", Json{{"transfer", std::string(33, 'a')}}, "文件传递标识无效"},
      {"open", Json{{"transfer", bad_hex}}, "文件传递标识无效"},
      {"open", Json{{"transfer", 7}}, "文件传递标识无效"},
      {"bind", Json{{"transfer", Json::array()}}, "文件传递标识无效"},
      {"Open", Json{{"id", 1}}, "不支持的任务窗口操作"},
      {"open ", Json{{"id", 1}}, "不支持的任务窗口操作"},
      {"focus_main", std::nullopt, "不支持的任务窗口操作"},
      {"", std::nullopt, "不支持的任务窗口操作"},
      {"close", std::nullopt, "只能关闭当前任务窗口"},
      {"focus-main", Json{{"page", "home"}}, "任务窗口不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + (c.payload ? c.payload->dump() : "-"));
    EXPECT_EQ(error_of(desk.run("main", c.action, c.payload)), c.text);
  }
  // Arguments the host cannot read are refused before the caller check.
  EXPECT_FALSE(desk.link.driver.invoke_here("main", "task_window", {{"payload", 1}}).wait());
  EXPECT_FALSE(desk.link.driver.invoke_here("main", "task_window", {{"action", nullptr}}).wait());
  // The caller check comes before the action name.
  ASSERT_EQ(desk.link.driver.page_navigation("main", "http://127.0.0.1:45322/"), true);
  // The caller check runs before the action is looked up, so an unknown action reports the wrong
  // caller.
  EXPECT_EQ(error_of(desk.run("main", "nope")), "桌面操作来源不匹配");
  // None of the refusals above reached the back-end.
  EXPECT_TRUE(desk.requests().empty());
}

TEST(TaskWindowBind, DraftBecomesTheConfirmedTask) {
  const Json draft = {{"url", workbench("/drafts/d1")},
                      {"user_id", 1},
                      {"workspace_id", "w"},
                      {"kind", "draft"},
                      {"id", "d1"}};
  Json task = task_spec(9, "新任务");
  task["draft_id"] = "d1";
  const Json confirmed = {
      {"user_id", 1}, {"workspace_id", "w"}, {"kind", "task"}, {"id", 9}, {"more", true}};
  TaskDesk desk(std::vector<Json>{ok_reply(task), ok_reply(confirmed)});
  const std::string label = desk.plain_task_window(draft);

  // The bind sends {"task":9} as given, with the nonce stripped.
  auto answer = desk.run(label, "bind", Json{{"task", 9}, {"transfer", kNonce}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, task);
  EXPECT_EQ(desk.stored(label), task);
  auto lines = desk.request_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{" + kCookies + R"(,"id":1,"method":"task-window-spec","payload":{"task":9}})");
  // Because the stored window holds a draft, the host confirms it with a second request built from
  // the draft's id, kind and workspace_id.
  EXPECT_EQ(
      lines[1],
      "{" + kCookies +
          R"(,"id":2,"method":"task-window-spec","payload":{"id":"d1","kind":"draft","workspace_id":"w"}})");
  ASSERT_TRUE(desk.link.driver.sync());
  auto state = *desk.link.driver.window(label);
  EXPECT_EQ(state.title, "新任务 · Morvex Agent");
  // The bind runs no script in the page, even with a nonce given, and it does not navigate. Only
  // the title follows the new spec.
  EXPECT_TRUE(state.scripts.empty());
  EXPECT_TRUE(state.navigations.empty());
}

TEST(TaskWindowBind, OnlyTheSameTaskReprocessedOrAConfirmedDraft) {
  const Json task7 = task_spec(7, "七");
  Json draft = {{"url", workbench("/d")},
                {"user_id", 1},
                {"workspace_id", "w"},
                {"kind", "draft"},
                {"id", "d1"}};
  auto reprocess = [](Json spec, Json previous) {
    spec["previous_task_id"] = std::move(previous);
    return spec;
  };
  Json as_draft = task_spec(8, "");
  as_draft["kind"] = "draft";
  // user_id is made the string "1", which strictly differs from the stored 1.
  Json other_user = reprocess(task_spec(8, ""), 7);
  other_user["user_id"] = "1";
  Json kindless = task7;
  kindless.erase("kind");
  Json idless = task7;
  idless.erase("id");
  Json untitled = task_spec(8, "");
  untitled.erase("title");

  struct Case {
    Json stored;
    std::vector<Json> replies;
    std::string text;  // empty: rebound
  };
  // Each case states the stored spec, the replies it consumes, and the expected refusal.
  const std::vector<Case> cases = {
      {task7, {ok_reply(as_draft)}, "当前任务窗口不能切换到其他任务"},
      {task7, {ok_reply(other_user)}, "当前任务窗口不能切换到其他任务"},
      {task7, {ok_reply(reprocess(task_spec(8, ""), 6))}, "只能在当前窗口继续本任务的重新处理"},
      {task7, {ok_reply(reprocess(task_spec(8, ""), 7.0))}, "只能在当前窗口继续本任务的重新处理"},
      {kindless, {ok_reply(reprocess(task_spec(8, ""), 7))}, "只能在当前窗口继续本任务的重新处理"},
      {draft, {ok_reply(task_spec(8, "")), ok_reply(draft)}, "任务与准备资料不匹配"},
      {draft, {ok_reply(task_spec(8, "")), ok_reply("not an object")}, "任务与准备资料不匹配"},
      {draft, {ok_reply(task_spec(8, "")), error_reply("草稿不存在")}, "草稿不存在"},
      {idless, {ok_reply(untitled)}, ""},
  };
  std::vector<Json> replies;
  // The replies of all cases are queued in order, since one back-end serves every case.
  for (const Case& c : cases) replies.insert(replies.end(), c.replies.begin(), c.replies.end());
  replies.push_back(ok_reply(task7));  // the bind from the main window
  TaskDesk desk(replies);

  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    // Each case gets a fresh window with no task handler, carrying its own stored spec.
    const std::string label = desk.plain_task_window(c.stored);
    auto answer = desk.run(label, "bind", Json{{"id", 8}});
    sent += c.replies.size();
    EXPECT_EQ(desk.requests().size(), sent);
    if (c.text.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(desk.stored(label), untitled);
      ASSERT_TRUE(desk.link.driver.sync());
      EXPECT_EQ(desk.link.driver.window(label)->title, "任务 · Morvex Agent");
    } else {
      EXPECT_EQ(error_of(answer), c.text);
      // A refused bind leaves the stored spec untouched.
      EXPECT_EQ(desk.stored(label), c.stored);
    }
  }
  // The bind from main sends its request first and only then finds no task window, so the count
  // rises by one.
  EXPECT_EQ(error_of(desk.run("main", "bind", Json{{"id", 7}})), "任务窗口不存在");
  EXPECT_EQ(desk.requests().size(), sent + 1);
}

TEST(TaskWindowBind, WindowEndedDuringTheDraftConfirmationLeavesNoEntry) {
  const Json draft = {{"url", workbench("/drafts/d1")},
                      {"user_id", 1},
                      {"workspace_id", "w"},
                      {"kind", "draft"},
                      {"id", "d1"}};
  Json task = task_spec(9, "新任务");
  const Json confirmed = {{"user_id", 1}, {"workspace_id", "w"}, {"kind", "task"}, {"id", 9}};
  // The reply to the draft confirmation is held back until the gate file exists.
  TaskDesk desk(std::vector<Json>{ok_reply(draft), ok_reply(task),
                                  test::gated_reply("confirm", ok_reply(confirmed))});
  ASSERT_TRUE(desk.run("main", "open", Json{{"id", "d1"}}));
  const std::string label = desk.task_labels().at(0);

  auto bind = desk.command(label, "bind", Json{{"id", 9}});
  // The third request is the draft confirmation, now waiting at the gate.
  ASSERT_TRUE(test::eventually([&] { return desk.requests().size() == 3u; }));
  ASSERT_TRUE(desk.link.driver.end_window(label));
  // Ending the window removes its entry before the confirmation is released.
  ASSERT_TRUE(test::eventually([&] { return !desk.stored(label).has_value(); }));
  desk.open_gate("confirm");

  auto answer = bind.wait();
  ASSERT_TRUE(answer) << answer.error();
  // The bind still answers with the task, but it does not put back the entry of the window that
  // ended.
  EXPECT_EQ(*answer, task);
  EXPECT_FALSE(desk.stored(label));
}

TEST(TaskWindowFocusMain, MainWindowComesForwardAtTheSectionOfTheTask) {
  const Json spec = {{"url", workbench("/tasks/7")}, {"user_id", 1},   {"workspace_id", "w"},
                     {"application_id", "a"},        {"kind", "task"}, {"id", 7}};
  TaskDesk desk(std::vector<Json>{
      ok_reply({{"user_id", 1}, {"workspace_id", "elsewhere"}, {"application_id", "b"}}),
      ok_reply({{"user_id", "1"}})});
  const std::string label = desk.plain_task_window(spec);

  // Every page that is not accepted is refused without a request: a non-object payload, a
  // different case, a trailing space, a page that is not accepted, or a number.
  for (const Json& payload :
       {Json(nullptr), Json("models"), Json::array({"models"}), Json{{"page", "Models"}},
        Json{{"page", "home "}}, Json{{"page", "record"}}, Json{{"page", 1}}}) {
    EXPECT_EQ(error_of(desk.run(label, "focus-main", payload)), "工作台位置无效") << payload.dump();
  }
  EXPECT_TRUE(desk.requests().empty());

  ASSERT_TRUE(desk.link.driver.minimize("main"));
  const auto scripts_before = desk.link.main_state().scripts.size();
  // An extra field in the payload is ignored.
  auto answer = desk.run(label, "focus-main", Json{{"page", "materials"}, {"extra", 1}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The host looks up the stored task's id, kind and workspace_id again to check who is logged in.
  EXPECT_EQ(
      desk.request_lines(),
      std::vector<std::string>{
          "{" + kCookies +
          R"(,"id":1,"method":"task-window-spec","payload":{"id":7,"kind":"task","workspace_id":"w"}})"});
  ASSERT_TRUE(desk.link.driver.sync());
  auto main = desk.link.main_state();
  ASSERT_EQ(main.scripts.size(), scripts_before + 1);
  // The target takes application_id and workspace_id from the stored spec, not from the reply's
  // different values, together with the requested page.
  EXPECT_EQ(
      main.scripts.back(),
      R"(window.morvexMainTarget?.({"application_id":"a","page":"materials","workspace_id":"w"}))");
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_TRUE(main.focused);

  // Another login than the task's: refused, the main window left alone.
  ASSERT_TRUE(desk.link.driver.minimize("main"));
  // The reply's user_id "1" is a string and strictly differs from the stored 1, so the login
  // counts as changed.
  EXPECT_EQ(error_of(desk.run(label, "focus-main", Json{{"page", "customers"}})),
            "登录账号已变化，请重新打开任务");
  ASSERT_TRUE(desk.link.driver.sync());
  EXPECT_EQ(desk.link.main_state().scripts.size(), scripts_before + 1);
  // Neither a script nor a restore reached main.
  EXPECT_TRUE(desk.link.main_state().minimized);
}

TEST(TaskWindowEvents, CloseButtonAsksThePageDropIsTheWindowsCloseDestroys) {
  TaskDesk desk(std::vector<Json>{ok_reply(task_spec(7, "报表"))});
  ASSERT_TRUE(desk.run("main", "open", Json{{"id", 7}}));
  const std::string label = desk.task_labels().at(0);

  // The close button does not close the window. It asks the page's close hook, and the entry
  // stays.
  auto closed = desk.link.driver.request_close(label);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  EXPECT_EQ(desk.link.driver.window(label)->scripts.back(), "window.morvexCloseTaskWindow?.()");
  EXPECT_TRUE(desk.stored(label));

  // Dropped files are kept under one token for this window, and the page is given only that token.
  ASSERT_TRUE(desk.link.driver.drop_files(label, {"/tmp/a.txt", "/tmp/b c.txt"}));
  ASSERT_TRUE(desk.link.driver.sync());
  {
    auto store = desk.link.host->drop_tokens.lock();
    ASSERT_EQ(store->size(), 1u);
    const auto& [token, drop] = *store->begin();
    EXPECT_EQ(drop.window_label, label);
    EXPECT_EQ(drop.paths, (std::vector<std::filesystem::path>{"/tmp/a.txt", "/tmp/b c.txt"}));
    EXPECT_EQ(desk.link.driver.window(label)->scripts.back(),
              "window.morvexNativeDropToken?.(\"" + token + "\")");
  }

  // close ignores its payload. It destroys the calling window, and its entry goes afterwards.
  auto answer = desk.run(label, "close", Json("ignored"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(test::eventually([&] { return !desk.stored(label).has_value(); }));
  EXPECT_TRUE(desk.link.driver.window(label)->destroyed);
  // Of all the steps, only the open reached the back-end.
  EXPECT_TRUE(desk.requests().size() == 1u);
}

TEST(TaskWindowEvents, WindowEndedWhileItOpensLeavesNoEntry) {
  const Json spec = task_spec(7, "报表");
  TaskDesk desk(std::vector<Json>{ok_reply(spec)});
  auto open = desk.command("main", "open", Json{{"id", 7}});
  // The entry is there before the window: end the window as soon as it exists, which is mostly
  // before its handler is attached.
  std::string label;
  // The entry appears before the window is built, so its label can be read from the table.
  ASSERT_TRUE(test::eventually([&] {
    auto table = desk.link.host->task_windows.lock();
    if (table->empty()) return false;
    label = table->begin()->first;
    return true;
  }));
  // The attempt is repeated until the window exists, which ends it before or right as its handler
  // is attached.
  ASSERT_TRUE(test::eventually([&] { return desk.link.driver.end_window(label).has_value(); }));

  auto answer = open.wait();
  // The open still succeeds with the spec, and the entry is cleared afterwards.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, spec);
  EXPECT_TRUE(test::eventually([&] { return !desk.stored(label).has_value(); }));
  EXPECT_TRUE(desk.task_labels().empty());
}

TEST(TaskWindowLock, ConcurrentOpensOfOneTaskMakeOneWindow) {
  const Json spec = task_spec(7, "报表");
  TaskDesk desk(std::vector<Json>{ok_reply({{"url", "http://127.0.0.1:1/x"}}), ok_reply(spec),
                                  ok_reply(spec), ok_reply(spec)});
  // Holding the lock stops every open that passed the reply checks.
  auto held = rt::block_on(desk.link.host->task_window_lock.lock());

  // A refusal does not wait for the lock.
  EXPECT_EQ(error_of(desk.run("main", "open", Json{{"id", 7}})), "任务地址不属于本机工作台");

  std::vector<platform::headless::PendingAnswer> opens;
  // Three opens of one task send their requests but wait at the lock.
  for (int i = 0; i < 3; ++i) opens.push_back(desk.command("main", "open", Json{{"id", 7}}));
  // Four requests: the refused one and the three that are waiting.
  ASSERT_TRUE(test::eventually([&] { return desk.requests().size() == 4u; }));
  for (const auto& open : opens) EXPECT_FALSE(open.ready());

  { auto released = std::move(held); }
  for (const auto& open : opens) {
    auto answer = open.wait();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, spec);
  }
  // Under the lock, the first open makes the window and the other two find it, so there is one
  // window and one entry.
  EXPECT_EQ(desk.task_labels().size(), 1u);
  EXPECT_EQ(desk.link.host->task_windows.lock()->size(), 1u);
}

}  // namespace
}  // namespace morvex
