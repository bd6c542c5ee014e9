// The IPC command "desktop_command": a page's desktop operation. The shell hides the main window
// itself on "hide" and answers "session-changed" from a task window; every other accepted command
// is carried out by the back-end as a "desktop" request.
#pragma once

#include <string_view>

#include "platform/app.h"

namespace morvex {

inline constexpr std::string_view kMainWindowOnlyText = "请在主窗口操作此设置";
inline constexpr std::string_view kHideFailedText = "窗口未能收起";
inline constexpr std::string_view kUnknownDesktopCommandText = "不支持的桌面操作";

// Reads its arguments from the invoke, checks the caller and answers the call itself. UI thread
// (the dispatcher's), and never waits there: the steps after the caller check run on the UI
// thread when the cookie store has answered, the placement save and the window reads inline, and
// the back-end's reply comes back to the UI thread straight from the thread that reads it.
void desktop_command(platform::Invoke invoke);

}  // namespace morvex
