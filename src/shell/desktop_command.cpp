#include "shell/desktop_command.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "caller/request_context.h"
#include "caller/task_window_table.h"
#include "host/origin.h"
#include "host/requests.h"
#include "shell/placement.h"
#include "shell/setup.h"

namespace morvex {

namespace {

// What a task window may send on to the back-end.
constexpr std::array<std::string_view, 5> kTaskWindowCommands = {
    "drop-status", "update-state", "work-directory", "preferences-get", "shell-configuration"};

// Everything the main window may send on to the back-end ("hide" is the shell's own).
constexpr std::array<std::string_view, 14> kForwardedCommands = {
    "exit",           "restart",         "enter-workbench",     "toggle-drop",    "apply-updates",
    "data-directory", "preferences-set", "choose-directory",    "drop-status",    "update-state",
    "work-directory", "preferences-get", "shell-configuration", "session-changed"};

// Commands before which the main window's placement is saved.
constexpr std::array<std::string_view, 4> kSavesPlacement = {"enter-workbench", "restart", "hide",
                                                             "exit"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One call after its caller check, on the UI thread, where the window steps run inline.
struct DesktopCall {
  platform::Invoke invoke;
  platform::Window window;
  platform::App app;
  HostHandle host;
  std::string command;
  std::optional<Json> payload;
  Instant deadline;
};

void carry_out(DesktopCall call, RequestCookies cookies) {
  const std::string& command = call.command;
  if (call.window.label() != "main") {
    if (command == "session-changed") return call.invoke.resolve(nullptr);
    if (!one_of(kTaskWindowCommands, command)) {
      return call.invoke.reject(std::string(kMainWindowOnlyText));
    }
  } else {
    if (command == "session-changed" && call.payload && call.payload->is_boolean() &&
        !call.payload->get<bool>()) {
      close_all_task_windows(*call.host, call.app);
    }
    if (one_of(kSavesPlacement, command)) save_placement(call.window, *call.host);
    if (command == "hide") {
      if (!hide_main_window(call.app)) return call.invoke.reject(std::string(kHideFailedText));
      return call.invoke.resolve(nullptr);
    }
    if (!one_of(kForwardedCommands, command)) {
      return call.invoke.reject(std::string(kUnknownDesktopCommandText));
    }
  }

  // The page may have moved on since the caller check: the origin sent is read anew and must
  // still lie on the work-bench, or nothing is sent.
  auto url = call.window.url();
  if (!url) return call.invoke.reject(std::string(kWindowUnknownText));
  if (!is_workbench_origin(*call.host, *url)) {
    return call.invoke.reject(std::string(kOriginMismatchText));
  }

  Json request = Json::object();
  request["method"] = "desktop";
  request["origin"] = url->href();
  request["command"] = std::move(call.command);
  request["payload"] = call.payload ? std::move(*call.payload) : Json(nullptr);
  request["cookies"] = std::move(cookies);
  request_backend_then(
      call.host, std::move(request), call.deadline, ui_completion_thread(call.app),
      [invoke = call.invoke](Result<Json> outcome) { invoke.answer(std::move(outcome)); });
}

}  // namespace

void desktop_command(platform::Invoke invoke) {
  // The back-end's limit counts from the page's call.
  const Instant deadline = Clock::now() + DESKTOP_RESULT_TIMEOUT;
  auto command = invoke.string_arg("command");
  if (!command) return invoke.reject(std::move(command.error()));
  auto payload = invoke.optional_arg("payload");
  if (!payload) return invoke.reject(std::move(payload.error()));
  auto window = invoke.window();
  if (!window) return invoke.reject(std::move(window.error()));
  auto host = invoke.state<Host>();
  if (!host) return invoke.reject(std::move(host.error()));

  auto call = std::make_shared<DesktopCall>(DesktopCall{
      invoke, *window, invoke.app(), *host, std::move(*command), std::move(*payload), deadline});
  request_context(**host, *window, [call](Result<RequestCookies> cookies) {
    if (!cookies) return call->invoke.reject(std::move(cookies.error()));
    carry_out(std::move(*call), std::move(*cookies));
  });
}

}  // namespace morvex
