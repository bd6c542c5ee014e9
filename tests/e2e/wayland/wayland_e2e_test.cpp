// The real shell on a Wayland display alone (weston's headless back-end, no X display): the display
// server tells no program where its windows are, so the placement file keeps the recorded position
// and size untouched from one start to the next, whatever the window's decorations draw around it;
// and the shell makes no X tray icon there.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/shell_run.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

// Sets an environment variable (or removes it) for the test's life, and puts it back after.
class EnvironmentChange {
 public:
  EnvironmentChange(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvironmentChange() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvironmentChange(const EnvironmentChange&) = delete;
  EnvironmentChange& operator=(const EnvironmentChange&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class WaylandEndToEnd : public test::ShellEndToEnd {
 protected:
  WaylandEndToEnd() : ShellEndToEnd("wm_backend.py") {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto weston = on_path("weston");
    if (!weston) GTEST_SKIP() << "needs weston (scripts/install-deps)";
    const fs::path runtime = temp.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    platform::SpawnSpec spec;
    spec.program = *weston;
    spec.args = {"--backend=headless-backend.so", "--socket=morvex-wayland", "--idle-time=0",
                 "--width=1920", "--height=1080"};
    spec.extra_env = {{"XDG_RUNTIME_DIR", runtime.string()}};
    spec.stderr_append_path = temp.path() / "weston.log";
    auto spawned = platform::spawn_process(spec);
    ASSERT_TRUE(spawned) << spawned.error();
    compositor_.emplace(std::move(spawned->process));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(runtime / "morvex-wayland"); }))
        << test::read_text(temp.path() / "weston.log");
    // The shell started from here sees the Wayland display and no X display.
    environment_.emplace_back(std::make_unique<EnvironmentChange>("DISPLAY", std::nullopt));
    environment_.emplace_back(
        std::make_unique<EnvironmentChange>("WAYLAND_DISPLAY", "morvex-wayland"));
    environment_.emplace_back(
        std::make_unique<EnvironmentChange>("XDG_RUNTIME_DIR", runtime.string()));
    serve_workbench(test::loaded_page());
  }

  void TearDown() override {
    ShellEndToEnd::TearDown();
    environment_.clear();
    if (compositor_) test::stop_shell(*compositor_);
  }

  bool agent_running() {
    auto state = agent->try_wait();
    return state && !state->has_value();
  }

  std::optional<platform::ChildProcess> compositor_;
  std::vector<std::unique_ptr<EnvironmentChange>> environment_;
};

TEST_F(WaylandEndToEnd, PlacementKeepsTheRecordedRectangleAcrossStarts) {
  const fs::path file = data_dir / "desktop-window.json";
  const std::string record =
      R"({"height":700,"maximized":false,"placement_version":2,"width":1000,"x":300,"y":200})";
  test::write_text(file, record);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    ASSERT_NO_FATAL_FAILURE(start(workbench_ready()));
    // The save after "ready" has run; the quiet period of the window's first moves ends.
    std::this_thread::sleep_for(700ms);
    ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "shutdown"}}));
    ASSERT_TRUE(test::eventually([&] { return !agent_running(); }));
    EXPECT_EQ(test::read_text(file), record);
  }
  // No X tray icon is made where there is no X display to show it.
  EXPECT_EQ(test::read_text(temp.path() / "agent.log").find("Gtk-CRITICAL"), std::string::npos)
      << test::read_text(temp.path() / "agent.log");
}

}  // namespace
}  // namespace morvex
