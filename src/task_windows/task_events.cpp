// The event handler of every task window.
#include <utility>

#include "shell/drop_tokens.h"
#include "task_windows/task_window.h"

namespace morvex {

platform::WindowEventHandler on_task_window_event(const platform::Window& window,
                                                  const platform::App& app, std::string label,
                                                  HostHandle host) {
  // Weak handles: the handler lives in the window's own record and must keep neither it nor the
  // application alive.
  return [weak_window = platform::WeakWindow(window), weak_app = platform::WeakApp(app),
          label = std::move(label), host = std::move(host)](platform::WindowEvent& event) {
    switch (event.kind) {
      case platform::WindowEventKind::close_requested:
        // Only the page decides; the window ends through the "close" action's destroy.
        event.refuse_close();
        if (auto task_window = weak_window.lock()) {
          (void)task_window->eval("window.morvexCloseTaskWindow?.()");
        }
        break;
      case platform::WindowEventKind::destroyed:
        remove_task_spec(*host, label);
        break;
      case platform::WindowEventKind::drag_dropped:
        if (auto task_app = weak_app.lock()) register_drop(*task_app, *host, event.paths, label);
        break;
      default:
        break;
    }
  };
}

}  // namespace morvex
