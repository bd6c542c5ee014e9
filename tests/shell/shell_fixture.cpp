/*
 * Builds the fixture: a temporary data directory and source checkout, the test back-end's script,
 * one Host pointing at them, and an app whose setup hook records setup_shell's status and always
 * reports success. Tests read that status from setup_result. Teardown ends the back-end before
 * stopping the driver.
 */
#include "shell/shell_fixture.h"

#include "shell/setup.h"

namespace morvex::test {

namespace fs = std::filesystem;

ShellApp::ShellApp(ShellOptions options) : driver(options.headless) {
  data_dir = temp.path() / "data";
  source_root = temp.path() / "src";
  fs::create_directories(data_dir);
  write_source_checkout(source_root, options.interpreter);
  write_script(data_dir, options.script);

  host = std::make_shared<Host>();
  host->data_dir = data_dir;
  host->source_root = source_root;
  host->backend_args = options.backend_args;

  // The hook captures this, so the app must not outlive the fixture; a failed setup stays visible
  // in setup_result without stopping the app.
  app = start_app(driver, host, [this, background = options.background](const platform::App& app) {
    setup_result = setup_shell(app, host, background);
    return Status{};
  });
}

ShellApp::~ShellApp() {
  end_backend(*host);
  driver.stop();
}

platform::headless::WindowState ShellApp::main_state() {
  auto state = driver.window("main");
  // A missing main window yields a default state, so tests see its flags as unset rather than
  // getting an error.
  return state ? *state : platform::headless::WindowState{};
}

platform::Window ShellApp::main_window() const {
  auto main = app->find_window("main");
  // A null Window handle stands for a main window that cannot be found.
  return main ? *main : platform::Window(nullptr);
}

bool ShellApp::backend_ended() {
  return test::backend_ended(*host);
}

}  // namespace morvex::test
