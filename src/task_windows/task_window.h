// The command task_window and its four actions: "open" and "bind" (after a shared first half that
// asks the back-end for the task's spec), "focus-main" and "close"; the creation, fitting and event
// handling of task windows.
//
// The caller check runs on the UI thread as the call arrives; every action then runs on an async
// runtime worker. Window builds and window queries block that worker until the UI thread answers;
// only back-end replies and task_window_lock suspend it. "open" and "bind" hold task_window_lock
// from the end of their address checks to the end of the action; "focus-main" and "close" never
// take it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "base/url.h"
#include "caller/request_context.h"
#include "host/host.h"
#include "platform/app.h"
#include "task_windows/task_records.h"

namespace morvex {

// The frame of the four actions after the caller check (task_window runs it as the call arrives
// and hands its cookies in): dispatch on the action name, the action.
rt::Task<TaskWindowResult> task_window_action(platform::Window window, platform::App app,
                                              HostHandle host, std::string action,
                                              RequestCookies cookies, std::optional<Json> payload);

// ---- "close" ----

// Destroys the calling task window; its entry leaves the table with its destroyed event.
TaskWindowResult close_task_window(Host& host, const platform::Window& window);

// ---- "focus-main" ----

// Brings the main window forward at one of five work-bench sections of the caller's task, after
// the back-end has confirmed that the login still is the task's account.
rt::Task<TaskWindowResult> focus_main(platform::Window window, platform::App app, HostHandle host,
                                      RequestCookies cookies, std::optional<Json> payload);

// ---- The first half of "open" and "bind" ----

// The back-end's spec for the page's payload, its parsed address and the page's transfer nonce.
struct ResolvedTask {
  TaskWindowSpec spec;
  Url url;
  Json transfer;  // null, or a string of 32 hex digits
};

enum class NonceCheck { absent, no, yes };

// Removes the member "transfer" from the object and gives its value; none without one.
std::optional<Json> take_transfer(Json& payload);
// yes exactly for 32 ASCII hex digits (either case).
NonceCheck is_transfer_nonce(std::optional<std::string_view> text);

// Checks the payload and its transfer nonce, asks the back-end, checks the reply's address.
rt::Task<Result<ResolvedTask>> resolve_task_spec(HostHandle host, RequestCookies cookies,
                                                 std::optional<Json> payload);

// ---- "open" (task_window_lock held) ----

// Whether the stored spec serves the requested one: the same TaskKey, or the stored draft that the
// requested task was made from (same account and workspace). `spec_key` is task_key(spec).
bool task_window_matches(const TaskWindowSpec& stored, const TaskWindowSpec& spec,
                         const TaskKey& spec_key);
// The label of the first entry that serves the task spec.
std::optional<std::string> find_open_task_window(Host& host, const TaskWindowSpec& spec);

// Finds the task's open window (brought forward, the nonce handed to its page) or creates one.
TaskWindowResult open_task_window(const platform::App& app, const HostHandle& host,
                                  const ResolvedTask& task);

// "window.morvexTaskWindow=" spec ";window.morvexTaskTransferPending=" [nonce] ";\n" bridge.
std::string task_init_script(const TaskWindowSpec& spec, const Json& transfer);

struct TaskWindowBuild {
  platform::WindowSpec window;
  platform::WebviewSpec webview;
};
// The window and webview a new task window is built from: hidden, centred, the shared profile.
TaskWindowBuild task_window_build(const HostHandle& host, const std::string& label,
                                  const TaskWindowSpec& spec, const Url& url, const Json& transfer);

// A new task window for the task spec, entered in the table, fitted, handled and shown.
TaskWindowResult create_task_window(const platform::App& app, const HostHandle& host,
                                    const TaskWindowSpec& spec, const Url& url,
                                    const Json& transfer);

// Where a window with this frame goes in the monitor's work area. `inner_size` is the inner size
// asked for (at least TASK_WINDOW_FIT_MIN), `outer_size` the same with the frame added (what the
// host's set_size takes), `position` the outer position that centres the unfloored frame.
struct TaskWindowFit {
  platform::PhysicalSize inner_size;
  platform::PhysicalSize outer_size;
  platform::PhysicalPosition position;
};
TaskWindowFit task_window_fit(const platform::Monitor& monitor, platform::PhysicalSize outer,
                              platform::PhysicalSize inner);
// Fits the window to its current monitor's work area; does nothing when a query fails.
void fit_task_window(const platform::Window& window);

// ---- "bind" (task_window_lock held) ----

// Lets the calling window follow its task re-processed, or its draft become a task.
rt::Task<TaskWindowResult> bind_task_window(platform::Window window, HostHandle host,
                                            TaskWindowSpec spec, RequestCookies cookies);

// ---- Events ----

// The handler of every task window: a close request is refused and the page asked through
// window.morvexCloseTaskWindow; destroyed removes the entry; dropped files become a drop token of
// this window. Holds the window and the application weakly.
platform::WindowEventHandler on_task_window_event(const platform::Window& window,
                                                  const platform::App& app, std::string label,
                                                  HostHandle host);

}  // namespace morvex
