// The IPC dispatcher of the application's own commands, and retry_backend.
#pragma once

#include <string_view>

#include "platform/app.h"

namespace morvex {

inline constexpr std::string_view kWorkbenchRunningText = "工作台正在运行";

// UI thread. Starts "desktop_command", "take_drop" and "task_window", which answer the call
// themselves later (each checks its caller at once, without waiting), carries out "retry_backend"
// at once, and returns false (answering nothing) for every other name.
bool dispatch_ipc_command(const platform::Invoke& invoke);

// Relaunches the back-end for the main window while the work-bench is not ready; answers null or
// the refusal / launch failure text.
void retry_backend(const platform::Invoke& invoke);

}  // namespace morvex
