// The real shell under a window manager (each of five, started by scripts/test) when the tray goes
// away while the main window is hidden to it, a StatusNotifier tray or an X tray, and when it
// starts in the background on a desktop without a tray: the main window is never left out of
// reach, but minimised, in the task bar. And which tray gets the icon where a panel runs both.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/gtk/sni_watcher.h"
#include "support/shell_run.h"
#include "support/x11_probe.h"
#include "support/x11_tray.h"

namespace morvex {
namespace {

using namespace std::chrono_literals;
using test::XWindow;

constexpr const char* kMainTitle = "Morvex Agent";

class TrayLossEndToEnd : public test::ShellEndToEnd {
 protected:
  TrayLossEndToEnd() : ShellEndToEnd("wm_backend.py") {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!x.ok() || !x.window_manager()) GTEST_SKIP() << "needs a window manager (scripts/test)";
    serve_workbench(test::loaded_page());
  }

  Json ready(bool background = false) const {
    Json event = workbench_ready();
    if (background) event["background"] = true;
    return event;
  }

  // The main window, once the window manager lists it.
  std::optional<XWindow> main_window() {
    std::optional<XWindow> found;
    test::eventually([&] {
      found = x.client_titled(agent->pid(), kMainTitle);
      return found.has_value();
    });
    EXPECT_TRUE(found) << "no main window";
    return found;
  }

  bool shown(XWindow window) { return x.managed(window) && x.wm_state(window) == 1; }
  bool minimised(XWindow window) { return x.managed(window) && x.wm_state(window) == 3; }
  bool hidden(XWindow window) { return !x.managed(window); }

  // The back-end hides the main window to the tray. The shell learns that the tray shows its icon
  // a moment after the tray has it: a hide that came first minimised the window, and is made
  // again once the window is back.
  void hide_to_tray(XWindow main) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "hide"}}));
      ASSERT_TRUE(test::eventually([&] { return hidden(main) || minimised(main); }));
      if (hidden(main)) return;
      ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "show"}}));
      ASSERT_TRUE(test::eventually([&] { return shown(main); }));
    }
    FAIL() << "the main window was never hidden to the tray";
  }

  test::SessionBus bus;
  test::XProbe x;
};

TEST_F(TrayLossEndToEnd, AStatusNotifierTrayThatGoesAwayLeavesTheHiddenWindowMinimised) {
  std::optional<test::SniWatcher> tray(std::in_place, bus);
  ASSERT_NO_FATAL_FAILURE(start(ready()));
  auto main = main_window();
  ASSERT_TRUE(main);
  ASSERT_TRUE(tray->wait_item());
  ASSERT_TRUE(test::eventually([&] { return tray->host_told(); }));
  ASSERT_NO_FATAL_FAILURE(hide_to_tray(*main));

  tray.reset();  // the panel's watcher leaves the bus
  EXPECT_TRUE(test::eventually([&] { return minimised(*main); }))
      << "managed " << x.managed(*main) << ", WM_STATE " << x.wm_state(*main).value_or(-1);
}

// A panel that runs a StatusNotifier host and an X tray side by side (as XFCE's does): the item
// is shown, and the X tray never gets an icon of the shell's. One docked there and taken back at
// once is a window that shows and vanishes at every start, under the pointer resting on the tray.
TEST_F(TrayLossEndToEnd, WhereAStatusNotifierHostShowsTheItemTheXTrayNeverGetsAnIcon) {
  test::XTray x_tray;
  ASSERT_TRUE(x_tray.ok()) << "another X tray runs";
  test::SniWatcher tray(bus);
  ASSERT_NO_FATAL_FAILURE(start(ready()));
  auto main = main_window();
  ASSERT_TRUE(main);
  ASSERT_TRUE(tray.wait_item());
  ASSERT_TRUE(test::eventually([&] { return tray.host_told(); }));
  // Hidden to the tray only once the shell knows a tray shows the item: it has heard the host.
  ASSERT_NO_FATAL_FAILURE(hide_to_tray(*main));
  ASSERT_TRUE(x_tray.sync());
  EXPECT_EQ(x_tray.docked(), 0);
}

TEST_F(TrayLossEndToEnd, AnXTrayThatGoesAwayLeavesTheHiddenWindowMinimised) {
  std::optional<test::XTray> tray(std::in_place);
  ASSERT_TRUE(tray->ok()) << "another X tray runs";
  ASSERT_NO_FATAL_FAILURE(start(ready()));
  auto main = main_window();
  ASSERT_TRUE(main);
  ASSERT_TRUE(test::eventually([&] { return tray->docked() > 0; }));
  ASSERT_NO_FATAL_FAILURE(hide_to_tray(*main));

  tray.reset();  // the X tray's selection owner goes
  EXPECT_TRUE(test::eventually([&] { return minimised(*main); }))
      << "managed " << x.managed(*main) << ", WM_STATE " << x.wm_state(*main).value_or(-1);
}

// In the background the main window stays hidden to the tray, where there is one; on a desktop
// without one it starts minimised instead. Minimised in place of hidden, it counts as hidden: a
// later "ready" that does not say background brings it up, as it would a hidden window. Started
// three times: how a window manager orders the mapping of a window that starts minimised varies
// from one start to the next (mutter maps it once more after it has made it iconic, now and then).
TEST_F(TrayLossEndToEnd, ABackgroundStartWithoutATrayStartsMinimised) {
  agent_args = {"--background"};
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    ASSERT_NO_FATAL_FAILURE(start(ready(true)));
    auto main = main_window();
    ASSERT_TRUE(main);
    EXPECT_TRUE(test::eventually([&] { return minimised(*main); }))
        << "WM_STATE " << x.wm_state(*main).value_or(-1);

    ASSERT_NO_FATAL_FAILURE(backend_emits(ready()));
    EXPECT_TRUE(test::eventually([&] { return shown(*main); }))
        << "WM_STATE " << x.wm_state(*main).value_or(-1);
    ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "shutdown"}}));
    ASSERT_TRUE(test::eventually([&] {
      auto state = agent->try_wait();
      return state && state->has_value();
    }));
    if (HasFailure()) break;
  }
}

TEST_F(TrayLossEndToEnd, ABackgroundStartWithATrayStaysHiddenUntilTheTrayGoes) {
  std::optional<test::SniWatcher> tray(std::in_place, bus);
  agent_args = {"--background"};
  ASSERT_NO_FATAL_FAILURE(start(ready(true)));
  ASSERT_TRUE(tray->wait_item());
  ASSERT_TRUE(test::eventually([&] { return tray->host_told(); }));
  std::this_thread::sleep_for(700ms);  // what the shell makes of the answer has long been done
  EXPECT_FALSE(x.client_titled(agent->pid(), kMainTitle).has_value());

  tray.reset();
  auto main = main_window();
  ASSERT_TRUE(main);
  EXPECT_TRUE(test::eventually([&] { return minimised(*main); }))
      << "WM_STATE " << x.wm_state(*main).value_or(-1);
}

}  // namespace
}  // namespace morvex
