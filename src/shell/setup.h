// The shell's setup hook: the data directory, the main window with its webview on the start page,
// its placement, its event handler, the tray, and finally the back-end launch.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Morvex Agent";
inline constexpr platform::LogicalSize MAIN_WINDOW_SIZE{1120, 860};
inline constexpr platform::LogicalSize MAIN_WINDOW_MIN_SIZE{640, 480};
// The webviews' shared user-data folder inside the data directory.
inline constexpr std::string_view kWebviewDataFolder = "native-webview";

// The browser arguments of every webview, main and task windows alike: every connection except
// those to 127.0.0.1 and the host's own loopback names goes through a proxy where none runs.
extern const std::string WEBVIEW_BROWSER_ARGS;

// UI thread, once. An error is fatal to the start-up; nothing has been launched then.
Status setup_shell(const platform::App& app, HostHandle host, bool background);

// Shows, unminimises and focuses the main window when it exists. Any thread; posted.
void show_main_window(const platform::App& app);

// Hides the main window to the tray. Where no tray shows the icon at this moment the window is
// minimised instead, so that the user can still reach it from the task bar. Any thread; posted,
// not awaited (the tray is asked on the UI thread); fails only when the UI loop is gone.
Status hide_main_window(const platform::App& app);

}  // namespace morvex
