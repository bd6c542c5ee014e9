/*
 * Builds the main window and its webview hidden and centred, restores the saved placement, and
 * shows the window unless the start is in the background. It then attaches the event handler with
 * a new placement counter, builds the tray and launches the back-end. Each step before the launch
 * returns its error at once. A failed launch shows the connection-lost notice instead, and setup
 * still succeeds.
 */
#include "shell/setup.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <utility>

#include "host/launch.h"
#include "host/origin.h"
#include "platform/process.h"
#include "shell/bridge.h"
#include "shell/placement.h"
#include "shell/policy.h"
#include "shell/tray.h"
#include "shell/window_events.h"

namespace morvex {

const std::string WEBVIEW_BROWSER_ARGS =
    "--disable-background-networking --disable-sync --no-first-run "
    "--proxy-server=http://127.0.0.1:1 --proxy-bypass-list=127.0.0.1;" +
    std::string(platform::kIpcHost) + ";" + std::string(platform::kAppHost);

Status setup_shell(const platform::App& app, HostHandle host, bool background) {
  // Owner-only: the folder holds the webview's cookies and storage.
  if (auto made = platform::create_directories_private(host->data_dir); !made) return made;

  platform::WindowSpec window;
  window.label = std::string(kMainWindowLabel);
  window.url = platform::AppPage{"index.html"};
  window.title = std::string(kMainWindowTitle);
  window.inner_size = MAIN_WINDOW_SIZE;
  window.min_inner_size = MAIN_WINDOW_MIN_SIZE;
  // Kept hidden so that restore_placement can move and size it before the user first sees it.
  window.visible = false;
  window.centered = true;

  platform::WebviewSpec webview;
  webview.label = std::string(kMainWindowLabel);
  webview.data_directory = host->data_dir / kWebviewDataFolder;
  webview.init_scripts.push_back(platform::InitScript{std::string(BRIDGE_SCRIPT), true});
  webview.browser_args = WEBVIEW_BROWSER_ARGS;
  webview.on_navigation = on_main_navigation(host);
  webview.on_new_window = on_new_window();
  webview.on_download = on_main_download(host);
  webview.on_page_load = on_main_page_load(host);

  auto main = app.build_webview_window(std::move(window), std::move(webview));
  if (!main) return fail(main.error());

  restore_placement(*main, host->data_dir);
  if (!background) (void)main->show();

  // Starts at 0 and is shared with the handler's debounced saves, which compare against it.
  auto placement_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  main->on_window_event(on_main_window_event(*main, app, host, std::move(placement_epoch)));

  if (auto tray = build_main_tray(app, host); !tray) return tray;

  // A launch failure is reported, not returned: the window and tray stay up.
  if (auto launched = launch_backend(app, host); !launched) {
    show_connection_lost(app, *host, launched.error());
  }
  return {};
}

}  // namespace morvex
