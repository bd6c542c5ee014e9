// The seam's thread rules and the window registry, on the headless host.
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_app.h"

namespace morvex::platform {
namespace {

using headless::Driver;
using test::eventually;
using test::open_window;
using test::start_app;

// Blocks the UI thread until release() (a posted closure that waits).
class UiBlocker {
 public:
  // The constructor returns only after the posted closure is running, so everything posted later
  // queues behind it until release().
  explicit UiBlocker(const App& app) {
    // The closure shares ownership of the latches, so they stay alive for it even if it runs after
    // the blocker is gone.
    EXPECT_TRUE(app.run_on_ui_thread([latches = latches_] {
                     latches->entered.count_down();
                     latches->release.wait();
                   })
                    .has_value());
    latches_->entered.wait();
  }
  ~UiBlocker() { release(); }
  // The flag lets release() and the destructor both call in without counting the latch down a
  // second time.
  void release() {
    if (!released_) latches_->release.count_down();
    released_ = true;
  }

 private:
  struct Latches {
    std::latch entered{1};
    std::latch release{1};
  };
  std::shared_ptr<Latches> latches_ = std::make_shared<Latches>();
  bool released_ = false;
};

// Posts from the test thread must reach the window in call order, seen as the last title, scripts
// in order and the show/hide sequence.
TEST(WindowTest, OperationsPostedFromAnotherThreadRunInCallOrder) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");

  ASSERT_TRUE(main.set_title("one"));
  ASSERT_TRUE(main.eval("a()"));
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.eval("b()"));
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(main.set_title("two"));
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.set_position({40, 50}));

  auto state = driver.window("main");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->title, "two");
  EXPECT_EQ(state->scripts, (std::vector<std::string>{"a()", "b()"}));
  EXPECT_EQ(state->shown_hidden, (std::vector<std::string>{"show", "hide", "show"}));
  EXPECT_TRUE(state->visible);
  EXPECT_EQ(state->position, (PhysicalPosition{40, 50}));
}

// On the UI thread a set takes effect before the next line, so the host's title and the queried
// position already show it.
TEST(WindowTest, OperationsOnTheUiThreadRunAtOnce) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");

  auto seen = driver.on_ui([&] {
    EXPECT_TRUE(main.set_title("now"));
    EXPECT_TRUE(main.set_position({7, 8}));
    auto position = main.outer_position();  // a query runs inline here
    std::string title = driver.host()->window("main")->state.title;
    return std::make_pair(title, position.value_or(PhysicalPosition{}));
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, "now");
  EXPECT_EQ(seen->second, (PhysicalPosition{7, 8}));
}

// The set is queued behind the blocker; the query must wait for it and return the new position
// rather than a stale one.
TEST(WindowTest, QueryFromAnotherThreadWaitsForTheUiThread) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");

  UiBlocker blocker(app);
  ASSERT_TRUE(main.set_position({300, 200}));  // queued behind the blocked closure
  auto position = std::async(std::launch::async, [&] { return main.outer_position(); });
  // Still unfinished after 50 ms shows the query is waiting on the blocked loop.
  EXPECT_EQ(position.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  blocker.release();
  auto answer = position.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (PhysicalPosition{300, 200}));
}

// Once the loop has stopped, with stop returning the code it was given, every operation, query,
// posted closure and new window fails.
TEST(WindowTest, QueriesAndOperationsFailOnceTheLoopIsGone) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");
  EXPECT_EQ(driver.stop(3), 3);

  EXPECT_FALSE(main.outer_position());
  EXPECT_FALSE(main.is_minimized());
  EXPECT_FALSE(main.show());
  EXPECT_FALSE(main.url());
  EXPECT_FALSE(app.run_on_ui_thread([] {}));
  EXPECT_FALSE(app.build_webview_window(test::window_spec("late"), test::webview_spec("late")));
}

// A query queued behind the loop's end must fail rather than wait forever.
TEST(WindowTest, QueryQueuedWhenTheLoopEndsFailsInsteadOfHanging) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");

  std::future<Result<bool>> query;
  {
    UiBlocker blocker(app);
    app.exit(0);  // queued first: the loop ends before the query's turn
    query = std::async(std::launch::async, [&] { return main.is_maximized(); });
    // Two queued items, the exit and the query, confirm both are behind the blocker before it is
    // released at the end of this scope.
    ASSERT_TRUE(eventually([&] { return driver.host()->queued() == 2; }));
  }
  auto answer = query.get();
  EXPECT_FALSE(answer);
  // The loop ends with the code passed to exit.
  EXPECT_EQ(driver.join(), 0);
}

// A cookie read held by the store fails once its webview ends, and later reads fail too.
TEST(WindowTest, CookieReadOfAWebviewDestroyedFirstFails) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");
  ASSERT_TRUE(driver.hold_cookie_reads(true));

  auto url = *Url::parse("http://127.0.0.1:8000/");
  auto read = std::async(std::launch::async, [&] { return main.cookies_for_url(url); });
  ASSERT_TRUE(eventually([&] { return driver.waiting_cookie_reads("main") == 1; }));
  ASSERT_TRUE(driver.end_window("main"));

  auto cookies = read.get();
  EXPECT_FALSE(cookies);
  EXPECT_FALSE(main.cookies_for_url(url));
}

// Either way the callback must run once, with a failure, on the UI thread.
TEST(WindowTest, CookieReadThatTheEndingLoopLeavesUnansweredFailsOnTheUiThread) {
  // Held by the store when the loop ends, or queued behind the loop's end and never started.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held by the store" : "queued behind the end");
    Driver driver;
    App app = start_app(driver);
    Window main = open_window(app, "main");
    auto ui_thread = driver.on_ui([] { return std::this_thread::get_id(); });
    ASSERT_TRUE(ui_thread);
    // The callback runs on the UI thread while the test reads afterwards, so the fields sit behind
    // a mutex in shared storage the callback can outlive the loop with.
    struct Seen {
      std::mutex mutex;
      int calls = 0;
      bool failed = false;
      std::thread::id thread;
    };
    auto seen = std::make_shared<Seen>();
    auto note = [seen](Result<std::vector<Cookie>> cookies) {
      std::lock_guard lock(seen->mutex);
      ++seen->calls;
      seen->failed = !cookies;
      seen->thread = std::this_thread::get_id();
    };
    const auto url = *Url::parse("http://127.0.0.1:8000/");
    if (held) {
      ASSERT_TRUE(driver.hold_cookie_reads(true));
      main.read_cookies(url, note);
      ASSERT_TRUE(eventually([&] { return driver.waiting_cookie_reads("main") == 1; }));
      app.exit(0);
    } else {
      UiBlocker blocker(app);
      app.exit(0);
      main.read_cookies(url, note);
    }
    EXPECT_EQ(driver.join(), 0);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_TRUE(seen->failed);
    EXPECT_EQ(seen->thread, *ui_thread);
  }
}

TEST(WindowTest, CookiesSetAreReadBackWithHttpOnly) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");

  Cookie login{.name = "sid",
               .value = "s3cr3t",
               .domain = "127.0.0.1",
               .path = "/",
               .http_only = true,
               .secure = false,
               .same_site = "Strict"};
  ASSERT_TRUE(main.set_cookie(login));
  auto cookies = main.cookies_for_url(*Url::parse("http://127.0.0.1:8123/app/page?x=1"));
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0].value, "s3cr3t");
  EXPECT_TRUE((*cookies)[0].http_only);

  // Waiting on the UI thread would stall the loop: refused there.
  auto on_ui = driver.on_ui([&] { return main.cookies_for_url(*Url::parse("http://127.0.0.1/")); });
  ASSERT_TRUE(on_ui);
  EXPECT_FALSE(*on_ui);
}

// destroy() skips the close request, fires only the destroyed event and frees the label.
TEST(WindowTest, DestroyEndsTheWindowWithoutCloseRequestAndLeavesTheRegistry) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");

  std::vector<WindowEventKind> events;  // UI thread only
  main.on_window_event([&](WindowEvent& event) { events.push_back(event.kind); });

  auto still_found = driver.on_ui([&] {
    EXPECT_TRUE(main.destroy());
    // Even on the UI thread the destroy is queued, so the window is still registered here.
    return app.find_window("main").has_value();  // the destroy is queued, even here
  });
  ASSERT_TRUE(still_found);
  EXPECT_TRUE(*still_found);
  // sync() lets the queued destroy run before the checks below.
  ASSERT_TRUE(driver.sync());

  EXPECT_FALSE(app.find_window("main"));
  EXPECT_TRUE(main.is_destroyed());
  EXPECT_FALSE(main.show());
  EXPECT_FALSE(main.outer_size());
  auto seen = driver.on_ui([&] { return events; });
  EXPECT_EQ(*seen, (std::vector<WindowEventKind>{WindowEventKind::destroyed}));

  // The label is free again.
  Window again = open_window(app, "main");
  EXPECT_FALSE(again.is_destroyed());
  EXPECT_TRUE(app.find_window("main"));
}

// A refused close keeps the window; an unrefused one sees close_requested and then destroyed, and
// request_close reports whether it closed.
TEST(WindowTest, CloseRequestCanBeRefused) {
  Driver driver;
  App app = start_app(driver);
  Window keep = open_window(app, "main");
  Window other = open_window(app, "task-1");
  keep.on_window_event([](WindowEvent& event) {
    if (event.kind == WindowEventKind::close_requested) event.refuse_close();
  });
  std::vector<WindowEventKind> other_events;
  other.on_window_event([&](WindowEvent& event) { other_events.push_back(event.kind); });

  EXPECT_EQ(driver.request_close("main"), Result<bool>(false));
  EXPECT_EQ(driver.request_close("task-1"), Result<bool>(true));
  EXPECT_TRUE(app.find_window("main"));
  EXPECT_FALSE(app.find_window("task-1"));
  auto seen = driver.on_ui([&] { return other_events; });
  EXPECT_EQ(*seen, (std::vector<WindowEventKind>{WindowEventKind::close_requested,
                                                 WindowEventKind::destroyed}));
}

// A second window with a label already in use fails to build.
TEST(WindowTest, LabelsAreUnique) {
  Driver driver;
  App app = start_app(driver);
  open_window(app, "main");
  EXPECT_FALSE(app.build_webview_window(test::window_spec("main"), test::webview_spec("main")));
}

// The global page API scripts come first and the webview's own init script last; the start URL is
// the app page address.
TEST(WindowTest, PageApiScriptsComeBeforeTheApplicationsOwn) {
  Driver driver;
  App app = start_app(driver);
  auto webview = test::webview_spec("main");
  webview.init_scripts.push_back({"window.mine = 1;", false});
  ASSERT_TRUE(app.build_webview_window(test::window_spec("main"), webview));

  auto state = driver.window("main");
  ASSERT_TRUE(state);
  const auto& api = *app.context().global_api_scripts;
  ASSERT_EQ(state->init_scripts.size(), api.size() + 1);
  EXPECT_EQ(state->init_scripts.front().source, api.front());
  EXPECT_EQ(state->init_scripts.back().source, "window.mine = 1;");
  EXPECT_EQ(state->url, "morvex://app.morvex.localhost/index.html");
}

// The threadsafe death-test style runs the body in a fresh process; a failing setup hook must end
// it with code 101 and that message.
TEST(WindowTest, SetupHookErrorIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Driver driver;
        AppBuilder builder;
        builder.setup([](const App&) -> Status { return fail("no data directory"); });
        auto app = builder.build(driver.host(), test::program_context());
        (void)run(*app);
      },
      testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: no data directory");
}

// The setup hook runs exactly once, on the UI thread, before stop() ends the loop with 0.
TEST(WindowTest, SetupHookRunsOnceOnTheUiThread) {
  Driver driver;
  int runs = 0;
  bool on_ui = false;
  AppBuilder builder;
  builder.setup([&](const App& app) -> Status {
    ++runs;
    on_ui = app.is_ui_thread();
    return {};
  });
  App app = start_app(driver, std::move(builder));
  EXPECT_EQ(driver.stop(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(on_ui);
}

}  // namespace
}  // namespace morvex::platform
