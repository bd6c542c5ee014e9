#include "host/origin.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "host/requests.h"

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

namespace {

// The start page, where the message is shown through its own hook.
const std::string& start_page_href() {
  static const std::string href = platform::app_page_url("index.html").href();
  return href;
}

// Brings the remembered message into the main webview as far as its state allows: into the page
// it shows, or, when that is the engine's error page, back to the start page first. Nothing while
// a load is under way (its end comes back here) or no message is remembered. Any thread; the
// window operations are posted in order.
void show_lost_link_page(const platform::Window& main, Host& host) {
  std::optional<std::string> script;
  bool back_to_start = false;
  {
    auto page = host.main_page.lock();
    if (!page->lost_message) return;
    switch (page->load) {
      case MainPage::Load::loaded:
        script = connection_lost_script(*page->lost_message);
        break;
      case MainPage::Load::failed:
        back_to_start = true;
        page->load = MainPage::Load::under_way;
        break;
      case MainPage::Load::under_way:
        break;
    }
  }
  if (script) (void)main.eval(std::move(*script));
  if (back_to_start) (void)main.navigate(platform::app_page_url("index.html"));
}

}  // namespace

platform::PageLoadHandler on_main_page_load(const HostHandle& host_handle) {
  // Host outlives the main window; the webview holding a reference to it would gain nothing.
  return [weak = std::weak_ptr<Host>(host_handle)](const platform::Window& main,
                                                   const platform::PageLoad& load) {
    auto host = weak.lock();
    if (!host) return;
    {
      auto page = host->main_page.lock();
      // An error page in place of the start page itself takes the message as any page does:
      // going back there would only repeat the failure.
      const bool error_page = load.failed && load.url != start_page_href();
      page->load = error_page ? MainPage::Load::failed : MainPage::Load::loaded;
    }
    show_lost_link_page(main, *host);
  };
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

  if (host.windows.close_task_windows) host.windows.close_task_windows(app, host);
  host.workbench_ready.exchange(false);
  {
    auto writer = host.backend_writer.lock();
    writer->reset();
  }
  {
    // Taken out under the lock, answered after it.
    PendingReplies entries;
    entries.swap(*host.pending_replies.lock());
    for (auto& [id, sender] : entries) {
      sender.send_and_close(fail(std::string(kConnectionBrokenText)));
    }
  }
  host.main_page.lock()->lost_message = std::string(message);
  auto main = app.find_window("main");
  if (!main) return;
  show_lost_link_page(*main, host);
  show_main_unfocused(app);
}

void show_main_unfocused(const platform::App& app) {
  (void)app.run_on_ui_thread([weak = platform::WeakApp(app)] {
    auto app = weak.lock();
    if (!app) return;
    auto main = app->find_window("main");
    if (!main) return;
    // Some window managers keep a minimised window mapped and restore it only when it is
    // activated: it is hidden first, and shown as a hidden window is.
    if (auto minimized = main->is_minimized(); minimized && *minimized) {
      (void)main->hide();
      (void)main->unminimize();
    }
    (void)main->show();
  });
}

}  // namespace morvex
