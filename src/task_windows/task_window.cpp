/*
 * Runs the task_window IPC command. task_window reads the arguments on the UI thread and rejects
 * the call at the first failure, then hands them to request_context. Once that caller check yields
 * cookies, answer_task_window runs as a detached task: it awaits task_window_action and answers
 * the call with the outcome. task_window_action dispatches on the action name. "open" and "bind"
 * resolve the spec with the back-end before taking task_window_lock, "focus-main" re-checks the
 * account with the back-end before steering the main window, and "close" destroys the caller.
 */
#include "task_windows/task_window.h"

#include <array>
#include <utility>

#include "caller/task_window_table.h"
#include "host/requests.h"
#include "task_windows/task_windows.h"

namespace morvex {

namespace {

// The work-bench sections that "focus-main" may name.
constexpr std::array<std::string_view, 5> kMainPages = {"home", "models", "records", "materials",
                                                        "customers"};

// Matches exactly and case-sensitively against the five names; a page that is not a string never
// matches.
bool is_main_page(const Json& page) {
  if (!page.is_string()) return false;
  const auto& text = page.get_ref<const std::string&>();
  for (std::string_view name : kMainPages) {
    if (text == name) return true;
  }
  return false;
}

// "open" and "bind" after the caller check.
rt::Task<TaskWindowResult> open_or_bind(platform::Window window, platform::App app, HostHandle host,
                                        std::string action, RequestCookies cookies,
                                        std::optional<Json> payload) {
  // The back-end request gets a copy, because bind still needs the cookies afterwards.
  RequestCookies sent_cookies = cookies;
  auto resolved = co_await resolve_task_spec(host, std::move(sent_cookies), std::move(payload));
  // A failed resolve returns its own error text before the lock is ever taken.
  if (!resolved) co_return fail(std::move(resolved.error()));

  // Held to the end of the action, on every way out.
  auto guard = co_await host->task_window_lock.lock();
  // Bind needs only the spec; open also uses the resolved address and the transfer nonce.
  if (action == "bind") {
    TaskWindowSpec spec = std::move(resolved->spec);
    auto bound = co_await bind_task_window(window, host, std::move(spec), std::move(cookies));
    co_return bound;
  }
  co_return open_task_window(app, host, *resolved);
}

// The action after the caller check, answered once it ends.
rt::Task<void> answer_task_window(platform::Invoke invoke, platform::Window window,
                                  platform::App app, HostHandle host, std::string action,
                                  RequestCookies cookies, std::optional<Json> payload) {
  auto outcome =
      co_await task_window_action(std::move(window), std::move(app), std::move(host),
                                  std::move(action), std::move(cookies), std::move(payload));
  // Every outcome, failure texts included, goes back through the invoke's single answer.
  invoke.answer(std::move(outcome));
}

}  // namespace

void task_window(platform::Invoke invoke) {
  auto window = invoke.window();
  // Each step rejects the call with its own error and stops at the first failure.
  if (!window) return invoke.reject(std::move(window.error()));
  platform::App app = invoke.app();
  auto host = invoke.state<Host>();
  if (!host) return invoke.reject(std::move(host.error()));
  auto action = invoke.string_arg("action");
  if (!action) return invoke.reject(std::move(action.error()));
  auto payload = invoke.optional_arg("payload");
  if (!payload) return invoke.reject(std::move(payload.error()));

  // The caller check comes first, before any lock of the action is taken.
  request_context(
      **host, *window,
      [invoke, window = *window, app, host = *host, action = std::move(*action),
       payload = std::move(*payload)](Result<RequestCookies> cookies) mutable {
        // A failed caller check rejects the call, and no action runs.
        if (!cookies) return invoke.reject(std::move(cookies.error()));
        // The callback returns at once; the call is answered only when answer_task_window
        // finishes.
        rt::spawn_detached(answer_task_window(invoke, window, app, host, std::move(action),
                                              std::move(*cookies), std::move(payload)));
      });
}

rt::Task<TaskWindowResult> task_window_action(platform::Window window, platform::App app,
                                              HostHandle host, std::string action,
                                              RequestCookies cookies, std::optional<Json> payload) {
  // The length is only a first filter; the name test inside each case decides. Example: "shut" has
  // length 4 but is neither "open" nor "bind", so it breaks out to the unsupported text.
  switch (action.size()) {
    case 4:
      if (action == "open" || action == "bind") {
        auto outcome = co_await open_or_bind(window, app, host, std::move(action),
                                             std::move(cookies), std::move(payload));
        co_return outcome;
      }
      break;
    case 10:
      if (action == "focus-main") {
        auto outcome =
            co_await focus_main(window, app, host, std::move(cookies), std::move(payload));
        co_return outcome;
      }
      break;
    case 5:
      // close runs synchronously and needs neither the back-end nor the lock.
      if (action == "close") co_return close_task_window(*host, window);
      break;
    default:
      break;
  }
  co_return task_window_error(kUnsupportedActionText);
}

TaskWindowResult close_task_window(Host& host, const platform::Window& window) {
  // Only a window that is in the task-window table may close, and it closes only itself, since the
  // window is the caller's own.
  if (!is_task_window(host, window.label())) return task_window_error(kCloseOwnWindowOnlyText);
  // A failed destroy leaves the entry in the table; the entry leaves only with the destroyed
  // event.
  if (!window.destroy()) return task_window_error(kCloseFailedText);
  return Json(nullptr);
}

rt::Task<TaskWindowResult> focus_main(platform::Window window, platform::App app, HostHandle host,
                                      RequestCookies cookies, std::optional<Json> payload) {
  const std::string& label = window.label();
  if (!is_task_window(*host, label)) co_return task_window_error(kTaskWindowMissingText);

  // A missing payload is read as null, so its "page" is null and fails the page check.
  const Json no_payload;
  const Json& page = json_field(payload ? *payload : no_payload, "page");
  if (!is_main_page(page)) co_return task_window_error(kMainPageInvalidText);
  // Copied into an owned string so it can later be moved into the main target.
  std::string page_name = page.get<std::string>();

  // If the window's entry is gone between the check above and this point, the window has closed in
  // between.
  auto stored = copy_task_spec(*host, label);
  if (!stored) co_return task_window_error(kTaskWindowClosedText);
  const TaskWindowSpec& spec = *stored;

  // The back-end is asked about the stored task's own kind, id and workspace, never about values
  // from the payload.
  TaskSpecRequest request = task_spec_request(
      std::move(cookies),
      task_ref(json_field(spec, "kind"), json_field(spec, "id"), json_field(spec, "workspace_id")));
  auto reply = co_await request_backend(host, std::move(request));
  if (!reply) co_return fail(std::move(reply.error()));
  // The comparison is strict: a user_id of 5 in the spec against 5.0 in the reply counts as a
  // changed account, and so does a missing one against a present one.
  if (!json_equal(json_field(*reply, "user_id"), json_field(spec, "user_id"))) {
    co_return task_window_error(kAccountChangedText);
  }

  auto main = app.find_window("main");
  // Without a main window the action still succeeds with nothing done. Otherwise the target is
  // passed as compact JSON text through an optional call, which does nothing when
  // window.morvexMainTarget is undefined; the eval's result is ignored.
  if (!main) co_return Json(nullptr);
  (void)main->eval("window.morvexMainTarget?.(" +
                   compact_json(main_target(spec, std::move(page_name))) + ")");
  // The main window is brought forward whether or not the script ran.
  bring_window_forward(*main);
  co_return Json(nullptr);
}

}  // namespace morvex
