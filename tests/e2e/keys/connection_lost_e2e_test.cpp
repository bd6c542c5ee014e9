// The connection-lost page with the real shell (morvex-agent on the GTK host under the test's X
// server) and a scripted back-end: whatever the main window's webview is doing when the back-end
// link fails, the window ends up showing the start page with its retry button, and the button,
// reached from the keyboard (Tab, then Return), relaunches the back-end. These tests move the
// keyboard focus of the shared display, so they run alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/shell_run.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWorkbench = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>work-bench</title></head><body><script>
fetch("/report?kind=loaded&data=" + encodeURIComponent(JSON.stringify(location.href)),
      { cache: "no-store" });
</script></body></html>
)HTML";

// The standard output of a shell command.
std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "";
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get()))
    out.append(buffer, got);
  return out;
}

// An origin on 127.0.0.1 where nothing listens: a load there fails with the engine's error page.
std::string refused_origin() {
  test::LoopbackServer gone;
  return gone.origin();
}

class ConnectionLostEndToEnd : public test::ShellEndToEnd {
 protected:
  ConnectionLostEndToEnd() : ShellEndToEnd("lost_backend.py") {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    if (std::system("command -v import > /dev/null 2>&1") != 0) GTEST_SKIP() << "no ImageMagick";
    server.route("/", {200, "text/html; charset=utf-8", {}, kWorkbench});
    server.route("/report", {200, "text/plain", {}, ""});
  }

  Json ready() const { return {{"event", "ready"}, {"origin", server.origin()}, {"entry", "/"}}; }

  // The X window of the shell's main window, once it is shown.
  std::optional<std::string> main_window() const {
    std::string id;
    test::eventually([&] {
      id = command_output("xdotool search --onlyvisible --pid " + std::to_string(agent->pid()) +
                          " --name '^Morvex Agent$' 2>/dev/null | head -n 1");
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
      return !id.empty();
    });
    if (id.empty()) return std::nullopt;
    return id;
  }

  // Whether the window shows the start page's retry button: the button's own colour #ec7d2c,
  // which nothing else on the start page, the engine's error page or the work-bench has.
  static bool shows_retry_button(const std::string& window) {
    return command_output("import -window " + window + " -format %c histogram:info:- 2>/dev/null")
               .find("srgb(236,125,44)") != std::string::npos;
  }

  // Presses Tab, then Return, in the main window until the work-bench (after a relaunch) reports
  // that it has loaded. A hang guard only.
  bool retry_from_keyboard(const std::string& window) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1s)) {
      (void)std::system(
          ("xdotool windowfocus " + window + " sleep 0.2 key Tab sleep 0.2 key Return").c_str());
      for (const auto& report : reports()) {
        if (report.kind == "loaded") return true;
      }
    }
    return false;
  }

  // Waits for the retry button, runs `before_retry`, then relaunches from the button: the
  // work-bench loads, and the back-end script has run `launches` times in all.
  void expect_retry_button_relaunches(const std::string& launches,
                                      const std::function<void()>& before_retry = {}) {
    auto window = main_window();
    ASSERT_TRUE(window) << "the main window is not shown";
    ASSERT_TRUE(test::eventually([&] { return shows_retry_button(*window); }, 60s))
        << "the main window shows no retry button";
    if (before_retry) before_retry();
    EXPECT_TRUE(retry_from_keyboard(*window)) << "the retry button relaunched nothing";
    EXPECT_EQ(test::read_text(root / "e2e-launches"), launches);
  }
};

TEST_F(ConnectionLostEndToEnd, AFirstLaunchThatFailsWhileTheStartPageLoads) {
  // A source checkout without app/desktop.py: the launch fails before the start page has loaded.
  const fs::path backend = root / "app/desktop.py";
  const std::string text = test::read_text(backend);
  fs::remove(backend);
  ASSERT_NO_FATAL_FAILURE(launch({{"ready", ready()}}));
  expect_retry_button_relaunches("launch\n", [&] { test::write_text(backend, text); });
}

TEST_F(ConnectionLostEndToEnd, ABackendThatEndsAtOnceWithoutALine) {
  ASSERT_NO_FATAL_FAILURE(launch({{"ready", ready()}, {"first", "exit"}}));
  expect_retry_button_relaunches("launch\nlaunch\n");
}

TEST_F(ConnectionLostEndToEnd, ABackendThatEndsRightAfterReady) {
  // The navigation to the announced work-bench is under way when the link fails, and ends on the
  // engine's error page.
  Json first_ready = ready();
  first_ready["origin"] = refused_origin();
  ASSERT_NO_FATAL_FAILURE(
      launch({{"ready", ready()}, {"first", "ready-exit"}, {"first_ready", first_ready}}));
  expect_retry_button_relaunches("launch\nlaunch\n");
}

}  // namespace
}  // namespace morvex
