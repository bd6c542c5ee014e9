// The real shell under a window manager (each of five, started by scripts/test) on a private
// session bus, with or without a StatusNotifier tray: where the main window's placement goes when
// it was moved and hidden, what minimising and the close button do with and without a tray, and how
// a task window is fitted and closed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/gtk/sni_watcher.h"
#include "support/shell_run.h"
#include "support/x11_probe.h"

namespace morvex {
namespace {

using namespace std::chrono_literals;
using test::XRect;
using test::XWindow;

const std::string kPage = std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>work-bench</title></head><body>
<script>)HTML") + std::string(test::kPageHarness) +
                          R"HTML(
onCommand(async (command) => {
  try {
    if (command.startsWith("open-task")) {
      await report("opened", await window.morvexTaskWindowCommand("open", { id: 7, kind: "task" }));
    } else if (command.startsWith("hide")) {
      await report("hidden", await window.morvexDesktop("hide"));
    }
  } catch (failure) {
    await report("failure", text(failure));
  }
});
report("loaded", location.href);
</script></body></html>
)HTML";

// The task page keeps its window at the first close request and lets it go at the second.
const std::string kTaskPage = std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>task</title></head><body>
<script>)HTML") + std::string(test::kPageHarness) +
                              R"HTML(
let asked = 0;
window.morvexPrepareTaskWindowClose = async () => {
  asked += 1;
  await report("close-asked-" + asked, asked);
  return asked > 1;
};
report("task-loaded", location.href);
</script></body></html>
)HTML";

// What a user sees of a window on its way: the sizes of its client area other than `skipped` (the
// maximised one), in the order shown, each once, sampled from a thread and a display connection of
// their own while the test does what makes the window change, until stopped.
class ClientSizes {
 public:
  ClientSizes(XWindow window, XRect skipped)
      : thread_([this, window, skipped](std::stop_token stop) {
          test::XProbe probe;
          while (!stop.stop_requested()) {
            auto client = probe.client(window);
            if (!client) continue;
            const XRect size{0, 0, client->width, client->height};
            if (size == XRect{0, 0, skipped.width, skipped.height}) continue;
            std::lock_guard lock(mutex_);
            if (seen_.empty() || seen_.back() != size) seen_.push_back(size);
          }
        }) {}

  std::vector<XRect> stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<XRect> seen_;
  std::jthread thread_;
};

std::string sizes_text(const std::vector<XRect>& sizes) {
  std::string text;
  for (const auto& size : sizes) {
    text +=
        (text.empty() ? "" : ", ") + std::to_string(size.width) + "x" + std::to_string(size.height);
  }
  return text;
}

constexpr const char* kMainTitle = "Morvex Agent";
constexpr const char* kTaskTitle = "任务七 · Morvex Agent";

class WindowManagerEndToEnd : public test::ShellEndToEnd {
 protected:
  WindowManagerEndToEnd() : ShellEndToEnd("wm_backend.py") {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!x.ok() || !x.window_manager()) GTEST_SKIP() << "needs a window manager (scripts/test)";
    serve_workbench(kPage);
    server.route("/task", {200, "text/html; charset=utf-8", {}, kTaskPage});
  }

  // The shell's window titled `title`, once the window manager shows it in the normal state.
  std::optional<XWindow> shown_window(const char* title) {
    std::optional<XWindow> found;
    test::eventually([&] {
      found = x.client_titled(agent->pid(), title);
      return found && x.wm_state(*found) == 1;
    });
    EXPECT_TRUE(found) << "no window " << title;
    return found;
  }

  bool shown(XWindow window) {
    last_state_ = "managed " + std::to_string(x.managed(window)) + ", WM_STATE " +
                  std::to_string(x.wm_state(window).value_or(-1));
    return x.managed(window) && x.wm_state(window) == 1;
  }
  bool minimised(XWindow window) { return x.managed(window) && x.wm_state(window) == 3; }
  bool hidden(XWindow window) { return !x.managed(window); }

  // Holds for a moment more: nothing undoes it right after.
  bool stays(const std::function<bool()>& state) {
    if (!test::eventually(state)) {
      ADD_FAILURE() << "never: " << last_state_;
      return false;
    }
    std::this_thread::sleep_for(700ms);
    if (state()) return true;
    ADD_FAILURE() << "undone: " << last_state_;
    return false;
  }

  std::optional<Json> placement() {
    auto parsed = parse_json(test::read_text(data_dir / "desktop-window.json"));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  static Json record_of(const XRect& frame, bool maximized = false) {
    return Json{{"height", frame.height}, {"maximized", maximized}, {"placement_version", 2},
                {"width", frame.width},   {"x", frame.x},           {"y", frame.y}};
  }

  void page_command(const std::string& command) {
    server.route("/command", {200, "text/plain", {}, command});
  }

  bool agent_running() {
    auto state = agent->try_wait();
    return state && !state->has_value();
  }

  // The back-end ends the shell, which is started again: `main` is its main window once shown.
  void restart(std::optional<XWindow>& main) {
    ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "shutdown"}}));
    ASSERT_TRUE(test::eventually([&] { return !agent_running(); }));
    ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
    main = shown_window(kMainTitle);
    ASSERT_TRUE(main);
  }

  // The shell started on a record of `recorded`, maximised: `main` is its main window once the
  // window manager shows it maximised.
  void start_maximised(const XRect& recorded, std::optional<XWindow>& main) {
    test::write_text(data_dir / "desktop-window.json", Json{{"height", recorded.height},
                                                            {"maximized", true},
                                                            {"placement_version", 2},
                                                            {"width", recorded.width},
                                                            {"x", recorded.x},
                                                            {"y", recorded.y}}
                                                           .dump());
    ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
    main = shown_window(kMainTitle);
    ASSERT_TRUE(main);
    ASSERT_TRUE(test::eventually([&] { return x.maximized(*main); }));
  }

  test::SessionBus bus;
  test::XProbe x;
  std::string last_state_;
};

TEST_F(WindowManagerEndToEnd, MovedThenHiddenPlacementIsSavedAndRestoredAfterARestart) {
  test::SniWatcher tray(bus);
  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  auto main = shown_window(kMainTitle);
  ASSERT_TRUE(main);
  ASSERT_TRUE(tray.wait_item());
  // The user moves the window once it is in place (the ready's save has recorded where it shows),
  // at a user's pace, not inside the window manager's own burst of placing it.
  ASSERT_TRUE(test::eventually([&] {
    auto frame = x.frame(*main);
    auto record = placement();
    return frame && record && record->value("x", -1) == frame->x &&
           record->value("y", -1) == frame->y;
  })) << placement().value_or(Json());
  std::this_thread::sleep_for(300ms);

  // Moved, then hidden before the quiet period ends: the save that follows finds it hidden.
  x.move(*main, 301, 202);
  std::optional<XRect> moved;
  ASSERT_TRUE(test::eventually([&] {
    moved = x.frame(*main);
    return moved && moved->x == 301 && moved->y == 202;
  }));
  ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "hide"}}));
  ASSERT_TRUE(test::eventually([&] { return hidden(*main); }));
  const Json want = {{"height", moved->height}, {"maximized", false}, {"placement_version", 2},
                     {"width", moved->width},   {"x", 301},           {"y", 202}};
  EXPECT_TRUE(test::eventually([&] { return placement() == want; }))
      << placement().value_or(Json());

  std::optional<XWindow> again;
  ASSERT_NO_FATAL_FAILURE(restart(again));
  std::optional<XRect> restored;
  EXPECT_TRUE(test::eventually([&] {
    restored = x.frame(*again);
    return restored == moved;
  })) << (restored ? *restored : XRect{})
      << " restored, " << *moved << " left";
  std::this_thread::sleep_for(700ms);  // the quiet period of any move the restore made
  EXPECT_EQ(placement(), want);
}

// The placement file holds the real frame at every step of maximising and un-maximising in one
// run and of five restarts through them, and the window ends on exactly the frame it started from.
TEST_F(WindowManagerEndToEnd, RestartsThroughMaximisingKeepTheRealFrame) {
  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  auto main = shown_window(kMainTitle);
  ASSERT_TRUE(main);
  // The user gives the client area 900 x 600, the frame's corner at (200, 150); at scale 2 (no
  // less than the window's least size then) 1400 x 1000 at (401, 301).
  const XRect user =
      test::XProbe::scale() == 1 ? XRect{200, 150, 900, 600} : XRect{401, 301, 1400, 1000};
  x.move_resize(*main, user.x, user.y, user.width, user.height);
  std::optional<XRect> seen;
  ASSERT_TRUE(test::eventually([&] {
    auto client = x.client(*main);
    seen = x.frame(*main);
    return client && client->width == user.width && client->height == user.height && seen &&
           seen->x == user.x && seen->y == user.y;
  })) << x.client(*main).value_or(XRect{});
  const XRect frame = *seen;
  EXPECT_GT(frame.height, user.height);
  auto record = [&](bool maximized) { return record_of(frame, maximized); };
  EXPECT_TRUE(test::eventually([&] { return placement() == record(false); }))
      << placement().value_or(Json());

  // Maximised and back in one run.
  x.maximize(*main, true);
  ASSERT_TRUE(test::eventually([&] { return x.maximized(*main); }));
  EXPECT_TRUE(test::eventually([&] { return placement() == record(true); }))
      << placement().value_or(Json());
  x.maximize(*main, false);
  EXPECT_TRUE(test::eventually([&] { return x.frame(*main) == frame; }))
      << x.frame(*main).value_or(XRect{}) << " un-maximised, " << frame << " before";
  EXPECT_TRUE(test::eventually([&] { return placement() == record(false); }))
      << placement().value_or(Json());

  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    x.maximize(*main, true);
    ASSERT_TRUE(test::eventually([&] { return x.maximized(*main); }));
    EXPECT_TRUE(test::eventually([&] { return placement() == record(true); }))
        << placement().value_or(Json());

    ASSERT_NO_FATAL_FAILURE(restart(main));
    ASSERT_TRUE(test::eventually([&] { return x.maximized(*main); }));
    std::this_thread::sleep_for(700ms);  // the quiet period of the restore's moves
    EXPECT_EQ(placement(), record(true));

    x.maximize(*main, false);
    EXPECT_TRUE(test::eventually([&] { return x.frame(*main) == frame; }))
        << x.frame(*main).value_or(XRect{}) << " un-maximised, " << frame << " before";
    EXPECT_TRUE(test::eventually([&] { return placement() == record(false); }))
        << placement().value_or(Json());
  }
}

// A window started maximised from its record and un-maximised by the user, who resizes and moves it
// right after: the window stays where the user left it, and that is what is saved. The rectangle
// the shell asked for on start is its own guess, never asked for again over the user's change.
TEST_F(WindowManagerEndToEnd, TheUsersResizeRightAfterUnmaximisingARestoredWindowIsKept) {
  const bool hidpi = test::XProbe::scale() > 1;
  const XRect recorded = hidpi ? XRect{301, 201, 1500, 1100} : XRect{150, 100, 1000, 700};
  std::optional<XWindow> main;
  ASSERT_NO_FATAL_FAILURE(start_maximised(recorded, main));

  x.maximize(*main, false);
  std::this_thread::sleep_for(300ms);
  const XRect user = hidpi ? XRect{401, 301, 1400, 1000} : XRect{200, 150, 900, 600};
  x.move_resize(*main, user.x, user.y, user.width, user.height);
  auto at_users = [&](std::optional<XRect>& frame) {
    auto client = x.client(*main);
    frame = x.frame(*main);
    return !x.maximized(*main) && client && client->width == user.width &&
           client->height == user.height && frame && frame->x == user.x && frame->y == user.y;
  };
  std::optional<XRect> frame;
  ASSERT_TRUE(test::eventually([&] { return at_users(frame); }))
      << x.client(*main).value_or(XRect{}) << " client, " << user << " by the user";
  const XRect left = *frame;
  const Json want{{"height", left.height}, {"maximized", false}, {"placement_version", 2},
                  {"width", left.width},   {"x", left.x},        {"y", left.y}};
  EXPECT_TRUE(test::eventually([&] { return placement() == want; }))
      << placement().value_or(Json());
  // Past the time a request of the shell's counts as on its way: nothing takes the window back.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(at_users(frame)) << frame.value_or(XRect{}) << " shown, " << left << " left";
  EXPECT_EQ(placement(), want);
}

// A window started maximised from its record and dragged out of it by its title bar: where the
// window manager lets a drag un-maximise, the window keeps the recorded size where the user dropped
// it, and that is what is saved.
TEST_F(WindowManagerEndToEnd, ADragOutOfARestoredMaximiseKeepsTheRecordedSizeWhereDropped) {
  if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  const bool hidpi = test::XProbe::scale() > 1;
  const XRect recorded = hidpi ? XRect{301, 201, 1500, 1100} : XRect{150, 100, 902, 625};
  std::optional<XWindow> main;
  ASSERT_NO_FATAL_FAILURE(start_maximised(recorded, main));
  std::optional<XRect> frame;
  std::optional<XRect> client;
  ASSERT_TRUE(test::eventually([&] {
    frame = x.frame(*main);
    client = x.client(*main);
    return frame && client && client->y > frame->y;
  }));
  std::this_thread::sleep_for(700ms);  // the quiet period of the restore's moves
  const bool told_early = x.supports("_NET_REQUEST_FRAME_EXTENTS");
  ClientSizes sizes(*main, *client);

  // Pressed on the middle of the title bar, dragged down and right in steps, let go.
  const int from_x = client->x + client->width / 2;
  const int from_y = (frame->y + client->y) / 2;
  auto at = [](int px, int py) {
    return " mousemove " + std::to_string(px) + " " + std::to_string(py) + " sleep 0.1";
  };
  std::string drag = "xdotool" + at(from_x, from_y) + " sleep 0.2 mousedown 1 sleep 0.2";
  for (int step = 1; step <= 8; ++step) drag += at(from_x + 12 * step, from_y + 25 * step);
  drag += " sleep 0.3 mouseup 1";
  ASSERT_EQ(std::system(drag.c_str()), 0) << drag;
  if (!test::eventually([&] { return !x.maximized(*main); }))
    GTEST_SKIP() << "this window manager keeps a dragged maximised window maximised";

  // At scale 2 the client area takes even sizes only: an odd one opens a pixel smaller.
  const int slack = hidpi ? 1 : 0;
  auto settled = [&] {
    frame = x.frame(*main);
    return !x.maximized(*main) && frame && recorded.width - frame->width <= slack &&
           frame->width <= recorded.width && recorded.height - frame->height <= slack &&
           frame->height <= recorded.height;
  };
  ASSERT_TRUE(test::eventually(settled))
      << frame.value_or(XRect{}) << " shown, " << recorded << " recorded";
  const XRect dropped = *frame;
  // Where the window manager told the frame before the window was mapped, the window had the
  // recorded size all the way.
  const auto seen = sizes.stop();
  client = x.client(*main);
  ASSERT_TRUE(client);
  if (told_early) {
    EXPECT_EQ(seen, (std::vector<XRect>{{0, 0, client->width, client->height}}))
        << sizes_text(seen) << " shown on the way";
  }
  const Json want{{"height", dropped.height}, {"maximized", false}, {"placement_version", 2},
                  {"width", dropped.width},   {"x", dropped.x},     {"y", dropped.y}};
  EXPECT_TRUE(test::eventually([&] { return placement() == want; }))
      << placement().value_or(Json()) << " saved, " << dropped << " shown";
  // Nothing takes the window anywhere else later.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(settled() && frame == dropped)
      << frame.value_or(XRect{}) << " shown, " << dropped << " dropped";
  EXPECT_EQ(placement(), want);
}

// A window started maximised from its record and made normal by the window manager (a double click
// on its title bar) goes back to exactly the record, also one at the work area's left or top edge,
// and keeps it through restarts maximised. Where the window manager tells the frame before the
// window is mapped, the window shows the recorded size from its first normal frame on.
TEST_F(WindowManagerEndToEnd, AnUnmaximisedRestoredWindowIsTheRecordFromItsFirstNormalFrame) {
  const bool told_early = x.supports("_NET_REQUEST_FRAME_EXTENTS");
  auto area = x.work_area();
  ASSERT_TRUE(area);
  // At scale 2 the window's least size is twice as large: the records are larger.
  const std::vector<XRect> records =
      test::XProbe::scale() == 1 ? std::vector<XRect>{{area->x + 211, area->y + 163, 902, 625},
                                                      {area->x, area->y + 151, 700, 600},
                                                      {area->x + 78, area->y, 805, 888}}
                                 : std::vector<XRect>{{area->x + 301, area->y + 201, 1500, 1100},
                                                      {area->x, area->y + 151, 1400, 1100},
                                                      {area->x + 79, area->y, 1400, 1300}};
  for (const XRect& recorded : records) {
    std::ostringstream name;
    name << "record " << recorded;
    SCOPED_TRACE(name.str());
    std::optional<XWindow> main;
    ASSERT_NO_FATAL_FAILURE(start_maximised(recorded, main));
    // Started maximised on the record, and again after a restart maximised.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      std::this_thread::sleep_for(700ms);  // the quiet period of the restore's moves
      auto maximised = x.client(*main);
      ASSERT_TRUE(maximised);
      ClientSizes sizes(*main, *maximised);
      x.maximize(*main, false);
      std::optional<XRect> want;
      EXPECT_TRUE(test::eventually([&] {
        want = x.reachable(*main, recorded);
        return !x.maximized(*main) && want && x.frame(*main) == want;
      })) << x.frame(*main).value_or(XRect{})
          << " shown";
      std::this_thread::sleep_for(500ms);  // nothing changes it after
      const auto seen = sizes.stop();
      ASSERT_TRUE(want);
      EXPECT_EQ(x.frame(*main), want);
      auto client = x.client(*main);
      ASSERT_TRUE(client);
      if (told_early) {
        EXPECT_EQ(seen, (std::vector<XRect>{{0, 0, client->width, client->height}}))
            << sizes_text(seen) << " shown on the way";
      }
      EXPECT_TRUE(test::eventually([&] { return placement() == record_of(*want); }))
          << placement().value_or(Json());
      if (start == 2) break;
      x.maximize(*main, true);
      ASSERT_TRUE(test::eventually([&] { return x.maximized(*main); }));
      EXPECT_TRUE(test::eventually([&] { return placement() == record_of(*want, true); }))
          << placement().value_or(Json());
      ASSERT_NO_FATAL_FAILURE(restart(main));
      ASSERT_TRUE(test::eventually([&] { return x.maximized(*main); }));
    }
    ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "shutdown"}}));
    ASSERT_TRUE(test::eventually([&] { return !agent_running(); }));
  }
}

// A window manager may give the client area a size that the toolkit cannot count at scale 2 (an
// odd number of the X server's pixels): what is saved is the rectangle the window has, and the
// next start puts the window there again.
TEST_F(WindowManagerEndToEnd, WhatTheWindowManagerGivesTheWindowIsWhatIsSaved) {
  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  auto main = shown_window(kMainTitle);
  ASSERT_TRUE(main);
  // The frame's corner and the client area the user gives the window.
  const std::vector<XRect> users =
      test::XProbe::scale() == 1
          ? std::vector<XRect>{{455, 327, 901, 601}}
          : std::vector<XRect>{{455, 327, 1601, 1001}, {301, 101, 1937, 1379}};
  for (const XRect& user : users) {
    std::ostringstream name;
    name << "the user's " << user;
    SCOPED_TRACE(name.str());
    std::this_thread::sleep_for(700ms);  // the quiet period of what came before
    x.move_resize(*main, user.x, user.y, user.width, user.height);
    // Some window managers keep client sizes the toolkit counts; others give the one asked.
    std::optional<XRect> frame;
    ASSERT_TRUE(test::eventually([&] {
      auto client = x.client(*main);
      frame = x.frame(*main);
      auto short_of = [](int wanted, int given) {
        return wanted >= given && wanted - given < test::XProbe::scale();
      };
      return client && frame && frame->x == user.x && frame->y == user.y &&
             short_of(user.width, client->width) && short_of(user.height, client->height);
    })) << x.client(*main).value_or(XRect{})
        << " client";
    EXPECT_TRUE(test::eventually([&] { return placement() == record_of(*frame); }))
        << placement().value_or(Json()) << " saved, " << *frame << " shown";
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(x.frame(*main), frame);
    EXPECT_EQ(placement(), record_of(*frame));

    ASSERT_NO_FATAL_FAILURE(restart(main));
    EXPECT_TRUE(test::eventually([&] { return x.frame(*main) == x.reachable(*main, *frame); }))
        << x.frame(*main).value_or(XRect{}) << " restored, " << *frame << " saved";
  }
}

// A recorded rectangle is restored exactly, also one flush with the work area's bottom-right
// corner, and the save that follows each restore finds the file as it is: it is never rewritten.
// A panel of an odd height makes the work area's bottom edge one that no logical pixel ends on at
// scale 2.
TEST_F(WindowManagerEndToEnd, ARestoredRectangleIsExactlyTheRecordAndTheSaveAfterItKeepsIt) {
  auto screen = x.work_area();
  ASSERT_TRUE(screen);
  x.add_panel(37);
  std::optional<XRect> area;
  ASSERT_TRUE(test::eventually([&] {
    area = x.work_area();
    return area && area->y + area->height == screen->y + screen->height - 37;
  })) << area.value_or(XRect{});
  auto record_text = [](const XRect& r) {
    return R"({"height":)" + std::to_string(r.height) +
           R"(,"maximized":false,"placement_version":2,"width":)" + std::to_string(r.width) +
           R"(,"x":)" + std::to_string(r.x) + R"(,"y":)" + std::to_string(r.y) + "}";
  };
  auto identity = [&]() -> std::optional<std::pair<ino_t, std::string>> {
    struct stat st {};
    if (::stat((data_dir / "desktop-window.json").c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_ino, test::read_text(data_dir / "desktop-window.json"));
  };
  // At scale 2 the window's least size is twice as large: the records are larger.
  const bool hidpi = test::XProbe::scale() > 1;
  const XRect size = hidpi ? XRect{0, 0, 1500, 1100} : XRect{0, 0, 1000, 700};
  const XRect corner{area->x + area->width - size.width, area->y + area->height - size.height,
                     size.width, size.height};
  test::write_text(data_dir / "desktop-window.json", record_text(corner));
  const auto written = identity();
  ASSERT_TRUE(written);

  // Restored as recorded, as far as the window can take it at the scale; then the file holds it.
  auto restored_as = [&](XWindow window, const XRect& record,
                         const std::optional<std::pair<ino_t, std::string>>& file) {
    auto shown = x.reachable(window, record);
    EXPECT_TRUE(test::eventually([&] {
      shown = x.reachable(window, record);
      return shown && x.frame(window) == shown;
    })) << x.frame(window).value_or(XRect{})
        << " restored, " << record << " recorded";
    std::this_thread::sleep_for(700ms);  // the quiet period of the restore's moves
    if (shown == record) {
      EXPECT_EQ(identity(), file);
    } else if (shown) {
      EXPECT_TRUE(test::eventually([&] {
        return test::read_text(data_dir / "desktop-window.json") == record_text(*shown);
      })) << test::read_text(data_dir / "desktop-window.json");
    }
  };

  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  auto main = shown_window(kMainTitle);
  ASSERT_TRUE(main);
  restored_as(*main, corner, written);

  // Another rectangle is recorded meanwhile and the back-end is ready again: the window goes
  // there, and the save right after the restore records just that.
  const XRect moved = hidpi ? XRect{area->x + 141, area->y + 91, 1400, 1100}
                            : XRect{area->x + 140, area->y + 90, 1100, 760};
  test::write_text(data_dir / "desktop-window.json", record_text(moved));
  const auto rewritten = identity();
  ASSERT_TRUE(rewritten);
  ASSERT_NO_FATAL_FAILURE(backend_emits(workbench_ready()));
  restored_as(*main, moved, rewritten);
}

// What the user did last is what is saved and where the window comes back: a move right before a
// minimise (which hides the window to the tray).
TEST_F(WindowManagerEndToEnd, TheUsersMoveRightBeforeAMinimiseIsKept) {
  test::SniWatcher tray(bus);
  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  auto main = shown_window(kMainTitle);
  ASSERT_TRUE(main);
  auto item = tray.wait_item();
  ASSERT_TRUE(item);
  auto first = x.frame(*main);
  ASSERT_TRUE(first);
  auto bring_back = [&] {
    ASSERT_TRUE(tray.call(*item, "Activate", g_variant_new("(ii)", 0, 0)));
    ASSERT_TRUE(test::eventually([&] { return shown(*main); }));
  };

  // Moved, then minimised at once.
  const XRect moved{301, 202, first->width, first->height};
  x.move(*main, moved.x, moved.y);
  x.minimize(*main);
  ASSERT_TRUE(test::eventually([&] { return hidden(*main); }));
  EXPECT_TRUE(test::eventually([&] { return placement() == record_of(moved); }))
      << placement().value_or(Json());
  ASSERT_NO_FATAL_FAILURE(bring_back());
  EXPECT_TRUE(test::eventually([&] { return x.frame(*main) == moved; }))
      << x.frame(*main).value_or(XRect{}) << " shown, " << moved << " left";
}

// A maximised window hidden to the tray, by the back-end's "hide" and by the close button, still
// counts as maximised: the shell started again shows it maximised.
TEST_F(WindowManagerEndToEnd, AMaximisedWindowHiddenToTheTrayStartsMaximisedAgain) {
  test::SniWatcher tray(bus);
  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  auto main = shown_window(kMainTitle);
  ASSERT_TRUE(main);
  ASSERT_TRUE(tray.wait_item());
  ASSERT_TRUE(test::eventually([&] { return tray.host_told(); }));
  x.maximize(*main, true);
  ASSERT_TRUE(test::eventually([&] { return x.maximized(*main); }));

  const std::function<void(XWindow)> hides[] = {
      [&](XWindow) {
        ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "hide"}}));
      },
      [&](XWindow window) { x.close(window); },
  };
  std::size_t items = 1;
  for (const auto& hide : hides) {
    std::this_thread::sleep_for(700ms);  // the quiet period of the maximising
    hide(*main);
    ASSERT_TRUE(test::eventually([&] { return hidden(*main); }));
    std::this_thread::sleep_for(700ms);  // the quiet period of what hiding moved
    EXPECT_EQ(placement().value_or(Json()).value("maximized", false), true)
        << placement().value_or(Json());

    ASSERT_NO_FATAL_FAILURE(restart(main));
    EXPECT_TRUE(test::eventually([&] { return x.maximized(*main); }));
    ASSERT_TRUE(tray.wait_items(++items));
  }
}

TEST_F(WindowManagerEndToEnd, MinimiseAndTheCloseButtonHideToTheTrayAndTheTrayBringsItBack) {
  test::SniWatcher tray(bus);
  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  auto main = shown_window(kMainTitle);
  ASSERT_TRUE(main);
  auto item = tray.wait_item();
  ASSERT_TRUE(item);
  std::this_thread::sleep_for(700ms);
  const auto before = placement();

  // Minimised: hidden to the tray, nothing saved; the back-end's "show" brings it back for good.
  x.minimize(*main);
  EXPECT_TRUE(test::eventually([&] { return hidden(*main); }));
  EXPECT_EQ(placement(), before);
  ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "show"}}));
  EXPECT_TRUE(stays([&] { return shown(*main); }));

  // The close button: hidden; the tray's left click shows it again.
  x.close(*main);
  EXPECT_TRUE(test::eventually([&] { return hidden(*main); }));
  EXPECT_TRUE(agent_running());
  ASSERT_TRUE(tray.call(*item, "Activate", g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(stays([&] { return shown(*main); }));

  // Minimised again; the tray menu's "show" restores it.
  x.minimize(*main);
  EXPECT_TRUE(test::eventually([&] { return hidden(*main); }));
  auto menu = tray.menu(*item);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].second, "打开Morvex Agent");
  ASSERT_TRUE(tray.click_menu(*item, menu[0].first));
  EXPECT_TRUE(stays([&] { return shown(*main); }));
}

// Whatever hides the main window to the tray, a bring-forward right after it, while the window
// manager may still be letting go of the window, shows the window for good, and the user's next
// move is saved.
TEST_F(WindowManagerEndToEnd, AShowRightAfterAHideShowsTheWindowForGoodAndItsNextMoveIsSaved) {
  test::SniWatcher tray(bus);
  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  auto main = shown_window(kMainTitle);
  ASSERT_TRUE(main);
  auto item = tray.wait_item();
  ASSERT_TRUE(item);
  ASSERT_TRUE(test::eventually([&] { return tray.host_told(); }));

  const std::function<void()> backend_hide = [&] { backend_emits({{"event", "hide"}}); };
  const std::function<void()> close_button = [&] { x.close(*main); };
  const std::function<void()> minimise = [&] { x.minimize(*main); };
  const std::function<void()> backend_show = [&] { backend_emits({{"event", "show"}}); };
  const std::function<void()> tray_click = [&] {
    EXPECT_TRUE(tray.call(*item, "Activate", g_variant_new("(ii)", 0, 0)));
  };
  // The gap between the hide and the show is drawn at random, from none to the window manager's
  // time for letting go: seeded, the seed printed, and MORVEX_WALK_SEED replays one.
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv("MORVEX_WALK_SEED")) {
    seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  }
  SCOPED_TRACE("MORVEX_WALK_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto gap = [&] { return std::uniform_int_distribution<int>(0, 300)(rng); };
  const struct {
    const char* name;
    const std::function<void()>& hide;
    int gap_ms;
    const std::function<void()>& show;
  } cases[] = {
      {"back-end hide, back-end show", backend_hide, gap(), backend_show},
      {"close button, tray click", close_button, gap(), tray_click},
      {"minimise, back-end show", minimise, gap(), backend_show},
      {"minimise, tray click", minimise, gap(), tray_click},
  };
  int moves = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.gap_ms) + " ms apart");
    c.hide();
    std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
    c.show();
    ASSERT_TRUE(stays([&] { return shown(*main); }));

    ++moves;
    const int to_x = 100 + 70 * moves;
    const int to_y = 80 + 45 * moves;
    x.move(*main, to_x, to_y);
    std::optional<XRect> moved;
    ASSERT_TRUE(test::eventually([&] {
      moved = x.frame(*main);
      return moved && moved->x == to_x && moved->y == to_y;
    })) << "the window manager shows "
        << x.frame(*main).value_or(XRect{});
    const Json want = {{"height", moved->height}, {"maximized", false}, {"placement_version", 2},
                       {"width", moved->width},   {"x", to_x},          {"y", to_y}};
    EXPECT_TRUE(test::eventually([&] { return placement() == want; }))
        << placement().value_or(Json()) << " saved, " << *moved << " shown";
  }
}

// No tray host and no X tray: the main window is minimised instead of hidden, whatever hides it,
// so it stays in the task bar.
TEST_F(WindowManagerEndToEnd, WithoutATrayHidingMinimisesTheMainWindow) {
  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  auto main = shown_window(kMainTitle);
  ASSERT_TRUE(main);

  x.close(*main);
  EXPECT_TRUE(stays([&] { return minimised(*main); }));
  EXPECT_TRUE(agent_running());
  EXPECT_TRUE(placement());

  ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "show"}}));
  EXPECT_TRUE(stays([&] { return shown(*main); }));
  page_command("hide-1");
  EXPECT_EQ(report_of("hidden"), Json(nullptr));
  EXPECT_TRUE(stays([&] { return minimised(*main); }));

  ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "show"}}));
  EXPECT_TRUE(stays([&] { return shown(*main); }));
  ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "hide"}}));
  EXPECT_TRUE(stays([&] { return minimised(*main); }));

  ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "show"}}));
  EXPECT_TRUE(stays([&] { return shown(*main); }));
  x.minimize(*main);
  EXPECT_TRUE(stays([&] { return minimised(*main); }));
}

TEST_F(WindowManagerEndToEnd, ATaskWindowIsFittedByItsFrameAndItsCloseButtonAsksItsPage) {
  ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
  ASSERT_TRUE(shown_window(kMainTitle));
  page_command("open-task-1");
  ASSERT_TRUE(report_of("opened"));
  auto task = shown_window(kTaskTitle);
  ASSERT_TRUE(task);
  ASSERT_TRUE(report_of("task-loaded"));

  auto area = x.work_area();
  auto frame = x.frame(*task);
  auto client = x.client(*task);
  ASSERT_TRUE(area && frame && client);
  const int frame_w = frame->width - client->width;
  const int frame_h = frame->height - client->height;
  EXPECT_GT(frame_h, 0);
  // The task window's size is in logical pixels.
  const int w = std::min(area->width - (frame_w + 12), 1120 * test::XProbe::scale());
  const int h = std::min(area->height - (frame_h + 12), 800 * test::XProbe::scale());
  const XRect want{area->x + (area->width - (w + frame_w)) / 2,
                   area->y + (area->height - (h + frame_h)) / 2, w + frame_w, h + frame_h};
  EXPECT_TRUE(test::eventually([&] { return x.frame(*task) == x.reachable(*task, want); }))
      << *x.frame(*task) << " fitted, " << want << " wanted";

  x.close(*task);
  ASSERT_TRUE(report_of("close-asked-1"));
  EXPECT_TRUE(stays([&] { return shown(*task); }));
  x.close(*task);
  ASSERT_TRUE(report_of("close-asked-2"));
  EXPECT_TRUE(test::eventually([&] { return hidden(*task); }));
}

}  // namespace
}  // namespace morvex
