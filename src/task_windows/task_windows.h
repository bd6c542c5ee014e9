// Task windows: one secondary window per back-end task.
#pragma once

#include "base/runtime.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

// The IPC command "task_window" (actions "open", "bind", "focus-main", "close"); answers the call
// itself (task_window.cpp).
rt::Task<void> task_window(platform::Invoke invoke);

}  // namespace morvex
