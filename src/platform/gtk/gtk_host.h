// The desktop host on GTK 3 and WebKitGTK 4.1: the process's UI loop, windows with one webview
// each, and the tray icon.
#pragma once

#include <memory>

#include "platform/native.h"

namespace morvex::platform {

// Initialises GTK with the program's name alone (no other argument reaches the toolkit) and
// gives the host. Main thread, which becomes the UI thread. Ends the process when there is no
// display.
std::shared_ptr<NativeHost> make_gtk_host(const char* program_name);

}  // namespace morvex::platform
