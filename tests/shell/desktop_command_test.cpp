// desktop_command on the headless host with the scripted back-end over real pipes: what reaches
// the back-end, what the shell answers itself, and the refusals after which nothing is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/desktop_fixture.h"

namespace morvex {
namespace {

using test::DesktopApp;

// A work-bench URL for a path.
constexpr auto at = test::workbench;

// Blocks until the page call gets its answer and returns it as is.
Result<Json> answer(platform::headless::PendingAnswer pending) {
  return pending.wait();
}

// The login cookie the fixture's shared store holds, as the back-end expects it.
Json login_cookies() {
  return {{test::kLoginCookie, test::kLoginValue}};
}

// The request line lists its keys alphabetically, carries id 1 as the first request, and keeps the
// page URL whole, query and fragment included.
TEST(DesktopCommand, ForwardsTheCommandWithTheFullPageUrlAndTheLoginCookies) {
  DesktopApp desk;
  desk.go_to("main", at("/work/page?tab=2#top"));
  auto result = answer(desk.desktop("main", "preferences-set", {{"theme", "dark"}}));
  ASSERT_TRUE(result) << result.error();

  auto lines = desk.request_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"command\":\"preferences-set\",\"cookies\":{\"morvex_session\":\"s3cr3t\"},\"id\":1,"
            "\"method\":\"desktop\",\"origin\":\"http://127.0.0.1:45321/work/page?tab=2#top\","
            "\"payload\":{\"theme\":\"dark\"}}");
  // The back-end's result (here the request itself) is the answer.
  EXPECT_EQ(*result, Json::parse(lines[0]));
}

// Each payload arrives as given; a call without a payload key sends null.
TEST(DesktopCommand, PayloadArrivesUnchangedAndNullWhenAbsent) {
  DesktopApp desk;
  const std::vector<Json> payloads = {nullptr, Json::array({1, "a", nullptr}), 7, -2.5, "text",
                                      false};
  for (const Json& payload : payloads) {
    auto result = answer(desk.desktop("main", "drop-status", payload));
    ASSERT_TRUE(result) << result.error();
  }
  // A call without the key at all.
  ASSERT_TRUE(answer(
      desk.link.driver.invoke_here("main", "desktop_command", {{"command", "drop-status"}})));
  auto sent = desk.requests();
  ASSERT_EQ(sent.size(), payloads.size() + 1);
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(sent[i]["payload"], payloads[i]);
  EXPECT_TRUE(sent.back()["payload"].is_null());
}

// One refused call and the exact error text the page should get.
struct Refusal {
  std::string name;
  std::string window;  // "main", "task" (registered) or "stray" (a task label not in the table)
  std::string page;    // path on the work-bench, or a whole URL
  std::string command;
  std::string text;
};

// Neither the origin check, the task-window limit nor the command name check lets anything reach
// the back-end.
TEST(DesktopCommand, RefusedCallsSendNothing) {
  const std::vector<Refusal> cases = {
      {"other port", "main", "http://127.0.0.1:45322/", "drop-status", "桌面操作来源不匹配"},
      {"user name", "main", "http://user@127.0.0.1:45321/", "drop-status", "桌面操作来源不匹配"},
      {"user and password", "main", "http://u:p@127.0.0.1:45321/", "hide", "桌面操作来源不匹配"},
      {"unregistered task window", "stray", "/", "drop-status", "桌面操作来源不匹配"},
      {"task: exit", "task", "/", "exit", "请在主窗口操作此设置"},
      {"task: hide", "task", "/", "hide", "请在主窗口操作此设置"},
      {"task: toggle-drop", "task", "/", "toggle-drop", "请在主窗口操作此设置"},
      {"task: unknown", "task", "/", "frobnicate", "请在主窗口操作此设置"},
      {"main: letter case", "main", "/", "Exit", "不支持的桌面操作"},
      {"main: trailing blank", "main", "/", "exit ", "不支持的桌面操作"},
      {"main: unknown", "main", "/", "frobnicate", "不支持的桌面操作"},
  };
  DesktopApp desk;
  // Passing false opens a task window that is not entered in the table, the "stray" case.
  const std::string task = desk.open_task_window(at("/task"));
  const std::string stray = desk.open_task_window(at("/task"), false);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Picks the real label for the case's window kind.
    const std::string label = c.window == "main" ? "main" : c.window == "task" ? task : stray;
    desk.go_to(label, c.page.starts_with("/") ? at(c.page) : c.page);
    auto result = answer(desk.desktop(label, c.command));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    // Going back to the work-bench root keeps a case's page from leaking into the next one.
    desk.go_to(label, at("/"));
  }
  // Main stays visible, so the refused "hide" from a task window had no effect.
  EXPECT_TRUE(desk.link.main_state().visible);
  // Requests go out in order: a request sent now is the first the back-end ever read.
  ASSERT_TRUE(answer(desk.desktop("main", "update-state")));
  auto sent = desk.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["command"], "update-state");
}

// Start-page calls get the same refusal text as a foreign origin, both with no back-end address
// known and with one.
TEST(DesktopCommand, StartPageIsRefusedBeforeAndAfterTheWorkbenchIsKnown) {
  test::LinkApp link;  // no back-end: no work-bench address is known
  auto before = link.driver.invoke_here("main", "desktop_command", {{"command", "hide"}}).wait();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "桌面操作来源不匹配");

  DesktopApp desk;
  desk.go_to("main", "morvex://app.morvex.localhost/index.html");
  auto after = answer(desk.desktop("main", "shell-configuration"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "桌面操作来源不匹配");
  EXPECT_TRUE(desk.requests().empty());
}

// A task window may forward five commands, each carrying its own page as origin and the shared
// login cookie.
TEST(DesktopCommand, TaskWindowForwardsItsFiveCommandsWithItsOwnPage) {
  DesktopApp desk;
  const std::string task = desk.open_task_window(at("/tasks/7?x=1"));
  const std::vector<std::string> commands = {"drop-status", "update-state", "work-directory",
                                             "preferences-get", "shell-configuration"};
  for (const auto& command : commands) ASSERT_TRUE(answer(desk.desktop(task, command)));
  auto sent = desk.requests();
  ASSERT_EQ(sent.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(sent[i]["command"], commands[i]);
    EXPECT_EQ(sent[i]["origin"], at("/tasks/7?x=1"));
    EXPECT_EQ(sent[i]["cookies"], login_cookies());  // the shared store's login
  }
}

// The shell answers a task window's session-changed itself with null, closes no window and sends
// nothing; only the later update-state reaches the back-end.
TEST(DesktopCommand, SessionChangedFromATaskWindowIsAnsweredByTheShell) {
  DesktopApp desk;
  const std::string task = desk.open_task_window(at("/task"));
  auto result = answer(desk.desktop(task, "session-changed", false));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  ASSERT_TRUE(desk.link.driver.sync());
  EXPECT_FALSE(desk.link.driver.window(task)->destroyed);
  ASSERT_TRUE(answer(desk.desktop("main", "update-state")));
  EXPECT_EQ(desk.requests().size(), 1u);
}

// Only a literal false from main closes the task windows; true, null, 0 and "false" leave them
// open, though all five calls are forwarded.
TEST(DesktopCommand, SessionChangedFalseFromMainClosesTaskWindowsThenForwards) {
  DesktopApp desk;
  const std::string first = desk.open_task_window(at("/a"));
  const std::string second = desk.open_task_window(at("/b"));
  for (const Json& payload : {Json(true), Json(nullptr), Json(0), Json("false")}) {
    ASSERT_TRUE(answer(desk.desktop("main", "session-changed", payload)));
  }
  ASSERT_TRUE(desk.link.driver.sync());
  EXPECT_FALSE(desk.link.driver.window(first)->destroyed);

  ASSERT_TRUE(answer(desk.desktop("main", "session-changed", false)));
  EXPECT_TRUE(test::eventually([&] {
    return desk.link.driver.window(first)->destroyed && desk.link.driver.window(second)->destroyed;
  }));
  auto sent = desk.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4]["command"], "session-changed");
  EXPECT_EQ(sent[4]["payload"], false);
}

// The shell handles hide alone: it writes the placement file, hides main and sends nothing.
TEST(DesktopCommand, HideSavesThePlacementAndHidesWithoutTheBackend) {
  DesktopApp desk;
  const auto placement = desk.link.data_dir / "desktop-window.json";
  std::filesystem::remove(placement);
  auto result = answer(desk.desktop("main", "hide"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  ASSERT_TRUE(desk.link.driver.sync());
  EXPECT_FALSE(desk.link.main_state().visible);
  EXPECT_TRUE(std::filesystem::exists(placement));
  ASSERT_TRUE(answer(desk.desktop("main", "update-state")));
  EXPECT_EQ(desk.requests().size(), 1u);
}

// With a back-end that never answers, the placement file already exists once the request line is
// read, and the calls stay pending while the shell keeps running.
TEST(DesktopCommand, PlacementIsSavedBeforeExitRestartAndEnterWorkbenchAreSent) {
  DesktopApp desk(false);  // the back-end reads but never answers
  const auto placement = desk.link.data_dir / "desktop-window.json";
  for (const char* command : {"exit", "restart", "enter-workbench"}) {
    SCOPED_TRACE(command);
    std::filesystem::remove(placement);
    const auto before = desk.request_lines().size();
    auto pending = desk.desktop("main", command);
    ASSERT_TRUE(test::eventually([&] { return desk.request_lines().size() == before + 1; }));
    EXPECT_TRUE(std::filesystem::exists(placement));
    EXPECT_FALSE(pending.ready());
    EXPECT_TRUE(desk.link.driver.running());  // the shell itself neither ends nor reloads
  }
  // Commands that do not save: the file stays absent.
  std::filesystem::remove(placement);
  (void)desk.desktop("main", "toggle-drop");
  // Four lines are the three saving commands plus toggle-drop, which leaves no file.
  ASSERT_TRUE(test::eventually([&] { return desk.request_lines().size() == 4; }));
  EXPECT_FALSE(std::filesystem::exists(placement));
}

// The page moves while its cookies are held, so the call is refused and nothing goes out; the
// later request is the first one sent.
TEST(DesktopCommand, PageLeavingTheWorkbenchDuringTheCheckIsRefusedAndNothingSent) {
  DesktopApp desk;
  ASSERT_TRUE(desk.link.driver.hold_cookie_reads(true));
  auto pending = desk.desktop("main", "drop-status");
  ASSERT_TRUE(test::eventually([&] { return desk.link.driver.waiting_cookie_reads("main") > 0; }));
  // The caller check has read the page's URL; the page now moves elsewhere.
  desk.go_to("main", "http://127.0.0.1:9/elsewhere");
  ASSERT_TRUE(desk.link.driver.hold_cookie_reads(false));
  auto result = pending.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "桌面操作来源不匹配");
  desk.go_to("main", at("/"));
  ASSERT_TRUE(answer(desk.desktop("main", "update-state")));
  EXPECT_EQ(desk.requests().size(), 1u);
}

// Cookies come from the page the call was made on, so the path-scoped cookie is sent even though
// the page has moved on.
TEST(DesktopCommand, CookiesAreThoseOfThePageAsTheCallArrives) {
  DesktopApp desk;
  auto main = *desk.link.app->find_window("main");
  ASSERT_TRUE(main.set_cookie(*parse_cookie("scoped=1; Domain=127.0.0.1; Path=/scoped")));
  desk.go_to("main", at("/scoped/page"));
  // The page calls and, before the UI thread does anything else, moves on to a work-bench page
  // that the scoped cookie does not reach.
  platform::headless::PendingAnswer pending;
  auto native = desk.link.driver.host();
  ASSERT_TRUE(desk.link.driver.run_on_ui([&] {
    auto window = native->window("main");
    platform::PageCall call;
    call.command = "desktop_command";
    call.arguments = {{"command", "drop-status"}, {"payload", nullptr}};
    call.page_url = window->state.url;
    call.answer = [pending](Result<Json> outcome) { pending.deliver(std::move(outcome)); };
    window->callbacks.on_page_call(std::move(call));
    ASSERT_TRUE(native->navigate_window(*window, *Url::parse(at("/other"))));
  }));
  auto result = pending.wait();
  ASSERT_TRUE(result) << result.error();
  auto sent = desk.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["cookies"], (Json{{test::kLoginCookie, test::kLoginValue}, {"scoped", "1"}}));
  // The origin is the page's URL when the request is built.
  EXPECT_EQ(sent[0]["origin"], at("/other"));
}

// When the webview ends during the cookie read, the call fails with its own error text and no
// request is sent.
TEST(DesktopCommand, WebviewGoneWhileCookiesAreReadFailsInsteadOfHanging) {
  DesktopApp desk;
  ASSERT_TRUE(desk.link.driver.hold_cookie_reads(true));
  auto pending = desk.desktop("main", "drop-status");
  ASSERT_TRUE(test::eventually([&] { return desk.link.driver.waiting_cookie_reads("main") > 0; }));
  ASSERT_TRUE(desk.link.driver.end_window("main"));
  auto result = pending.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法确认当前登录账号");
  EXPECT_TRUE(desk.requests().empty());
}

// Resetting the back-end writer removes the link's input, so the call fails with the
// not-yet-connected text.
TEST(DesktopCommand, BackendFailuresReachThePage) {
  DesktopApp desk;
  desk.link.host->backend_writer.lock()->reset();  // the link's input is gone
  auto result = answer(desk.desktop("main", "drop-status"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "工作台尚未连接");
}

}  // namespace
}  // namespace morvex
