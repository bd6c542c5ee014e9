// The GTK host's loop, windows and tray, and its text helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/gtk/gtk_driver.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/sni_watcher.h"

namespace morvex::platform {
namespace {

using test::GtkDriver;

// parse_browser_args takes the value of --proxy-server and splits --proxy-bypass-list on ';' into
// its entries in order, so kBrowserArgs gives three hosts; without either flag the proxy is empty
// and the bypass list has no entries.
TEST(GtkText, BrowserArgsGiveTheProxyAndItsBypassList) {
  auto args = gtk::parse_browser_args(test::kBrowserArgs);
  EXPECT_EQ(args.proxy_server, "http://127.0.0.1:1");
  EXPECT_EQ(args.proxy_bypass, (std::vector<std::string>{"127.0.0.1", "ipc.morvex.localhost",
                                                         "app.morvex.localhost"}));
  auto none = gtk::parse_browser_args("--no-first-run");
  EXPECT_FALSE(none.proxy_server);
  EXPECT_TRUE(none.proxy_bypass.empty());
}

TEST(GtkText, UriListGivesLocalPathsAsBytes) {
  // Of the five lines, only the two file: URIs give paths. The comment, the http URI and the blank
  // line are dropped, and both CRLF and a bare LF end a line.
  auto paths = gtk::paths_from_uri_list(
      "# a comment\r\nfile:///tmp/a%20b.txt\r\nhttp://example.com/x\r\n\r\nfile:///tmp/%FF.bin\n");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], std::filesystem::path("/tmp/a b.txt"));
  // %FF decodes to the single raw byte 0xFF even though it is not valid UTF-8, so the path is
  // compared as bytes.
  EXPECT_EQ(paths[1].string(), std::string("/tmp/\xFF.bin"));
}

TEST(GtkText, ThemeName) {
  EXPECT_EQ(gtk::theme_name(false, "Adwaita"), "light");
  EXPECT_EQ(gtk::theme_name(true, "Adwaita"), "dark");
  // Either the dark flag or a theme name such as "Adwaita-dark" gives "dark"; only the light flag
  // with a plain name gives "light".
  EXPECT_EQ(gtk::theme_name(false, "Adwaita-dark"), "dark");
}

TEST(GtkText, PageMessagesAndReplies) {
  auto message = gtk::read_page_message(R"({"id":3,"cmd":"echo","args":{"a":1}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->command, "echo");
  EXPECT_EQ(message->arguments, Json({{"a", 1}}));
  auto bare = gtk::read_page_message(R"({"id":4,"cmd":"x"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->arguments, Json::object());
  // A page message must be a JSON object with a string "cmd"; a numeric cmd, an array, broken JSON
  // and a missing cmd are each refused.
  for (auto bad : {R"({"id":1,"cmd":5})", "[]", "{", R"({"id":1})"}) {
    EXPECT_FALSE(gtk::read_page_message(bad)) << bad;
  }
  EXPECT_EQ(gtk::page_reply_text(Json{{"b", true}}), R"({"ok":true,"value":{"b":true}})");
  // Reply keys come out sorted, so "error" precedes "ok", and quotes inside the error text are
  // escaped.
  EXPECT_EQ(gtk::page_reply_text(fail("no \"way\"")), R"({"error":"no \"way\"","ok":false})");
}

TEST(GtkLoop, PostedClosuresRunInOrderAndRunReturnsTheQuitCode) {
  GtkDriver driver;
  auto& host = driver.host();
  std::vector<int> order;
  std::atomic<bool> started = false;
  std::thread poster;
  // The callback given to run is called on the UI thread once the loop is up; the poster thread
  // starts there and is joined only after run returns, before its std::thread is destroyed.
  int code = host.run([&] {
    EXPECT_TRUE(host.is_ui_thread());
    started = true;
    poster = std::thread([&] {
      EXPECT_FALSE(host.is_ui_thread());
      // All 100 posts come from one non-UI thread, so they must run in posting order, and the quit
      // posted last runs after them and sets run's result to 7.
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(host.post([&order, i] { order.push_back(i); }));
      EXPECT_TRUE(host.post([&] { host.quit(7); }));
    });
  });
  poster.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(code, 7);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// A closure posted on the UI thread wakes nothing: the loop must still take it before it waits.
TEST(GtkLoop, ClosuresPostedOnTheUiThreadRunInTurn) {
  GtkDriver driver;
  auto& host = driver.host();
  std::vector<int> order;
  // Each link posts the next from inside a closure that is already running on the UI thread, so
  // the chain of 0 to 50 only finishes if every self-post is picked up.
  std::function<void(int)> chain = [&](int i) {
    order.push_back(i);
    if (i == 50) {
      host.quit(4);
      return;
    }
    EXPECT_TRUE(host.post([&, i] { chain(i + 1); }));
  };
  int code = host.run([&] { EXPECT_TRUE(host.post([&] { chain(0); })); });
  EXPECT_EQ(code, 4);
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(GtkLoop, AfterQuitPostFailsAndQueuedClosuresAreDestroyedUnrun) {
  GtkDriver driver;
  auto& host = driver.host();
  // The token's only owner moves into the queued closure, so watch expires exactly when that
  // closure is destroyed, whether or not it ran.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool ran = false;
  int code = host.run([&] {
    // Queued behind the quit below: destroyed, never run.
    EXPECT_TRUE(host.post([token = std::move(token), &ran] { ran = true; }));
    host.quit(3);
    // Once quit has been called, post returns false and the closure is not queued.
    EXPECT_FALSE(host.post([&ran] { ran = true; }));
  });
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

// Notes the thread that releases it.
struct ReleaseProbe {
  // Points at an atomic that outlives the probe; written from whichever thread drops the last
  // reference.
  std::atomic<std::thread::id>* released_on;
  ~ReleaseProbe() { released_on->store(std::this_thread::get_id()); }
};

TEST(GtkLoop, ClosuresThatCannotRunAreReleasedOnTheUiThread) {
  GtkDriver driver;
  auto& host = driver.host();
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<std::thread::id> queued_released, late_released;
  std::atomic<bool> ran = false;
  // The worker posts, quits and posts again while the UI thread is blocked in join, so the loop
  // never reaches the first closure before the quit.
  int code = host.run([&] {
    std::thread worker([&] {
      EXPECT_TRUE(host.post(
          [probe = std::make_shared<ReleaseProbe>(&queued_released), &ran] { ran = true; }));
      host.quit(5);
      EXPECT_FALSE(host.post(
          [probe = std::make_shared<ReleaseProbe>(&late_released), &ran] { ran = true; }));
    });
    worker.join();  // the UI thread is busy meanwhile: the queued closure never gets its turn
  });
  EXPECT_EQ(code, 5);
  EXPECT_FALSE(ran);
  EXPECT_EQ(queued_released.load(), ui_thread);
  // Both closures' captures end on the UI thread: the one that was queued and dropped at quit, and
  // the one that post refused from the worker.
  EXPECT_EQ(late_released.load(), ui_thread);
}

TEST(GtkLoop, QuitFromAnotherThreadEndsTheLoop) {
  GtkDriver driver;
  auto& host = driver.host();
  std::thread quitter;
  // The quit comes from a thread that is not the UI thread and posts nothing; run still returns
  // its code 12.
  int code = host.run([&] { quitter = std::thread([&] { host.quit(12); }); });
  quitter.join();
  EXPECT_EQ(code, 12);
}

// A hidden, centered 640x480 logical window on about:blank titled "Probe", with a 320x240 minimum,
// so host tests show nothing until they call show.
WindowSpec hidden_window(std::string label) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = *Url::parse("about:blank");
  spec.title = "Probe";
  spec.inner_size = {640, 480};
  spec.min_inner_size = LogicalSize{320, 240};
  spec.visible = false;
  spec.centered = true;
  return spec;
}

TEST(GtkWindow, SizesMonitorsAndCloseRequests) {
  GtkDriver driver;
  auto dir = test::fresh_dir("window");
  driver.run([&](GtkDriver& d) {
    // Host and window queries go through d.ui because they run on the UI thread; each result is
    // wrapped in an optional that is empty if the step was dropped.
    auto monitors = d.ui([&] { return d.host().monitors(); });
    ASSERT_TRUE(monitors && !monitors->empty());
    auto primary = d.ui([&] { return d.host().primary_monitor(); });
    ASSERT_TRUE(primary && *primary);
    EXPECT_GT((*primary)->work_area_size.width, 0u);

    auto* window = d.window(hidden_window("main"), test::plain_webview("main", dir), d.callbacks());
    ASSERT_NE(window, nullptr);
    auto facts = d.ui([&] {
      auto scale = window->scale_factor();
      auto inner = window->inner_size();
      auto minimized = window->is_minimized();
      auto monitor = window->current_monitor();
      // The fallbacks (scale 0, zero size, minimized, no monitor) make any missing value fail the
      // checks below, not pass them.
      return std::make_tuple(scale.value_or(0), inner.value_or(PhysicalSize{}),
                             minimized.value_or(true), monitor.has_value());
    });
    ASSERT_TRUE(facts);
    auto [scale, inner, minimized, monitor] = *facts;
    EXPECT_GE(scale, 1.0);
    // inner_size is physical: 640x480 logical at scale 2 must read 1280x960.
    EXPECT_EQ(inner, (PhysicalSize{static_cast<std::uint32_t>(640 * scale),
                                   static_cast<std::uint32_t>(480 * scale)}));
    EXPECT_FALSE(minimized);
    EXPECT_TRUE(monitor);

    (void)d.ui([&] {
      window->show();
      window->set_title("Shown");
      return 0;
    });
    // A refused close request keeps the window; an accepted one ends it, reported once.
    d.refuse_close(true);
    (void)d.ui([&] {
      // The window is found by the title just set; gtk_window_close raises a close request the
      // same way a user's close would.
      gtk_window_close(test::find_toplevel("Shown"));
      return 0;
    });
    d.wait_event(WindowEventKind::close_requested);
    EXPECT_EQ(d.count_events(WindowEventKind::destroyed), 0);
    // inner_size still having a value shows the refused close left the native window alive.
    auto alive = d.ui([&] { return window->inner_size().has_value(); });
    EXPECT_TRUE(alive && *alive);

    d.refuse_close(false);
    (void)d.ui([&] {
      window->destroy();
      return 0;
    });
    d.wait_event(WindowEventKind::destroyed);
    auto after = d.ui([&] {
      window->destroy();  // a second end changes nothing
      return window->inner_size().has_value();
    });
    // After destroy, inner_size has no value; the repeated destroy adds no second destroyed event.
    EXPECT_TRUE(after && !*after);
    EXPECT_EQ(d.count_events(WindowEventKind::destroyed), 1);
  });
}

TraySpec tray_spec() {
  TraySpec spec;
  spec.id = "main";
  // 16x16 pixels at 4 bytes each is 1024 bytes, every one 0x80 until the first pixel is set below.
  spec.icon = {std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16};
  spec.icon.rgba[0] = 0x11;  // the first pixel: red 0x11, green 0x22, blue 0x33, alpha 0x44
  spec.icon.rgba[1] = 0x22;
  spec.icon.rgba[2] = 0x33;
  spec.icon.rgba[3] = 0x44;
  spec.tooltip = "Morvex Agent";
  spec.menu.items = {{"show", "显示", true}, {"hide", "收起", true}, {"exit", "退出", true}};
  spec.menu_on_left_click = false;
  return spec;
}

// The menu the tray pops up itself, when it is on screen.
bool tray_menu_shown() {
  // A popped-up GtkMenu sits as the child of its own toplevel; requiring it to be mapped tells an
  // open menu from a hidden one.
  GList* all = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* item = all; item; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
      shown = true;
    }
  }
  // Frees only the list; gtk_window_list_toplevels does not add references to the windows.
  g_list_free(all);
  return shown;
}

// What a tray reports of whether it is shown, in order.
struct ShownReports {
  std::function<void(bool)> callback() {
    // The tray calls this on the UI thread while the steps read on the worker, hence the mutex.
    return [this](bool shown) {
      std::lock_guard lock(mutex);
      seen.push_back(shown);
    };
  }
  // Returns a copy so that comparisons happen outside the lock.
  std::vector<bool> read() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<bool> seen;
};

TEST(GtkTray, WithoutATrayHostTheIconIsNotShownAndTakesTooltips) {
  test::SessionBus bus;  // a bus without a StatusNotifier watcher, and no X tray on the display
  GtkDriver driver;
  ShownReports reports;
  driver.run([&](GtkDriver& d) {
    // The tray is owned through a heap-held unique_ptr so it can be made and deleted inside
    // UI-thread steps while the worker shares the pointer.
    std::unique_ptr<NativeTray>* tray = nullptr;
    auto visible = d.ui([&] {
      auto built = d.host().create_tray(
          tray_spec(), [](const std::string&) {}, [](const TrayIconEvent&) {}, reports.callback());
      // An empty inner optional means create_tray failed; d.ui adds the outer optional for a
      // dropped step.
      if (!built) return std::optional<bool>();
      tray = new std::unique_ptr<NativeTray>(std::move(*built));
      (*tray)->set_tooltip("Morvex Agent · 2");
      return std::optional<bool>((*tray)->is_visible());
    });
    ASSERT_TRUE(visible && *visible);
    EXPECT_FALSE(**visible);
    // Once the tray has had its chance: shown nowhere, said once.
    EXPECT_TRUE(d.wait_until([&] { return !reports.read().empty(); }));
    (void)d.ui([] { return 0; });
    EXPECT_EQ(reports.read(), std::vector<bool>{false});
    (void)d.ui([&] {
      delete tray;
      return 0;
    });
  });
}

// On a desktop with a StatusNotifier host: the item registers with the watcher, Activate is a
// left click, ContextMenu opens the menu, ToolTip follows set_tooltip, and each item of the
// exported menu reaches the menu callback.
TEST(GtkTray, StatusNotifierItemActivatesOpensItsMenuAndKeepsItsTooltip) {
  test::SessionBus bus;
  // Held in an optional so that reset can take the watcher off the bus partway through the test.
  std::optional<test::SniWatcher> watcher(std::in_place, bus);
  GtkDriver driver;
  std::mutex mutex;
  std::vector<std::string> chosen;
  std::vector<TrayIconEvent> clicks;
  ShownReports reports;
  driver.run([&](GtkDriver& d) {
    std::unique_ptr<NativeTray>* tray = nullptr;
    auto made = d.ui([&] {
      auto built = d.host().create_tray(
          tray_spec(),
          [&](const std::string& id) {
            std::lock_guard lock(mutex);
            chosen.push_back(id);
          },
          [&](const TrayIconEvent& event) {
            std::lock_guard lock(mutex);
            clicks.push_back(event);
          },
          reports.callback());
      if (!built) return false;
      tray = new std::unique_ptr<NativeTray>(std::move(*built));
      return true;
    });
    ASSERT_TRUE(made && *made);
    auto item = watcher->wait_item();
    ASSERT_TRUE(item);
    // Comparing the optional to true treats a dropped UI step as not yet visible, so the wait
    // keeps trying.
    EXPECT_TRUE(d.wait_until([&] { return d.ui([&] { return (*tray)->is_visible(); }) == true; }));
    EXPECT_TRUE(d.wait_until([&] { return reports.read() == std::vector<bool>{true}; }));

    ASSERT_TRUE(watcher->call(*item, "Activate", g_variant_new("(ii)", 10, 10)));
    EXPECT_TRUE(d.wait_until([&] {
      std::lock_guard lock(mutex);
      return !clicks.empty();
    }));
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(clicks.size(), 1u);
      EXPECT_EQ(clicks[0].kind, TrayIconEventKind::click);
      EXPECT_EQ(clicks[0].button, MouseButton::left);
      EXPECT_TRUE(clicks[0].button_released);
    }
    // value_or(true) makes a lost UI step fail this check instead of passing it.
    EXPECT_FALSE(d.ui(tray_menu_shown).value_or(true));  // a left click opens no menu
    ASSERT_TRUE(watcher->call(*item, "ContextMenu", g_variant_new("(ii)", 10, 10)));
    EXPECT_TRUE(d.wait_until([&] { return d.ui(tray_menu_shown).value_or(false); }));
    (void)d.ui([] {
      GList* all = gtk_window_list_toplevels();
      for (GList* item = all; item; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        if (child && GTK_IS_MENU(child)) gtk_menu_popdown(GTK_MENU(child));
      }
      g_list_free(all);
      return 0;
    });

    EXPECT_EQ(watcher->tooltip(*item), "Morvex Agent");
    (void)d.ui([&] {
      (*tray)->set_tooltip("Morvex Agent · 3");
      return 0;
    });
    // Waits for the watcher to see a tooltip signal before reading the property, so the read
    // cannot come too early.
    EXPECT_TRUE(d.wait_until([&] { return watcher->tooltip_signals() > 0; }));
    EXPECT_EQ(watcher->tooltip(*item), "Morvex Agent · 3");

    GVariant* pixmaps = watcher->property(*item, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    GVariant* icon = g_variant_get_child_value(pixmaps, 0);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get(icon, "(ii@ay)", &width, &height, &bytes);
    gsize length = 0;
    const auto* argb = static_cast<const std::uint8_t*>(
        g_variant_get_fixed_array(bytes, &length, sizeof(std::uint8_t)));
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 16);
    ASSERT_EQ(length, 16u * 16u * 4u);
    // IconPixmap carries ARGB, so the first pixel's RGBA 11 22 33 44 must arrive as 44 11 22 33,
    // with alpha moved to the front.
    EXPECT_EQ((std::vector<std::uint8_t>{argb[0], argb[1], argb[2], argb[3]}),
              (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33}));
    // Each of these three variants was returned with a reference of its own and is released here.
    g_variant_unref(bytes);
    g_variant_unref(icon);
    g_variant_unref(pixmaps);

    auto menu = watcher->menu(*item);
    ASSERT_EQ(menu.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"show", "显示"}, {"hide", "收起"}, {"exit", "退出"}};
    for (std::size_t i = 0; i < menu.size(); ++i) {
      EXPECT_EQ(menu[i].second, expected[i].second);
      // Items are clicked one at a time, each waiting for its callback, so chosen also checks the
      // order.
      ASSERT_TRUE(watcher->click_menu(*item, menu[i].first));
      EXPECT_TRUE(d.wait_until([&] {
        std::lock_guard lock(mutex);
        return chosen.size() == i + 1;
      }));
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(chosen, (std::vector<std::string>{"show", "hide", "exit"}));
    }

    // The watcher goes away: no tray shows the icon any more, and the tray says so.
    watcher.reset();
    // Once the watcher is gone, the tray reports false only after having first reported true.
    EXPECT_TRUE(d.wait_until([&] { return d.ui([&] { return (*tray)->is_visible(); }) == false; }));
    EXPECT_TRUE(d.wait_until([&] { return reports.read() == std::vector<bool>{true, false}; }));
    (void)d.ui([&] {
      delete tray;
      return 0;
    });
  });
}

// The tray host leaves the watcher (a panel drops its tray) and comes back: the tray says both.
TEST(GtkTray, AStatusNotifierHostThatLeavesAndComesBackIsReported) {
  test::SessionBus bus;
  test::SniWatcher watcher(bus);
  GtkDriver driver;
  ShownReports reports;
  driver.run([&](GtkDriver& d) {
    std::unique_ptr<NativeTray>* tray = nullptr;
    auto made = d.ui([&] {
      auto built = d.host().create_tray(
          tray_spec(), [](const std::string&) {}, [](const TrayIconEvent&) {}, reports.callback());
      if (!built) return false;
      tray = new std::unique_ptr<NativeTray>(std::move(*built));
      return true;
    });
    ASSERT_TRUE(made && *made);
    // value_or(false) counts a dropped UI step as not visible.
    auto visible = [&] { return d.ui([&] { return (*tray)->is_visible(); }).value_or(false); };
    EXPECT_TRUE(d.wait_until([&] { return reports.read() == std::vector<bool>{true}; }));
    // Dropping and restoring the host on the same watcher must each give exactly one report, in
    // order.
    watcher.set_host(false);
    EXPECT_TRUE(d.wait_until([&] { return reports.read() == std::vector<bool>{true, false}; }));
    EXPECT_FALSE(visible());
    watcher.set_host(true);
    EXPECT_TRUE(d.wait_until([&] {
      return reports.read() == std::vector<bool>{true, false, true};
    }));
    EXPECT_TRUE(visible());
    (void)d.ui([&] {
      delete tray;
      return 0;
    });
  });
}

}  // namespace
}  // namespace morvex::platform
