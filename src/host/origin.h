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

// Closes every task window, clears the ready flag, closes the back-end's input, fails every
// waiting request with "工作台连接已中断" and shows `message` with a retry button in the main
// window. Never blocks on the UI thread.
//
// In verify mode a failure before any launch has succeeded (the first launch failed: no session
// will ever end the shell) writes the message to standard error and ends the shell with code 1.
void show_connection_lost(const platform::App& app, Host& host, std::string_view message);

// Whether the forwarded options ask for verify mode.
bool is_verify_mode(const Host& host);

}  // namespace morvex
