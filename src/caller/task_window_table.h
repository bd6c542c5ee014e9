// The task-window table's queries that the page commands and the task windows share.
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

}  // namespace morvex
