#include "shell/window_events.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "shell/setup.h"
#include "shell/shell_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using platform::PhysicalPosition;
using platform::WindowEvent;
using platform::WindowEventKind;
using test::ShellApp;

// Counts how often "desktop-window.json" is replaced in a folder (every placement write ends in
// one rename onto it). A watch that cannot be set up fails the test with its reason: it would
// count nothing.
class PlacementWrites {
 public:
  explicit PlacementWrites(const fs::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) {
      ADD_FAILURE() << "inotify_init1: " << std::strerror(errno);
    } else if (::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) {
      ADD_FAILURE() << "inotify_add_watch " << folder << ": " << std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PlacementWrites() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlacementWrites(const PlacementWrites&) = delete;
  PlacementWrites& operator=(const PlacementWrites&) = delete;

  int count() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      auto length = ::read(fd_, buffer, sizeof buffer);
      if (length <= 0) break;
      for (char* at = buffer; at < buffer + length;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len > 0 && std::string_view(event->name) == "desktop-window.json") ++count_;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// A burst of moves, all delivered in one turn of the UI thread, the window ending at `x`.
void move_burst(ShellApp& shell, int x) {
  auto main = shell.main_window();
  ASSERT_TRUE(shell.driver.run_on_ui([&] {
    for (int i = 0; i < 20; ++i) {
      (void)main.set_position({x - 19 + i, 60});
      WindowEvent event;
      event.kind = i % 2 == 0 ? WindowEventKind::moved : WindowEventKind::resized;
      shell.driver.host()->window("main")->callbacks.on_event(event);
    }
  }));
}

// Waits until the stored placement holds `x`, then lets any superseded save run out.
bool stored_at(ShellApp& shell, int x) {
  bool seen = test::eventually([&] {
    auto stored = parse_json(shell.placement_text());
    return stored && stored->is_object() && stored->value("x", -1) == x;
  });
  std::this_thread::sleep_for(PLACEMENT_SAVE_DELAY * 2);
  (void)shell.driver.sync();
  return seen;
}

TEST(MainWindowEvents, ABurstOfMovesAndResizesSavesOnce) {
  ShellApp shell;
  PlacementWrites writes(shell.data_dir);
  move_burst(shell, 500);
  ASSERT_TRUE(stored_at(shell, 500));
  EXPECT_EQ(writes.count(), 1);

  move_burst(shell, 700);
  ASSERT_TRUE(stored_at(shell, 700));
  EXPECT_EQ(writes.count(), 2);
}

TEST(MainWindowEvents, TheCloseButtonSavesAndHides) {
  ShellApp shell;
  auto closed = shell.driver.request_close("main");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  auto main = shell.main_state();
  EXPECT_FALSE(main.destroyed);
  EXPECT_FALSE(main.visible);
  // Saved at once, while the window was still shown.
  EXPECT_EQ(
      shell.placement_text(),
      R"({"height":780,"maximized":false,"placement_version":2,"width":1440,"x":240,"y":130})");
}

TEST(MainWindowEvents, AMinimisedWindowHidesWithoutSaving) {
  ShellApp shell;
  PlacementWrites writes(shell.data_dir);
  ASSERT_TRUE(shell.driver.minimize("main"));
  ASSERT_TRUE(shell.driver.sync());
  EXPECT_FALSE(shell.main_state().visible);
  // Restored and shown, it stays shown; minimised again and reported moved, it hides again.
  show_main_window(*shell.app);
  ASSERT_TRUE(shell.driver.sync());
  EXPECT_TRUE(shell.main_state().visible);
  ASSERT_TRUE(shell.driver.minimize("main"));
  ASSERT_TRUE(shell.main_window().show());
  ASSERT_TRUE(shell.driver.move("main", {0, 0}));
  ASSERT_TRUE(shell.driver.sync());
  EXPECT_FALSE(shell.main_state().visible);
  std::this_thread::sleep_for(PLACEMENT_SAVE_DELAY * 2);
  ASSERT_TRUE(shell.driver.sync());
  EXPECT_EQ(writes.count(), 0);
}

// Without a tray to come back from, every way of hiding the main window minimises it instead: it
// stays in the task bar, and the shell keeps running with it.
TEST(MainWindowEvents, WithoutATrayHidingMinimisesInstead) {
  // Each way of hiding: what the user does (none for the back-end's "hide", which its script
  // sends), and whether the placement is saved on the way.
  struct Case {
    const char* name;
    std::function<void(ShellApp&)> user;
    bool saves;
  };
  const Case cases[] = {
      {"close button",
       [](ShellApp& shell) {
         auto closed = shell.driver.request_close("main");
         ASSERT_TRUE(closed);
         EXPECT_FALSE(*closed);
       },
       true},
      {"minimise", [](ShellApp& shell) { ASSERT_TRUE(shell.driver.minimize("main")); }, false},
      {"tray menu",
       [](ShellApp& shell) { ASSERT_TRUE(shell.driver.click_tray_menu("main", "hide")); }, true},
      {"back-end", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ShellOptions options;
    options.headless.tray_shown = false;
    if (!c.user) {
      options.script = Json{{"steps", Json::array({Json{{"send_json", {{"event", "hide"}}}}})},
                            {"then", "wait"}};
    }
    ShellApp shell(options);
    if (c.user) c.user(shell);
    ASSERT_TRUE(test::eventually([&] { return shell.main_state().minimized; }));
    auto main = shell.main_state();
    EXPECT_TRUE(main.visible);
    EXPECT_FALSE(main.destroyed);
    EXPECT_TRUE(shell.driver.running());
    EXPECT_EQ(fs::exists(shell.placement_file()), c.saves);
  }
}

TEST(MainWindowEvents, DroppedFilesBecomeADropTokenOfTheMainWindow) {
  ShellApp shell;
  shell.host->workbench_ready.store(true);
  ASSERT_TRUE(shell.driver.fire_event("main", [] {
    WindowEvent entered;
    entered.kind = WindowEventKind::drag_entered;
    entered.paths = {"/tmp/ignored"};
    return entered;
  }()));
  EXPECT_TRUE(shell.host->drop_tokens.lock()->empty());

  ASSERT_TRUE(shell.driver.drop_files("main", {"/tmp/a.txt", "/tmp/b.txt"}));
  auto tokens = shell.host->drop_tokens.lock();
  ASSERT_EQ(tokens->size(), 1u);
  const auto& drop = tokens->begin()->second;
  EXPECT_EQ(drop.window_label, "main");
  EXPECT_EQ(drop.paths, (std::vector<fs::path>{"/tmp/a.txt", "/tmp/b.txt"}));
}

}  // namespace
}  // namespace morvex
