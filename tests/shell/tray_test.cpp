/*
 * Tests the tray that setup_shell creates: its tooltip, icon and four menu items, and how menu
 * clicks and icon events show, hide or minimise the main window and save its placement. Exit ends
 * the app at once when no back-end can be told. When a back-end is linked, exit and toggle are
 * sent to it as tray requests, which the tests read back from the back-end's record. The remaining
 * tests cover the tray going away or never being shown, and background starts with and without
 * verify mode.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "shell/setup.h"
#include "shell/shell_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using platform::MouseButton;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;
using test::ShellApp;
using test::ShellOptions;

// The tray requests the test back-end received, as parsed lines.
std::vector<Json> tray_requests(const ShellApp& shell) {
  // Request entries hold the raw line; lines that do not parse, or whose method is not "tray", are
  // skipped, and the rest keep the order they were received in.
  std::vector<Json> found;
  for (const auto& entry : test::read_record(shell.data_dir)) {
    if (entry.value("kind", "") != "request") continue;
    auto line = parse_json(entry.value("line", ""));
    if (line && line->value("method", "") == "tray") found.push_back(*line);
  }
  return found;
}

bool backend_started(const ShellApp& shell) {
  // Polls the record for a "start" entry and returns false if none appears in time.
  return test::eventually([&] {
    for (const auto& entry : test::read_record(shell.data_dir)) {
      if (entry.value("kind", "") == "start") return true;
    }
    return false;
  });
}

TEST(Tray, FourItemsAndThePreparingTooltip) {
  ShellApp shell;
  auto tray = shell.driver.tray("main");
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(tray->tooltip, "Morvex Agent · 正在准备工作台");
  // The size counts UTF-8 bytes: 12 for the name, 2 for the spaces, 2 for the middle dot and 3 for
  // each of the 7 CJK characters, which gives 37.
  EXPECT_EQ(tray->tooltip.size(), 37u);
  // A left click does not open the menu, because a left-button release shows the window instead.
  EXPECT_FALSE(tray->menu_on_left_click);
  const auto& icon = shell.app->context().default_window_icon;
  ASSERT_TRUE(icon);
  // The tray icon is the app's default window icon, at the same size.
  EXPECT_EQ(tray->icon_width, icon->width);
  EXPECT_EQ(tray->icon_height, icon->height);
  const std::pair<const char*, const char*> items[] = {
      {"show", "打开Morvex Agent"},
      {"hide", "收起到托盘"},
      {"toggle-drop", "显示／隐藏悬浮入口"},
      {"exit", "退出程序"},
  };
  ASSERT_EQ(tray->menu.items.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tray->menu.items[i].id, items[i].first);
    EXPECT_EQ(tray->menu.items[i].text, items[i].second);
    EXPECT_TRUE(tray->menu.items[i].enabled);
  }
}

TEST(Tray, HideSavesThenHidesAndShowBringsTheWindowBack) {
  ShellApp shell;
  // Hide writes the placement file before the window is hidden.
  ASSERT_TRUE(shell.driver.click_tray_menu("main", "hide"));
  EXPECT_FALSE(shell.main_state().visible);
  EXPECT_TRUE(fs::exists(shell.placement_file()));

  // The window is minimised while hidden, so show must also restore it and give it focus.
  ASSERT_TRUE(shell.driver.minimize("main"));
  ASSERT_TRUE(shell.driver.click_tray_menu("main", "show"));
  auto main = shell.main_state();
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_TRUE(main.focused);
}

TEST(Tray, OnlyALeftButtonReleaseShowsTheWindow) {
  ShellApp shell;
  // Each event is tried on a freshly hidden window. A left click with the flag false, a click with
  // the other buttons, a double click and an enter all leave it hidden.
  const TrayIconEvent ignored[] = {
      {TrayIconEventKind::click, MouseButton::left, false},
      {TrayIconEventKind::click, MouseButton::right, true},
      {TrayIconEventKind::click, MouseButton::middle, true},
      {TrayIconEventKind::double_click, MouseButton::left, true},
      {TrayIconEventKind::enter, MouseButton::left, true},
  };
  for (const auto& event : ignored) {
    ASSERT_TRUE(shell.main_window().hide());
    ASSERT_TRUE(shell.driver.tray_icon_event("main", event));
    EXPECT_FALSE(shell.main_state().visible);
  }
  ASSERT_TRUE(
      shell.driver.tray_icon_event("main", {TrayIconEventKind::click, MouseButton::left, true}));
  EXPECT_TRUE(shell.main_state().visible);
}

TEST(Tray, ExitWithoutABackendEndsAtOnce) {
  ShellOptions options;
  // Without an interpreter no back-end runs, so exit ends the app with code 0 and the placement is
  // still saved.
  options.interpreter = false;
  ShellApp shell(options);
  ASSERT_TRUE(shell.driver.click_tray_menu("main", "exit"));
  ASSERT_TRUE(test::eventually([&] { return !shell.driver.running(); }));
  EXPECT_EQ(shell.driver.join(), 0);
  EXPECT_TRUE(fs::exists(shell.placement_file()));
}

TEST(Tray, ExitAfterTheBackendEndedEndsAtOnce) {
  ShellOptions options;
  options.script = Json{{"steps", Json::array()}, {"then", "exit"}};
  ShellApp shell(options);
  // The back-end exits on its own first, so exit finds no process left to ask.
  ASSERT_TRUE(test::eventually([&] { return shell.backend_ended(); }));
  ASSERT_TRUE(shell.driver.click_tray_menu("main", "exit"));
  ASSERT_TRUE(test::eventually([&] { return !shell.driver.running(); }));
  EXPECT_EQ(shell.driver.join(), 0);
}

TEST(Tray, ExitAndToggleGoToARunningBackend) {
  ShellApp shell;
  ASSERT_TRUE(backend_started(shell));
  ASSERT_TRUE(shell.driver.click_tray_menu("main", "toggle-drop"));
  ASSERT_TRUE(shell.driver.click_tray_menu("main", "exit"));
  // With a running back-end both clicks become tray requests in click order, and the app keeps
  // running, leaving the exit to the back-end.
  ASSERT_TRUE(test::eventually([&] { return tray_requests(shell).size() == 2; }));
  auto requests = tray_requests(shell);
  EXPECT_EQ(requests[0].value("command", ""), "toggle-drop");
  EXPECT_EQ(requests[1].value("command", ""), "exit");
  // The exit request has exactly three keys.
  EXPECT_EQ(requests[1].size(), 3u);  // command, id, method
  EXPECT_TRUE(shell.driver.running());
  EXPECT_TRUE(fs::exists(shell.placement_file()));
}

// A back-end that still runs but can no longer be told anything must not leave the user without
// a way to quit.
TEST(Tray, ExitWithALiveBackendButNoLinkStillEnds) {
  ShellApp shell;
  ASSERT_TRUE(backend_started(shell));
  ASSERT_FALSE(shell.backend_ended());
  // Resetting the writer cuts the link while the process keeps running.
  shell.host->backend_writer.lock()->reset();
  ASSERT_TRUE(shell.driver.click_tray_menu("main", "exit"));
  ASSERT_TRUE(test::eventually([&] { return !shell.driver.running(); }));
  EXPECT_EQ(shell.driver.join(), 0);
}

// A tray that goes away must not strand the window hidden to it: it comes back minimised, in the
// task bar and not in front. A shown window is left alone, and a tray that comes back changes
// nothing until the window is hidden again.
TEST(Tray, AWindowHiddenToATrayThatGoesAwayIsMinimised) {
  ShellApp shell;
  // Losing the tray while the window is shown leaves it as it was.
  ASSERT_TRUE(shell.driver.set_tray_shown("main", false));
  ASSERT_TRUE(shell.driver.sync());
  auto main = shell.main_state();
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  ASSERT_TRUE(shell.driver.set_tray_shown("main", true));

  ASSERT_TRUE(shell.driver.click_tray_menu("main", "hide"));
  ASSERT_FALSE(shell.main_state().visible);
  ASSERT_TRUE(shell.driver.set_tray_shown("main", false));
  // Losing the tray while the window is hidden brings it back asynchronously.
  ASSERT_TRUE(test::eventually([&] { return shell.main_state().visible; }));
  main = shell.main_state();
  EXPECT_TRUE(main.minimized);
  EXPECT_FALSE(main.focused);

  // The returning tray leaves the window minimised, and hide works through it again.
  ASSERT_TRUE(shell.driver.set_tray_shown("main", true));
  ASSERT_TRUE(shell.driver.sync());
  main = shell.main_state();
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.minimized);
  ASSERT_TRUE(shell.driver.click_tray_menu("main", "hide"));
  EXPECT_FALSE(shell.main_state().visible);
}

// Started in the background, the main window stays hidden only where a tray shows the icon; that
// is decided once the tray has had its chance to be shown, not before.
TEST(Tray, ABackgroundStartWithoutATrayStartsMinimised) {
  const struct {
    const char* name;
    std::optional<bool> shown_at_start;
  } cases[] = {{"tray", true}, {"no tray", false}, {"answer awaited", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellOptions options;
    options.background = true;
    options.headless.tray_shown = c.shown_at_start;
    ShellApp shell(options);
    ASSERT_TRUE(shell.driver.sync());
    auto main = shell.main_state();
    // The window is shown only when no tray could be shown, and in that case always minimised and
    // never focused.
    EXPECT_EQ(main.visible, c.shown_at_start == false);
    EXPECT_EQ(main.minimized, main.visible);
    EXPECT_FALSE(main.focused);
    // For the awaited case the answer comes later, and a "no" then brings the window back
    // minimised.
    if (c.shown_at_start.has_value()) continue;
    ASSERT_TRUE(shell.driver.set_tray_shown("main", false));
    ASSERT_TRUE(test::eventually([&] { return shell.main_state().visible; }));
    main = shell.main_state();
    EXPECT_TRUE(main.minimized);
    EXPECT_FALSE(main.focused);
  }
}

// Verify mode runs no user session: its background start leaves the main window hidden also
// without a tray.
TEST(Tray, AVerifyRunWithoutATrayKeepsTheMainWindowHidden) {
  for (const char* mode : {"--verify-package", "--verify-upgrade"}) {
    SCOPED_TRACE(mode);
    ShellOptions options;
    options.background = true;
    options.backend_args = {mode};
    options.headless.tray_shown = std::nullopt;
    ShellApp shell(options);
    // Even with no tray, a verify run neither shows nor minimises the window.
    ASSERT_TRUE(shell.driver.set_tray_shown("main", false));
    ASSERT_TRUE(shell.driver.sync());
    auto main = shell.main_state();
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.minimized);
  }
}

TEST(ShowMainWindow, ShowsUnminimisesAndFocuses) {
  ShellOptions options;
  options.background = true;
  ShellApp shell(options);
  ASSERT_TRUE(shell.driver.minimize("main"));
  // Called directly rather than through the tray, on a window that was minimised while hidden.
  show_main_window(*shell.app);
  ASSERT_TRUE(shell.driver.sync());
  auto main = shell.main_state();
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_TRUE(main.focused);
}

}  // namespace
}  // namespace morvex
