// The shell on the headless host: a data directory and a source checkout running the scripted
// test back-end, one Host, and an application whose setup hook is setup_shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "host/host.h"
#include "platform/app.h"
#include "platform/headless/driver.h"
#include "support/backend_fixture.h"

namespace morvex::test {

struct ShellOptions {
  bool background = false;
  // Options forwarded to the back-end (verify mode among them).
  std::vector<std::string> backend_args;
  // Without it the launch fails: the checkout has no interpreter.
  bool interpreter = true;
  // The test back-end's script; by default it reads its input until it ends.
  Json script = Json{{"steps", Json::array()}, {"then", "wait"}};
  platform::headless::HeadlessOptions headless;
};

class ShellApp {
 public:
  explicit ShellApp(ShellOptions options = {});
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  platform::headless::WindowState main_state();
  std::filesystem::path placement_file() const { return data_dir / "desktop-window.json"; }
  std::string placement_text() const { return read_text(placement_file()); }
  // The main window's handle.
  platform::Window main_window() const;
  // Whether the back-end process has ended (true when none was started).
  bool backend_ended();

  TempDir temp;
  std::filesystem::path data_dir;
  std::filesystem::path source_root;
  HostHandle host;
  platform::headless::Driver driver;
  std::optional<platform::App> app;
  // What setup_shell returned.
  Status setup_result = fail("setup did not run");
};

}  // namespace morvex::test
