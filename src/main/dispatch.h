// The IPC dispatcher of the application's own commands.
#pragma once

#include "platform/app.h"

namespace morvex {

// UI thread. Starts "desktop_command", "take_drop" and "task_window", which answer the call
// themselves later (each checks its caller at once, without waiting), carries out "retry_backend"
// at once, and returns false (answering nothing) for every other name.
bool dispatch_ipc_command(const platform::Invoke& invoke);

}  // namespace morvex
