#include "shell/shell_fixture.h"

#include <signal.h>

#include "context/app_context.h"
#include "host/dispatch.h"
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

  platform::AppBuilder builder;
  builder.manage<Host>(host);
  builder.invoke_handler(dispatch_ipc_command);
  builder.setup([this, background = options.background](const platform::App& app) -> Status {
    setup_result = setup_shell(app, host, background);
    return {};
  });
  auto built =
      builder.build(driver.host(), context::build_app_context(context::embedded_asset_table()));
  if (built) {
    app = *built;
    driver.start(*app);
  }
}

ShellApp::~ShellApp() {
  // Let the back-end see the end of its input and make sure it is gone before its folder is.
  host->backend_writer.lock()->reset();
  std::optional<int> pid;
  {
    auto process = host->backend_process.lock();
    if (process->has_value()) pid = (*process)->pid();
  }
  if (pid && !eventually([&] { return backend_ended(); }, std::chrono::seconds(10))) {
    ::kill(*pid, SIGKILL);
    auto process = host->backend_process.lock();
    if (process->has_value()) (void)(*process)->wait();
  }
  driver.stop();
}

platform::headless::WindowState ShellApp::main_state() {
  auto state = driver.window("main");
  return state ? *state : platform::headless::WindowState{};
}

platform::Window ShellApp::main_window() const {
  auto main = app->find_window("main");
  return main ? *main : platform::Window(nullptr);
}

bool ShellApp::backend_ended() {
  auto process = host->backend_process.lock();
  if (!process->has_value()) return true;
  auto state = (*process)->try_wait();
  return !state || state->has_value();
}

}  // namespace morvex::test
