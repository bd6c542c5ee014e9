#include "shell/window_events.h"

#include <utility>

#include "base/clock.h"
#include "base/runtime.h"
#include "shell/drop_tokens.h"
#include "shell/placement.h"
#include "shell/setup.h"

namespace morvex {

namespace {

// The window and application handles, held weakly: the handler lives inside the window it
// serves, so strong handles would keep both alive for ever.
struct MainWindowRefs {
  platform::WeakWindow window;
  platform::WeakApp app;
};

rt::Task<void> debounce_placement_save(MainWindowRefs refs, PlacementEpoch epoch, HostHandle host,
                                       std::uint64_t value) {
  co_await rt::sleep_until(Clock::now() + PLACEMENT_SAVE_DELAY);
  auto app = refs.app.lock();
  if (!app) co_return;
  // Saves only when no later move or resize scheduled a save of its own. Runs on the UI thread,
  // where the counter is also advanced, so the two never interleave.
  (void)app->run_on_ui_thread(
      [refs = std::move(refs), epoch = std::move(epoch), host = std::move(host), value] {
        if (epoch->load() != value) return;
        if (auto main = refs.window.lock()) save_placement(*main, *host);
      });
}

}  // namespace

platform::WindowEventHandler on_main_window_event(const platform::Window& main,
                                                  const platform::App& app, HostHandle host,
                                                  PlacementEpoch placement_epoch) {
  MainWindowRefs refs{platform::WeakWindow(main), platform::WeakApp(app)};
  return [refs = std::move(refs), host = std::move(host),
          epoch = std::move(placement_epoch)](platform::WindowEvent& event) {
    using Kind = platform::WindowEventKind;
    switch (event.kind) {
      case Kind::moved:
      case Kind::resized:
      case Kind::minimized: {
        auto main = refs.window.lock();
        if (!main) return;
        auto minimized = main->is_minimized();
        if (minimized && *minimized) {
          if (auto app = refs.app.lock()) (void)hide_main_window(*app);
          // A move or resize reported of a minimised window came with the minimise (the user's
          // change right before it): where the host keeps the normal rectangle, it is saved.
          if (event.kind == Kind::minimized || !main->keeps_normal_rect().value_or(false)) return;
        }
        std::uint64_t value = epoch->fetch_add(1) + 1;
        rt::spawn_detached(debounce_placement_save(refs, epoch, host, value));
        return;
      }
      case Kind::close_requested: {
        event.refuse_close();
        auto main = refs.window.lock();
        if (!main) return;
        save_placement(*main, *host);
        if (auto app = refs.app.lock()) (void)hide_main_window(*app);
        return;
      }
      case Kind::drag_dropped: {
        auto app = refs.app.lock();
        if (!app) return;
        register_drop(*app, *host, event.paths, "main");
        return;
      }
      default:
        return;
    }
  };
}

}  // namespace morvex
