// The caller check and closing every task window, on the headless host with a linked back-end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "caller/request_context.h"
#include "caller/task_window_table.h"
#include "support/desktop_fixture.h"

namespace morvex {
namespace {

using test::DesktopApp;

// A work-bench URL for a path.
constexpr auto at = test::workbench;

Cookie cookie(std::string name, std::string value) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

TEST(RequestCookies, LaterNameWinsAndValuesStayAsStored) {
  EXPECT_EQ(request_cookies({}), Json::object());
  EXPECT_EQ(request_cookies({cookie("a", "1"), cookie("b", "\"quoted\""), cookie("a", "2"),
                             cookie("c", "%41%20x"), cookie("A", "upper")}),
            (Json{{"a", "2"}, {"b", "\"quoted\""}, {"c", "%41%20x"}, {"A", "upper"}}));
}

// The check, waited for from the test's thread (the UI thread's loop answers it).
Result<RequestCookies> request_context(Host& host, const platform::Window& caller) {
  auto answer = std::make_shared<std::promise<Result<RequestCookies>>>();
  auto outcome = answer->get_future();
  morvex::request_context(host, caller, [answer](Result<RequestCookies> cookies) {
    answer->set_value(std::move(cookies));
  });
  return outcome.get();
}

platform::Window window_of(DesktopApp& desk, const std::string& label) {
  return *desk.link.app->find_window(label);
}

TEST(RequestContext, ReadsTheLoginOfTheCallersPageIncludingHttpOnly) {
  DesktopApp desk;
  auto main = window_of(desk, "main");
  ASSERT_TRUE(main.set_cookie(*parse_cookie("theme=dark; Domain=127.0.0.1; Path=/")));
  ASSERT_TRUE(main.set_cookie(*parse_cookie("scoped=1; Domain=127.0.0.1; Path=/only/here")));
  auto cookies = request_context(*desk.link.host, main);
  ASSERT_TRUE(cookies) << cookies.error();
  EXPECT_EQ(*cookies, (Json{{test::kLoginCookie, test::kLoginValue}, {"theme", "dark"}}));

  // A task window shares the store; the cookies follow its own page's URL.
  const std::string task = desk.open_task_window(at("/only/here/page"));
  cookies = request_context(*desk.link.host, window_of(desk, task));
  ASSERT_TRUE(cookies) << cookies.error();
  EXPECT_EQ((*cookies)["scoped"], "1");
  EXPECT_EQ((*cookies)[test::kLoginCookie], test::kLoginValue);
}

TEST(RequestContext, OnlyMainOrARegisteredTaskWindowOnTheWorkbenchPasses) {
  DesktopApp desk;
  Host& host = *desk.link.host;
  const std::string task = desk.open_task_window(at("/"));
  const std::string stray = desk.open_task_window(at("/"), false);

  EXPECT_TRUE(request_context(host, window_of(desk, task)));
  auto refused = request_context(host, window_of(desk, stray));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "桌面操作来源不匹配");

  // Membership in the table is what counts, not the label's form.
  host.task_windows.lock()->erase(task);
  EXPECT_EQ(request_context(host, window_of(desk, task)).error(), "桌面操作来源不匹配");
  (*host.task_windows.lock())[stray] = Json::object();
  EXPECT_TRUE(request_context(host, window_of(desk, stray)));

  for (const std::string url : {"http://127.0.0.1:45322/", "https://127.0.0.1:45321/",
                                "http://me@127.0.0.1:45321/", "about:blank"}) {
    SCOPED_TRACE(url);
    desk.go_to("main", url);
    EXPECT_EQ(request_context(host, window_of(desk, "main")).error(), "桌面操作来源不匹配");
  }
  // A password alone is not looked at.
  desk.go_to("main", "http://:pw@127.0.0.1:45321/");
  EXPECT_TRUE(request_context(host, window_of(desk, "main")));
}

TEST(RequestContext, NoWorkbenchKnownRefusesEvenMain) {
  test::LinkApp link;
  auto refused = request_context(*link.host, *link.app->find_window("main"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "桌面操作来源不匹配");
}

TEST(RequestContext, WindowThatIsGoneCannotBeConfirmed) {
  DesktopApp desk;
  auto main = window_of(desk, "main");
  ASSERT_TRUE(desk.link.driver.end_window("main"));
  ASSERT_TRUE(desk.link.driver.sync());
  auto refused = request_context(*desk.link.host, main);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法确认当前窗口");
}

TEST(RequestContext, EveryCommandOfAWebviewGoneWhileItsCookiesAreReadIsRefused) {
  struct Case {
    std::string command;
    Json arguments;
  };
  const std::vector<Case> cases = {
      {"desktop_command", {{"command", "drop-status"}, {"payload", nullptr}}},
      {"take_drop", {{"token", "tok"}, {"scope", "s"}}},
      {"task_window", {{"action", "open"}, {"payload", {{"id", 7}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    DesktopApp desk;
    const std::string task = desk.open_task_window(at("/"));
    (*desk.link.host->drop_tokens.lock())["tok"] =
        PendingDrop{{"/tmp/a"}, std::chrono::steady_clock::now(), task};
    ASSERT_TRUE(desk.link.driver.hold_cookie_reads(true));
    auto pending = desk.link.driver.invoke_here(task, c.command, c.arguments);
    ASSERT_TRUE(test::eventually([&] { return desk.link.driver.waiting_cookie_reads(task) > 0; }));
    ASSERT_TRUE(desk.link.driver.end_window(task));
    auto answer = pending.wait();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "无法确认当前登录账号");
    EXPECT_EQ(pending.deliveries(), 1);
    EXPECT_FALSE(pending.released_off_ui_thread());
    EXPECT_TRUE(desk.requests().empty());
    EXPECT_EQ(desk.link.host->drop_tokens.lock()->count("tok"), 1u);
  }
}

TEST(CloseAllTaskWindows, DestroysEveryListedWindowAndLeavesTheTable) {
  DesktopApp desk;
  Host& host = *desk.link.host;
  const std::string first = desk.open_task_window(at("/a"));
  const std::string second = desk.open_task_window(at("/b"));
  const std::string unlisted = desk.open_task_window(at("/c"), false);
  (*host.task_windows.lock())["task-" + std::string(32, 'f')] = Json::object();  // no window

  close_all_task_windows(host, *desk.link.app);
  ASSERT_TRUE(desk.link.driver.sync());
  EXPECT_TRUE(desk.link.driver.window(first)->destroyed);
  EXPECT_TRUE(desk.link.driver.window(second)->destroyed);
  EXPECT_FALSE(desk.link.driver.window(unlisted)->destroyed);
  EXPECT_FALSE(desk.link.driver.window("main")->destroyed);
  EXPECT_EQ(host.task_windows.lock()->size(), 3u);
}

}  // namespace
}  // namespace morvex
