// The event handler of every task window.
#include <memory>
#include <utility>

#include "shell/drop_tokens.h"
#include "task_windows/task_window.h"

namespace morvex {

platform::WindowEventHandler on_task_window_event(const platform::Window& window,
                                                  const platform::App& app, std::string label,
                                                  HostHandle host) {
  // Weak handles: the handler lives in the window's own record and must keep neither it nor the
  // application alive.
  std::weak_ptr<platform::detail::WindowRecord> weak_window = window.record();
  std::weak_ptr<platform::detail::AppCore> weak_app = app.core();
  return [weak_window = std::move(weak_window), weak_app = std::move(weak_app),
          label = std::move(label), host = std::move(host)](platform::WindowEvent& event) {
    switch (event.kind) {
      case platform::WindowEventKind::close_requested:
        // Only the page decides; the window ends through the "close" action's destroy.
        event.refuse_close();
        if (auto record = weak_window.lock()) {
          (void)platform::Window(std::move(record)).eval("window.morvexCloseTaskWindow?.()");
        }
        break;
      case platform::WindowEventKind::destroyed:
        remove_task_spec(*host, label);
        break;
      case platform::WindowEventKind::drag_dropped:
        if (auto core = weak_app.lock()) {
          register_drop(platform::App(std::move(core)), *host, event.paths, label);
        }
        break;
      default:
        break;
    }
  };
}

}  // namespace morvex
