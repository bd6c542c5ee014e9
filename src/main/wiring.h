// How the composition root joins the subsystems: the window work that the back-end link asks of
// the shell and the task windows.
#pragma once

#include "host/link_windows.h"

namespace morvex {

// The shell's main window, placement and drops, and the task-window table, as the back-end link
// needs them. Stored in Host::windows before the first launch.
LinkWindows link_windows();

}  // namespace morvex
