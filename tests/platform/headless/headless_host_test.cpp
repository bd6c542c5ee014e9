// The headless host as a host: cookie stores, monitors, webview questions and the tray.
#include <gtest/gtest.h>

#include "platform/test_app.h"

namespace morvex::platform::headless {
namespace {

using test::open_window;
using test::start_app;

// Cookies are set through the main window and read back through the task window, so every lookup
// below also shows that both windows share one store. Each case lists the expected names in the
// order the store returns them.
TEST(HeadlessHostTest, CookieStoreSendsWhatMatchesTheUrl) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");
  Window task = open_window(app, "task-1");  // same data directory: same store

  // Every cookie built here is http-only with value "v" and an empty same_site, so the cases
  // differ only in name, domain, path and the secure flag.
  auto cookie = [](std::string name, std::string domain, std::string path, bool secure = false) {
    return Cookie{.name = std::move(name),
                  .value = "v",
                  .domain = std::move(domain),
                  .path = std::move(path),
                  .http_only = true,
                  .secure = secure,
                  .same_site = {}};
  };
  ASSERT_TRUE(main.set_cookie(cookie("root", "127.0.0.1", "/")));
  ASSERT_TRUE(main.set_cookie(cookie("app", "127.0.0.1", "/app")));
  ASSERT_TRUE(main.set_cookie(cookie("secure", "127.0.0.1", "/", true)));
  ASSERT_TRUE(main.set_cookie(cookie("wide", ".example.com", "/")));
  ASSERT_TRUE(main.set_cookie(cookie("exact", "example.com", "/")));
  // A default cookie carries no domain, and setting it is refused rather than stored. That leaves
  // five cookies in the store.
  Cookie no_domain;
  no_domain.name = "nodomain";
  ASSERT_FALSE(main.set_cookie(no_domain));

  struct Case {
    std::string url;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000/", {"root"}},
      {"http://127.0.0.1:9000/app/x", {"app", "root"}},
      {"http://127.0.0.1:9000/application", {"root"}},
      {"https://127.0.0.1/app", {"app", "root", "secure"}},
      {"http://www.example.com/", {"wide"}},
      {"http://example.com/", {"wide", "exact"}},
      {"http://127.0.0.2/", {}},
      {"file:///tmp/x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Every URL in the table parses, so dereferencing the parse result is sound here; the lookup
    // itself must still succeed.
    auto cookies = task.cookies_for_url(*Url::parse(c.url));
    ASSERT_TRUE(cookies);
    std::vector<std::string> names;
    for (const auto& got : *cookies) names.push_back(got.name);
    EXPECT_EQ(names, c.names);
  }

  // Setting the same name, domain and path replaces the value in place.
  auto replaced = cookie("root", "127.0.0.1", "/");
  replaced.value = "new";
  ASSERT_TRUE(main.set_cookie(replaced));
  auto store = driver.cookie_store("/tmp/morvex-test-webview");
  // The store still holds five entries and "root" keeps its first slot. The main window recorded
  // six calls: the five accepted cookies plus the replacement. The refused no-domain cookie is not
  // counted.
  ASSERT_EQ(store.size(), 5u);
  EXPECT_EQ(store[0].value, "new");
  auto state = driver.window("main");
  EXPECT_EQ(state->cookies_set.size(), 6u);
}

// A second monitor sits to the right of the default one, starting at x = 1920. The frame adds 2 to
// the width and 31 to the height, so an 800x600 inner size gives a 802x631 outer size.
TEST(HeadlessHostTest, MonitorsAndGeometry) {
  HeadlessOptions options;
  Monitor right = default_monitor();
  right.name = "HEADLESS-2";
  right.position = {1920, 0};
  right.work_area_position = {1920, 0};
  right.size = {2560, 1440};
  right.work_area_size = {2560, 1400};
  right.scale_factor = 1.5;
  options.monitors.push_back(right);
  options.frame = {1, 30, 1, 1};
  Driver driver(options);
  App app = start_app(driver);

  auto spec = test::window_spec("main");
  spec.inner_size = {800, 600};
  spec.min_inner_size = LogicalSize{400, 300};
  spec.centered = true;
  auto made = app.build_webview_window(spec, test::webview_spec("main"));
  ASSERT_TRUE(made);
  Window main = *made;

  EXPECT_EQ(main.inner_size(), Result<PhysicalSize>(PhysicalSize{800, 600}));
  EXPECT_EQ(main.outer_size(), Result<PhysicalSize>(PhysicalSize{802, 631}));
  EXPECT_EQ(main.outer_position(), Result<PhysicalPosition>(PhysicalPosition{559, 204}));
  // The window is centred on HEADLESS-1, which is both the current and the primary monitor at
  // start.
  EXPECT_EQ(main.current_monitor()->value().name, "HEADLESS-1");
  EXPECT_EQ(main.primary_monitor()->value().name, "HEADLESS-1");
  EXPECT_EQ(main.available_monitors()->size(), 2u);

  // x = 2000 lies past 1920, so the window now belongs to HEADLESS-2 and takes on its 1.5 scale
  // factor.
  ASSERT_TRUE(main.set_position({2000, 100}));
  EXPECT_EQ(main.current_monitor()->value().name, "HEADLESS-2");
  EXPECT_EQ(main.scale_factor(), Result<double>(1.5));
  ASSERT_TRUE(main.maximize());
  EXPECT_EQ(main.is_maximized(), Result<bool>(true));
  // Maximizing fills the work area (2560x1400), not the whole monitor (2560x1440).
  EXPECT_EQ(main.outer_size(), Result<PhysicalSize>(PhysicalSize{2560, 1400}));
  ASSERT_TRUE(main.set_size({100, 100}));  // below the minimum inner size
  // The 100x100 request is raised to the minimum inner size rather than refused.
  EXPECT_EQ(main.inner_size(), Result<PhysicalSize>(PhysicalSize{400, 300}));
  ASSERT_TRUE(main.set_position({-5000, -5000}));
  // A position off every monitor leaves no current monitor; the result is an empty value, not an
  // error.
  EXPECT_EQ(main.current_monitor(), Result<std::optional<Monitor>>(std::nullopt));

  // The driver plays the user minimizing the window, and the window's own query reports it.
  ASSERT_TRUE(driver.minimize("main"));
  EXPECT_EQ(main.is_minimized(), Result<bool>(true));
  ASSERT_TRUE(main.unminimize());
  EXPECT_EQ(main.is_minimized(), Result<bool>(false));
}

TEST(HeadlessHostTest, WebviewAsksItsHandlers) {
  Driver driver;
  App app = start_app(driver);
  std::vector<std::string> asked;  // UI thread only
  auto webview = test::webview_spec("main");
  webview.on_navigation = [&](const Url& url) {
    asked.push_back(url.href());
    return url.scheme() == "morvex" || url.host() == "127.0.0.1";
  };
  webview.on_new_window = [](const NewWindowRequest&) { return NewWindowDecision::deny; };
  webview.on_download = [&](const Window& window, DownloadEvent& event) {
    asked.push_back("download in " + window.label());
    if (auto* requested = std::get_if<DownloadRequested>(&event)) {
      requested->destination = "/downloads/" + requested->destination.filename().string();
      // Only a download request is rewritten and judged; every other download event is allowed.
      return requested->url.host() == "127.0.0.1";
    }
    return true;
  };
  auto made = app.build_webview_window(test::window_spec("main"), webview);
  ASSERT_TRUE(made);
  Window main = *made;

  ASSERT_TRUE(main.navigate(*Url::parse("https://elsewhere.example/")));
  // A refused navigate still returns success, but the page stays on the start page.
  EXPECT_EQ(main.url()->href(), "morvex://app.morvex.localhost/index.html");
  ASSERT_TRUE(main.navigate(*Url::parse("http://127.0.0.1:8000/desk")));
  EXPECT_EQ(main.url()->href(), "http://127.0.0.1:8000/desk");
  EXPECT_EQ(driver.page_navigation("main", "https://evil.example/"), Result<bool>(false));
  // The window records both navigate calls, the refused one included. The page's own navigation
  // and the first load are not recorded.
  EXPECT_EQ(driver.window("main")->navigations,
            (std::vector<std::string>{"https://elsewhere.example/", "http://127.0.0.1:8000/desk"}));

  EXPECT_EQ(driver.new_window_request("main", {}),
            Result<NewWindowDecision>(NewWindowDecision::deny));
  auto download = driver.download_requested("main", "http://127.0.0.1:8000/f.txt", "/tmp/f.txt");
  ASSERT_TRUE(download);
  EXPECT_TRUE(download->allowed);
  EXPECT_EQ(download->destination, "/downloads/f.txt");
  auto refused = driver.download_requested("main", "http://10.0.0.1/f.txt", "/tmp/f.txt");
  EXPECT_FALSE(refused->allowed);
  // An unparseable URL is refused without reaching the handler, which is why "download in main"
  // appears only twice below.
  auto unreadable = driver.download_requested("main", "http://[::1/", "/tmp/f.txt");
  EXPECT_FALSE(unreadable->allowed);

  // The handlers run on the UI thread, so the list is read there too. Its first entry is the start
  // page, asked for on the first load.
  auto seen = driver.on_ui([&] { return asked; });
  EXPECT_EQ(*seen, (std::vector<std::string>{"morvex://app.morvex.localhost/index.html",
                                             "https://elsewhere.example/",
                                             "http://127.0.0.1:8000/desk", "https://evil.example/",
                                             "download in main", "download in main"}));
}

// A tray needs a unique id. Its menu handler runs on the UI thread, and a disabled item cannot be
// clicked.
TEST(HeadlessHostTest, TrayIconMenuAndTooltip) {
  Driver driver;
  App app = start_app(driver);
  std::vector<std::string> clicked;  // UI thread only
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Morvex Agent";
  spec.menu = *new_menu({*new_menu_item("show", "显示"), *new_menu_item("exit", "退出", false)});
  spec.on_menu = [&](const App& menu_app, const std::string& id) {
    clicked.push_back(id + (menu_app.is_ui_thread() ? "@ui" : "@other"));
  };
  auto tray = app.build_tray_icon(spec);
  ASSERT_TRUE(tray);
  // A second tray with the same id is refused.
  EXPECT_FALSE(app.build_tray_icon(spec));
  ASSERT_TRUE(app.tray_by_id("main"));

  ASSERT_TRUE(tray->set_tooltip("Morvex Agent · 已连接"));
  ASSERT_TRUE(driver.click_tray_menu("main", "show"));
  // The "exit" item was built with its enabled flag set to false.
  EXPECT_FALSE(driver.click_tray_menu("main", "exit"));  // disabled
  auto state = driver.tray("main");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tooltip, "Morvex Agent · 已连接");
  EXPECT_EQ(state->menu.items.size(), 2u);
  EXPECT_EQ(*driver.on_ui([&] { return clicked; }), (std::vector<std::string>{"show@ui"}));
}

// Each event the driver plays reaches the window's handler on the UI thread and also updates what
// the window reports.
TEST(HeadlessHostTest, UserEventsReachHandlersAndRecords) {
  Driver driver;
  App app = start_app(driver);
  Window main = open_window(app, "main");
  std::vector<std::string> seen;  // UI thread only
  main.on_window_event([&](WindowEvent& event) {
    switch (event.kind) {
      case WindowEventKind::moved:
        seen.push_back("moved " + std::to_string(event.position.x));
        break;
      case WindowEventKind::resized:
        seen.push_back("resized " + std::to_string(event.size.width));
        break;
      case WindowEventKind::focus_changed:
        seen.push_back(event.focused ? "focus" : "blur");
        break;
      case WindowEventKind::drag_entered:
      case WindowEventKind::drag_dropped:
        // paths.at(0) is used only for entered and dropped events, which carry the dropped paths;
        // drag_over reads none.
        seen.push_back((event.kind == WindowEventKind::drag_entered ? "entered " : "dropped ") +
                       event.paths.at(0).string());
        break;
      case WindowEventKind::drag_over:
        seen.push_back("over");
        break;
      default:
        seen.push_back("other");
    }
  });
  ASSERT_TRUE(driver.move("main", {15, 25}));
  ASSERT_TRUE(driver.resize("main", {640, 480}));
  ASSERT_TRUE(driver.focus("main", true));
  // One drop produces three events in order: entered, over and dropped.
  ASSERT_TRUE(driver.drop_files("main", {"/tmp/a.txt"}));
  // An unknown window label is an error.
  EXPECT_FALSE(driver.move("nobody", {0, 0}));

  EXPECT_EQ(*driver.on_ui([&] { return seen; }),
            (std::vector<std::string>{"moved 15", "resized 640", "focus", "entered /tmp/a.txt",
                                      "over", "dropped /tmp/a.txt"}));
  EXPECT_EQ(main.outer_position(), Result<PhysicalPosition>(PhysicalPosition{15, 25}));
  EXPECT_EQ(main.inner_size(), Result<PhysicalSize>(PhysicalSize{640, 480}));
}

// Calling exit from setup ends the loop, and join returns the code passed to exit.
TEST(HeadlessHostTest, ExitEndsTheLoopWithItsCode) {
  Driver driver;
  AppBuilder builder;
  builder.setup([](const App& app) -> Status {
    app.exit(7);
    return {};
  });
  App app = start_app(driver, std::move(builder));
  EXPECT_EQ(driver.join(), 7);
  // Once the loop has ended, no more work can be queued on the UI thread.
  EXPECT_FALSE(app.run_on_ui_thread([] {}));
}

}  // namespace
}  // namespace morvex::platform::headless
