// Test helpers of the page commands: an application on the headless host whose scripted back-end
// has announced a work-bench, task windows registered in the table, and the requests that reached
// the back-end.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "platform/headless/driver.h"
#include "support/backend_fixture.h"

namespace morvex::test {

// The work-bench origin that the back-end's "ready" announces (nothing listens there).
inline constexpr const char* kWorkbench = "http://127.0.0.1:45321";
inline constexpr const char* kLoginCookie = "morvex_session";
inline constexpr const char* kLoginValue = "s3cr3t";

// The back-end's "ready" event for kWorkbench, with the login cookie and the entry page "/".
Json ready_event();

// A work-bench URL for `path`.
std::string workbench(const std::string& path);

// Gives window `label` its drop handling: the shell's own main-window handler for "main", and for
// a task window a handler that registers a drop under the window's own label.
void handle_drops(LinkApp& link, const std::string& label);

// Launches the back-end of `link` (whose script announces ready_event()) and waits until the main
// window shows the work-bench's entry page, visible.
void launch_to_workbench(LinkApp& link);

// A linked application whose back-end said "ready" and then answers every request with the
// request itself (or, with `answer` false, reads requests without answering). The main window
// shows the work-bench's entry page, visible, and handles drops.
struct DesktopApp {
  explicit DesktopApp(bool answer = true);

  // A task window on `url` (the main webview's data folder), entered in the task-window table
  // when `registered`, with its drops handled. Its label is "task-" and 32 hexadecimal digits.
  std::string open_task_window(const std::string& url, bool registered = true);

  // The page in window `label` moves to `url`.
  void go_to(const std::string& label, const std::string& url);

  // The IPC commands, called from the current page of window `label`.
  platform::headless::PendingAnswer desktop(const std::string& label, const std::string& command,
                                            Json payload = nullptr);
  platform::headless::PendingAnswer take(const std::string& label, const std::string& token,
                                         Json scope = "scope-1");

  // The request lines the back-end read so far, in order, as written and parsed.
  std::vector<std::string> request_lines();
  std::vector<Json> requests();

  // The drop tokens handed to the page of window `label`, in order.
  std::vector<std::string> tokens_given(const std::string& label);

  LinkApp link;
};

}  // namespace morvex::test
