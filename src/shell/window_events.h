// The main window's event handler: the close button hides (after saving the placement), a
// minimised window hides to the tray, moves and resizes save the placement once the window has
// been quiet for 300 ms, and dropped files become a drop token for the main page. Where no tray
// shows the icon, hiding minimises instead (hide_main_window).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "host/host.h"
#include "platform/app.h"

namespace morvex {

inline constexpr auto PLACEMENT_SAVE_DELAY = std::chrono::milliseconds(300);

using PlacementEpoch = std::shared_ptr<std::atomic<std::uint64_t>>;

// The handler registered for the main window. It holds the window and the application weakly, so
// it keeps neither alive.
platform::WindowEventHandler on_main_window_event(const platform::Window& main,
                                                  const platform::App& app, HostHandle host,
                                                  PlacementEpoch placement_epoch);

}  // namespace morvex
