/*
 * Helpers for page-command tests built on LinkApp. DesktopApp's constructor installs drop handling
 * on the main window, writes a back-end script whose single step sends ready_event() and then
 * echoes or waits, and launches until the main window shows the work-bench entry page. Task
 * windows opened later get their own drop handlers, and IPC commands are sent through the headless
 * driver as if from a window's current page. Requests come back from the back-end's record file,
 * and drop tokens from the scripts the driver recorded for a window.
 */
#include "support/desktop_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/random_id.h"
#include "shell/drop_tokens.h"
#include "shell/window_events.h"

namespace morvex::test {

Json ready_event() {
  return {{"event", "ready"},
          {"origin", kWorkbench},
          {"downloads", "/tmp"},
          {"entry", "/"},
          {"cookie", {{"name", kLoginCookie}, {"value", kLoginValue}}}};
}

std::string workbench(const std::string& path) {
  return std::string(kWorkbench) + path;
}

void handle_drops(LinkApp& link, const std::string& label) {
  auto window = link.app->find_window(label);
  ASSERT_TRUE(window) << label;
  if (label == "main") {
    // The main window gets the shell's own event handler, with a fresh shared counter starting at
    // 0.
    window->on_window_event(on_main_window_event(*window, *link.app, link.host,
                                                 std::make_shared<std::atomic<std::uint64_t>>(0)));
    return;
  }
  // Task windows capture the app, Host and label by value; only drag_dropped events register a
  // drop, under this window's label, and other kinds are ignored.
  window->on_window_event([app = *link.app, host = link.host, label](platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::drag_dropped) {
      register_drop(app, *host, event.paths, label);
    }
  });
}

void launch_to_workbench(LinkApp& link) {
  EXPECT_TRUE(link.launch());
  const std::string entry = workbench("/");
  // All three must hold at once: the ready flag, the entry URL and visibility.
  EXPECT_TRUE(eventually([&] {
    return link.host->workbench_ready.load() && link.main_state().url == entry &&
           link.main_state().visible;
  }));
}

DesktopApp::DesktopApp(bool answer) {
  // Drop handling is installed before the launch, and the script is written before it, so it is
  // there when the back-end starts.
  handle_drops(link, "main");
  write_script(link.data_dir, {{"steps", Json::array({Json{{"send_json", ready_event()}}})},
                               {"then", answer ? "echo" : "wait"}});
  launch_to_workbench(link);
}

std::string DesktopApp::open_task_window(const std::string& url, bool registered) {
  const std::string label = "task-" + random_identifier();
  platform::WindowSpec window;
  window.label = label;
  // The URL is dereferenced unchecked, so `url` must parse.
  window.url = *Url::parse(url);
  window.title = "任务 · Morvex Agent";
  platform::WebviewSpec webview;
  webview.label = label;
  webview.data_directory = link.data_dir / "native-webview";
  // The table entry is made before the window is built.
  if (registered) (*link.host->task_windows.lock())[label] = Json{{"url", url}};
  auto made = link.app->build_webview_window(std::move(window), std::move(webview));
  EXPECT_TRUE(made) << (made ? "" : made.error());
  // Drop handling is added only when the window was built.
  if (made) handle_drops(link, label);
  return label;
}

void DesktopApp::go_to(const std::string& label, const std::string& url) {
  auto allowed = link.driver.page_navigation(label, url);
  ASSERT_TRUE(allowed && *allowed) << url;
}

platform::headless::PendingAnswer DesktopApp::desktop(const std::string& label,
                                                      const std::string& command, Json payload) {
  return link.driver.invoke_here(label, "desktop_command",
                                 {{"command", command}, {"payload", std::move(payload)}});
}

platform::headless::PendingAnswer DesktopApp::take(const std::string& label,
                                                   const std::string& token, Json scope) {
  return link.driver.invoke_here(label, "take_drop",
                                 {{"token", token}, {"scope", std::move(scope)}});
}

std::vector<std::string> DesktopApp::request_lines() {
  return recorded_request_lines(link.data_dir);
}

std::vector<Json> DesktopApp::requests() {
  return recorded_requests(link.data_dir);
}

std::vector<std::string> DesktopApp::tokens_given(const std::string& label) {
  static constexpr std::string_view kPrefix = "window.morvexNativeDropToken?.(\"";
  std::vector<std::string> tokens;
  auto state = link.driver.window(label);
  if (!state) return tokens;
  for (const std::string& script : state->scripts) {
    // A token is what lies between the prefix and the closing quote and parenthesis: the prefix,
    // then "abc", then the two closing characters gives "abc".
    if (script.starts_with(kPrefix) && script.ends_with("\")")) {
      tokens.push_back(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 2));
    }
  }
  return tokens;
}

}  // namespace morvex::test
