// Task windows: one secondary window per back-end task.
#pragma once

#include <string_view>

#include "host/host.h"
#include "platform/app.h"

namespace morvex {

// Whether the label is a key of the task-window table.
bool is_task_window(Host& host, std::string_view label);

// Posts destroy to every open task window; the table changes as the windows report their end.
// Any thread; returns once the destroys are posted.
void close_all_task_windows(Host& host, const platform::App& app);

// The IPC command "task_window" (actions "open", "bind", "focus-main", "close"); answers the call
// itself (task_window.cpp). UI thread (the dispatcher's): reads the arguments and starts the
// caller check there; the action runs as an async task once the check has passed.
void task_window(platform::Invoke invoke);

}  // namespace morvex
