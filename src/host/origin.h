// The work-bench origin test and the shell's one reaction to a failed or broken back-end link.
#pragma once

#include <string>
#include <string_view>

#include "base/url.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

// Whether the URL lies on the origin (scheme, host, port) of the work-bench address that the
// back-end's "ready" gave, with an empty user name. False while no address is known.
bool is_workbench_origin(const Host& host, const Url& url);

// The script that shows `message` in the main window: through the start page's hook when the page
// has one, else as the whole body with a "重新打开" button that invokes retry_backend.
std::string connection_lost_script(std::string_view message);

// Closes every task window (Host::windows), clears the ready flag, closes the back-end's input,
// fails every waiting request with "工作台连接已中断" and shows `message` with a retry button in
// the main window. Never blocks on the UI thread.
//
// The message is shown in the document that the main window ends up showing: it is remembered
// until the next accepted "ready", and whenever a load of the main webview ends meanwhile the
// script runs again (on_main_page_load). A webview that shows no settled page of its own (its
// load still under way, or the engine's error page) runs it once its load ends, or is first
// brought back to the start page.
//
// In verify mode a failure before any launch has succeeded (the first launch failed: no session
// will ever end the shell) writes the message to standard error and ends the shell with code 1.
void show_connection_lost(const platform::App& app, Host& host, std::string_view message);

// Shows the main window, without focusing it. Where no tray shows the icon the shell minimises the
// main window in place of hiding it; such a window counts as hidden, and is shown in the normal
// state as a hidden one is. Any thread; posted, not awaited (decided on the UI thread).
void show_main_unfocused(const platform::App& app);

// Whether the forwarded options ask for verify mode.
bool is_verify_mode(const Host& host);

// The page-load handler of the main webview: keeps MainPage::load, and while a lost link's
// message is remembered shows it in the page that just loaded, or brings the webview back to the
// start page when the load ended on the engine's error page.
platform::PageLoadHandler on_main_page_load(const HostHandle& host);

}  // namespace morvex
