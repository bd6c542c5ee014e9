#include "shell/placement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "shell/shell_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using test::ShellApp;
using test::ShellOptions;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Puts the main window at a rectangle (as the user would leave it) and waits for it.
void place(ShellApp& shell, PhysicalPosition position, PhysicalSize size) {
  auto main = shell.main_window();
  ASSERT_TRUE(main.set_position(position));
  ASSERT_TRUE(main.set_size(size));
  ASSERT_TRUE(shell.driver.sync());
}

constexpr std::string_view kRecord100 =
    R"({"height":700,"maximized":false,"placement_version":2,"width":900,"x":100,"y":50})";

TEST(PlacementFile, SaveWritesTheCompactRecordThroughTheTemporaryFile) {
  ShellApp shell;
  place(shell, {100, 50}, {900, 700});
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(shell.placement_text(), kRecord100);
  EXPECT_FALSE(fs::exists(shell.data_dir / "native-window.tmp"));
}

TEST(PlacementFile, UnchangedRecordsAreNotRewritten) {
  ShellApp shell;
  place(shell, {100, 50}, {900, 700});
  const std::string same_values =
      "{ \"y\": 50, \"x\": 100, \"width\": 900, \"placement_version\": 2,\n"
      "  \"maximized\": false, \"height\": 700 }\n";
  write_text(shell.placement_file(), same_values);
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(shell.placement_text(), same_values);

  write_text(
      shell.placement_file(),
      R"({"height":700,"maximized":false,"placement_version":2,"width":900,"x":100.0,"y":50})");
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(shell.placement_text(), kRecord100);
}

TEST(PlacementFile, MaximisedKeepsTheStoredRectangleAndExtraKeys) {
  ShellApp shell;
  write_text(
      shell.placement_file(),
      R"({"height":700,"maximized":false,"note":"kept","placement_version":2,"width":900,"x":100,"y":50})");
  ASSERT_TRUE(shell.main_window().maximize());
  ASSERT_TRUE(shell.driver.sync());
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(
      shell.placement_text(),
      R"({"height":700,"maximized":true,"note":"kept","placement_version":2,"width":900,"x":100,"y":50})");

  // Maximised with nothing usable stored: only the flag.
  write_text(shell.placement_file(), "[1,2]");
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(shell.placement_text(), R"({"maximized":true})");

  // Back in the normal state: a fresh six-key record replaces the object.
  place(shell, {100, 50}, {900, 700});
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(shell.placement_text(), kRecord100);
}

// A display that tells no program where its windows are (Wayland): a save in the normal state keeps
// the recorded rectangle, and the window no longer counts as maximised.
TEST(PlacementFile, WithoutAPositionTheRectangleStaysAndTheWindowIsNotMaximised) {
  ShellOptions options;
  options.headless.positions_known = false;
  ShellApp shell(options);
  write_text(shell.placement_file(),
             R"({"height":700,"maximized":true,"placement_version":2,"width":900,"x":100,"y":50})");
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(shell.placement_text(), kRecord100);

  ASSERT_TRUE(shell.main_window().maximize());
  ASSERT_TRUE(shell.driver.sync());
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(shell.placement_text(),
            R"({"height":700,"maximized":true,"placement_version":2,"width":900,"x":100,"y":50})");
}

TEST(PlacementFile, AMinimisedWindowIsNeverRecorded) {
  ShellApp shell;
  ASSERT_TRUE(shell.driver.minimize("main"));
  save_placement(shell.main_window(), *shell.host);
  EXPECT_FALSE(fs::exists(shell.placement_file()));
}

TEST(PlacementFile, AFailedWriteLeavesTheFileAsItWas) {
  ShellApp shell;
  write_text(shell.placement_file(), kRecord100);
  fs::create_directory(shell.data_dir / "native-window.tmp");
  place(shell, {300, 200}, {800, 600});
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(shell.placement_text(), kRecord100);

  // The next successful save replaces the leftover.
  fs::remove(shell.data_dir / "native-window.tmp");
  write_text(shell.data_dir / "native-window.tmp", "partial");
  save_placement(shell.main_window(), *shell.host);
  EXPECT_EQ(
      shell.placement_text(),
      R"({"height":600,"maximized":false,"placement_version":2,"width":800,"x":300,"y":200})");
}

TEST(PlacementFile, RestoreAppliesAValidRecordAndItsMaximisedFlag) {
  ShellApp shell;
  write_text(shell.placement_file(),
             R"({"height":700,"maximized":true,"placement_version":2,"width":900,"x":100,"y":50})");
  restore_placement(shell.main_window(), shell.data_dir);
  ASSERT_TRUE(shell.driver.sync());
  auto main = shell.main_state();
  EXPECT_TRUE(main.maximized);

  write_text(
      shell.placement_file(),
      R"({"height":700,"maximized":"true","placement_version":2,"width":900,"x":100,"y":50})");
  restore_placement(shell.main_window(), shell.data_dir);
  ASSERT_TRUE(shell.driver.sync());
  main = shell.main_state();
  EXPECT_FALSE(main.maximized);
  EXPECT_EQ(main.position, (PhysicalPosition{100, 50}));
  EXPECT_EQ(main.outer_size, (PhysicalSize{900, 700}));
}

TEST(PlacementFile, ACorruptOrUnusableFileGivesTheDefaultAndStaysUntouched) {
  ShellApp shell;
  for (
      std::string_view text :
      {std::string_view("{\"placement_version\":2,\"x\":"), std::string_view("{} trailing"),
       std::string_view(R"({"maximized":true})"),
       std::string_view(
           R"({"height":700,"maximized":true,"placement_version":2,"width":900,"x":1500,"y":50})")}) {
    place(shell, {10, 10}, {500, 400});
    write_text(shell.placement_file(), text);
    restore_placement(shell.main_window(), shell.data_dir);
    ASSERT_TRUE(shell.driver.sync());
    auto main = shell.main_state();
    EXPECT_EQ(main.position, (PhysicalPosition{240, 130})) << text;
    EXPECT_EQ(main.outer_size, (PhysicalSize{1440, 780})) << text;
    EXPECT_FALSE(main.maximized) << text;
    EXPECT_EQ(shell.placement_text(), text);
  }
}

// Runs `call` on a thread of its own for a bounded time: a call that blocks (on a FIFO that
// nobody writes to) fails the test instead of hanging it, and is then let go by opening the FIFO
// for writing and closing it again, which ends its read.
void returns_at_once(const std::function<void()>& call, const fs::path& fifo) {
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread thread([&] {
    call();
    done.set_value();
  });
  if (returned.wait_for(std::chrono::seconds(25)) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked on " << fifo;
    while (returned.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  thread.join();
}

// A placement file that cannot be read counts as none, and nothing waits for it: the restore gives
// the default placement, and a save writes its record where the name can be replaced and otherwise
// fails quietly.
TEST(PlacementFile, AnUnreadableFileGivesTheDefaultAndASaveFailsQuietly) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& file);
    bool replaceable;  // a save's rename can put a file in its place
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }, false},
      {"a folder with a file in it",
       [](const fs::path& file) {
         fs::create_directory(file);
         write_text(file / "inner", kRecord100);
       },
       false},
      {"a link to a folder",
       [](const fs::path& file) {
         fs::create_directory(file.parent_path() / "elsewhere");
         fs::create_directory_symlink("elsewhere", file);
       },
       true},
      {"a link to itself", [](const fs::path& file) { fs::create_symlink(file.filename(), file); },
       true},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, true},
  };
  for (const auto& [what, make, replaceable] : cases) {
    ShellApp shell;
    make(shell.placement_file());
    place(shell, {10, 10}, {500, 400});
    returns_at_once([&] { restore_placement(shell.main_window(), shell.data_dir); },
                    shell.placement_file());
    ASSERT_TRUE(shell.driver.sync()) << what;
    auto main = shell.main_state();
    EXPECT_EQ(main.position, (PhysicalPosition{240, 130})) << what;
    EXPECT_EQ(main.outer_size, (PhysicalSize{1440, 780})) << what;
    EXPECT_FALSE(main.maximized) << what;

    place(shell, {100, 50}, {900, 700});
    returns_at_once([&] { save_placement(shell.main_window(), *shell.host); },
                    shell.placement_file());
    if (replaceable) {
      EXPECT_EQ(shell.placement_text(), kRecord100) << what;
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(shell.placement_file()))) << what;
    }
  }
}

TEST(PlacementFile, RestoreUsesTheMonitorThatHoldsTheCorner) {
  platform::Monitor second = platform::headless::default_monitor();
  second.name = "second";
  second.position = {1920, 0};
  second.work_area_position = {1920, 0};
  second.work_area_size = {1920, 1080};
  ShellOptions options;
  options.headless.monitors.push_back(second);
  ShellApp shell(options);
  write_text(
      shell.placement_file(),
      R"({"height":600,"maximized":false,"placement_version":2,"width":1000,"x":2000,"y":100})");
  restore_placement(shell.main_window(), shell.data_dir);
  ASSERT_TRUE(shell.driver.sync());
  EXPECT_EQ(shell.main_state().position, (PhysicalPosition{2000, 100}));
}

TEST(PlacementFile, NoPrimaryMonitorAndNoRecordChangesNothing) {
  ShellOptions options;
  options.headless.monitors.clear();
  ShellApp shell(options);
  place(shell, {10, 20}, {700, 500});
  restore_placement(shell.main_window(), shell.data_dir);
  ASSERT_TRUE(shell.driver.sync());
  EXPECT_EQ(shell.main_state().position, (PhysicalPosition{10, 20}));
  EXPECT_EQ(shell.main_state().outer_size, (PhysicalSize{700, 500}));
}

// Saves on the UI thread and on another thread at once: the worker's window queries wait for the
// UI thread, which itself saves; neither may wait for the other, and the file stays whole.
TEST(PlacementFile, SavesFromTheUiThreadAndAWorkerNeverDeadlockOrTear) {
  ShellApp shell;
  auto main = shell.main_window();
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) save_placement(main, *shell.host);
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(main.set_position({100 + i, 50}));
    ASSERT_TRUE(shell.driver.run_on_ui([&] { save_placement(main, *shell.host); }));
  }
  worker.join();
  auto stored = parse_json(shell.placement_text());
  ASSERT_TRUE(stored) << shell.placement_text();
  save_placement(main, *shell.host);
  EXPECT_EQ(
      shell.placement_text(),
      R"({"height":780,"maximized":false,"placement_version":2,"width":1440,"x":299,"y":50})");
}

}  // namespace
}  // namespace morvex
