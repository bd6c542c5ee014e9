// Task windows: one secondary window per back-end task.
#pragma once

#include "host/host.h"
#include "platform/app.h"

namespace morvex {

// The IPC command "task_window" (actions "open", "bind", "focus-main", "close"); answers the call
// itself (task_window.cpp). UI thread (the dispatcher's): reads the arguments and starts the
// caller check there; the action runs as an async task once the check has passed.
void task_window(platform::Invoke invoke);

}  // namespace morvex
