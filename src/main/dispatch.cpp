/*
 * Routes a page's IPC command to its handler by exact name and returns whether one took it. A name
 * it does not know is left unanswered, for the caller to reject.
 */
#include "main/dispatch.h"

#include <string>

#include "host/launch.h"
#include "shell/desktop_command.h"
#include "shell/take_drop.h"
#include "task_windows/task_windows.h"

namespace morvex {

bool dispatch_ipc_command(const platform::Invoke& invoke) {
  const std::string& name = invoke.command();
  // Switching on the length narrows each name to one candidate. The full compare still turns away
  // any other name of the same length, which then returns false.
  switch (name.size()) {
    case 9:
      if (name != "take_drop") return false;
      take_drop(invoke);
      return true;
    case 11:
      if (name != "task_window") return false;
      task_window(invoke);
      return true;
    case 13:
      if (name != "retry_backend") return false;
      retry_backend(invoke);
      return true;
    case 15:
      if (name != "desktop_command") return false;
      desktop_command(invoke);
      return true;
    default:
      return false;
  }
}

}  // namespace morvex
