/*
 * Fills the LinkWindows table with lambdas over the shell's and the task windows' functions. The
 * back-end link can then ask for window work without naming those subsystems.
 */
#include "main/wiring.h"

#include <utility>

#include "caller/task_window_table.h"
#include "host/host.h"
#include "shell/drop_tokens.h"
#include "shell/placement.h"
#include "shell/setup.h"

namespace morvex {

LinkWindows link_windows() {
  LinkWindows windows;
  windows.show_main = [](const platform::App& app) { show_main_window(app); };
  // The hide's status is dropped; the callback reports nothing.
  windows.hide_main = [](const platform::App& app) { (void)hide_main_window(app); };
  // The restore from the data folder runs before the save, so the save records the restored
  // placement.
  windows.settle_placement = [](const platform::Window& main, const Host& host) {
    restore_placement(main, host.data_dir);
    save_placement(main, host);
  };
  windows.register_drop = [](const platform::App& app, Host& host,
                             std::vector<std::filesystem::path> paths, std::string window_label) {
    register_drop(app, host, std::move(paths), std::move(window_label));
  };
  windows.close_task_windows = [](const platform::App& app, Host& host) {
    close_all_task_windows(host, app);
  };
  return windows;
}

}  // namespace morvex
