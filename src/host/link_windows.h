// What the back-end link needs done in windows, asked of the layers above it: the start-up fills
// these members once, before the first launch, and never changes them afterwards, so every thread
// reads them without a lock. A member left empty does nothing.
//
// Each member is called on the thread that handles the event (the session thread for the
// back-end's events, the caller of show_connection_lost for a lost link), in the order the events
// arrive, exactly where the link would otherwise do the window work itself. None may capture the
// Host or the application: both come as arguments.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace morvex {

struct Host;

struct LinkWindows {
  // "show" and "configure-drop": show, unminimise and focus the main window. Posted, not awaited.
  std::function<void(const platform::App&)> show_main;
  // "hide": hide the main window to the tray. Posted, not awaited.
  std::function<void(const platform::App&)> hide_main;
  // An accepted "ready": restore the main window's remembered placement, then save it. Blocks
  // until the UI thread answers; the session calls it with no lock held.
  std::function<void(const platform::Window& main, const Host&)> settle_placement;
  // "drop": hand the files to the page of the window `window_label` as a drop token. Never waits
  // for the UI thread.
  std::function<void(const platform::App&, Host&, std::vector<std::filesystem::path> paths,
                     std::string window_label)>
      register_drop;
  // A lost link: close every task window. Returns once the closes are posted.
  std::function<void(const platform::App&, Host&)> close_task_windows;
};

}  // namespace morvex
