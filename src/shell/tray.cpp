#include "shell/tray.h"

#include <utility>
#include <vector>

#include "base/fatal.h"
#include "host/origin.h"
#include "host/requests.h"
#include "shell/placement.h"
#include "shell/setup.h"

namespace morvex {

namespace {

struct ItemText {
  const char* id;
  const char* text;
};

constexpr ItemText kTrayItems[] = {
    {"show", "打开Morvex Agent"},
    {"hide", "收起到托盘"},
    {"toggle-drop", "显示／隐藏悬浮入口"},
    {"exit", "退出程序"},
};

void save_main_placement(const platform::App& app, const Host& host) {
  if (auto main = app.find_window("main")) save_placement(*main, host);
}

// Whether a back-end process may still be running: only a recorded process that has ended counts
// as gone; a failed test counts as alive.
bool backend_alive(Host& host) {
  auto process = host.backend_process.lock();
  if (!process->has_value()) return false;
  auto state = (*process)->try_wait();
  return !state || !state->has_value();
}

// Sends a "tray" request and drops the receiver at once: the reply is never awaited.
Status send_tray_request(Host& host, const std::string& id) {
  Json request = Json::object();
  request["method"] = "tray";
  request["command"] = id;
  auto receiver = send_backend_request(host, std::move(request));
  if (!receiver) return fail(receiver.error());
  return {};
}

}  // namespace

void show_main_window(const platform::App& app) {
  auto main = app.find_window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

Status hide_main_window(const platform::App& app) {
  return app.run_on_ui_thread([weak = platform::WeakApp(app)] {
    auto app = weak.lock();
    if (!app) return;
    auto main = app->find_window("main");
    if (!main) return;
    auto tray = app->tray_by_id(kTrayId);
    auto shown = tray ? tray->is_visible() : Result<bool>(false);
    if (shown && *shown) {
      (void)main->hide();
    } else {
      (void)main->minimize();
    }
  });
}

void on_tray_shown(const platform::App& app, const Host& host, bool shown) {
  if (shown || is_verify_mode(host)) return;
  auto main = app.find_window("main");
  if (!main) return;
  auto visible = main->is_visible();
  if (!visible || *visible) return;
  // Minimised before it is shown, so that it is mapped minimised: in the task bar, not in front.
  (void)main->minimize();
  (void)main->show();
}

void on_tray_icon(const platform::App& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEventKind::click &&
      event.button == platform::MouseButton::left && event.button_released) {
    show_main_window(app);
  }
}

void on_tray_menu(const HostHandle& host, const platform::App& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
    return;
  }
  if (id == "hide") {
    auto main = app.find_window("main");
    if (!main) return;
    save_placement(*main, *host);
    (void)hide_main_window(app);
    return;
  }
  save_main_placement(app, *host);
  if (id == "exit") {
    if (!backend_alive(*host)) {
      app.exit(0);
      return;
    }
    // A back-end that lives but can no longer be told to end (its link is down) must not leave
    // the user without a way to quit.
    if (!send_tray_request(*host, id)) app.exit(0);
    return;
  }
  (void)send_tray_request(*host, id);
}

Status build_main_tray(const platform::App& app, HostHandle host) {
  std::vector<platform::MenuItem> items;
  for (const auto& item : kTrayItems) {
    auto built = platform::new_menu_item(item.id, item.text, true);
    if (!built) return fail(built.error());
    items.push_back(std::move(*built));
  }
  auto menu = platform::new_menu(std::move(items));
  if (!menu) return fail(menu.error());

  platform::TraySpec spec;
  spec.id = std::string(kTrayId);
  const auto& icon = app.context().default_window_icon;
  if (!icon) fatal("the application has no default window icon");
  spec.icon = *icon;
  spec.menu = std::move(*menu);
  spec.tooltip = std::string(kInitialTrayTooltip);
  spec.menu_on_left_click = false;
  spec.on_shown = [host](const platform::App& app, bool shown) {
    on_tray_shown(app, *host, shown);
  };
  spec.on_menu = [host = std::move(host)](const platform::App& app, const std::string& id) {
    on_tray_menu(host, app, id);
  };
  spec.on_icon_event = [](const platform::App& app, const platform::TrayIconEvent& event) {
    on_tray_icon(app, event);
  };
  auto tray = app.build_tray_icon(std::move(spec));
  if (!tray) return fail(tray.error());
  return {};
}

}  // namespace morvex
