// The tray icon "main" with its four-item menu, and bringing the main window forward.
#pragma once

#include <string>

#include "base/result.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kInitialTrayTooltip = "Morvex Agent · 正在准备工作台";

// Builds the tray on the UI thread during setup. A missing default window icon is a broken
// invariant and ends the process.
Status build_main_tray(const platform::App& app, HostHandle host);

// The menu's handler: "show", "hide", "toggle-drop", "exit". UI thread.
void on_tray_menu(const HostHandle& host, const platform::App& app, const std::string& id);
// The icon's handler: a left-button release shows the main window. UI thread.
void on_tray_icon(const platform::App& app, const platform::TrayIconEvent& event);
// Whether a tray shows the icon, once known and at every change. When none does, a hidden main
// window (hidden to a tray that went away, or never shown after a start in the background) would
// be out of reach: it is minimised instead, as if it had been hidden with no tray. A tray that
// comes back changes nothing until the window is hidden again. In verify mode, which runs no user
// session, a hidden main window stays hidden. UI thread.
void on_tray_shown(const platform::App& app, const Host& host, bool shown);

}  // namespace morvex
