#include "caller/task_window_table.h"

#include <string>
#include <vector>

namespace morvex {

bool is_task_window(Host& host, std::string_view label) {
  auto table = host.task_windows.lock();
  return table->find(std::string(label)) != table->end();
}

void close_all_task_windows(Host& host, const platform::App& app) {
  std::vector<std::string> labels;
  {
    auto table = host.task_windows.lock();
    labels.reserve(table->size());
    for (const auto& entry : *table) labels.push_back(entry.first);
  }
  // The table stays as it is: each window's destroyed event removes its own entry.
  for (const std::string& label : labels) {
    if (auto window = app.find_window(label)) (void)window->destroy();
  }
}

}  // namespace morvex
