#include "host/origin.h"

#include <cstdio>
#include <unordered_map>

#include "base/json.h"
#include "host/requests.h"
#include "task_windows/task_windows.h"

namespace morvex {

bool is_workbench_origin(const Host& host, const Url& url) {
  auto stored = host.workbench_url.read();
  if (!stored->has_value()) return false;
  if (!(*stored)->origin().same_origin(url.origin())) return false;
  return url.username().empty();
}

std::string connection_lost_script(std::string_view message) {
  const std::string m = js_string_literal(message);
  std::string script;
  script += "if(window.morvexNativeError)window.morvexNativeError(";
  script += m;
  script +=
      ");else{document.body.textContent='';const main=document.createElement('main'),p=document."
      "createElement('p'),button=document.createElement('button');p.textContent=";
  script += m;
  script += ";button.textContent='重新打开';button.onclick=()=>";
  script += "window.";
  script += platform::kPageApiObject;
  script += ".invoke('retry_backend')";
  script +=
      ".catch(error=>p.textContent=String(error));main.append(p,button);document.body.append("
      "main)}";
  return script;
}

bool is_verify_mode(const Host& host) {
  for (const auto& arg : host.backend_args) {
    if (arg == "--verify-package" || arg == "--verify-upgrade") return true;
  }
  return false;
}

void show_connection_lost(const platform::App& app, Host& host, std::string_view message) {
  if (is_verify_mode(host) && host.launch_generation.load() == 0) {
    std::string line(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    app.exit(1);
  }

  close_all_task_windows(host, app);
  host.workbench_ready.exchange(false);
  {
    auto writer = host.backend_writer.lock();
    writer->reset();
  }
  {
    auto pending = host.pending_replies.lock();
    auto entries = std::move(*pending);
    pending->clear();
    for (auto& [id, sender] : entries) sender.send(fail(std::string(kConnectionBrokenText)));
  }
  auto main = app.find_window("main");
  if (!main) return;
  (void)main->eval(connection_lost_script(message));
  (void)main->show();
}

}  // namespace morvex
