#include "shell/desktop_command.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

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

rt::Task<Result<Json>> run_desktop_command(const platform::Invoke& invoke) {
  auto command = invoke.string_arg("command");
  if (!command) co_return fail(command.error());
  auto payload = invoke.optional_arg("payload");
  if (!payload) co_return fail(payload.error());
  auto window = invoke.window();
  if (!window) co_return fail(window.error());
  const platform::App app = invoke.app();
  auto host = invoke.state<Host>();
  if (!host) co_return fail(host.error());

  auto cookies = request_context(**host, *window);
  if (!cookies) co_return fail(cookies.error());

  if (window->label() != "main") {
    if (*command == "session-changed") co_return Json(nullptr);
    if (!one_of(kTaskWindowCommands, *command)) co_return fail(std::string(kMainWindowOnlyText));
  } else {
    if (*command == "session-changed" && payload->has_value() && (*payload)->is_boolean() &&
        !(*payload)->get<bool>()) {
      close_all_task_windows(**host, app);
    }
    if (one_of(kSavesPlacement, *command)) save_placement(*window, **host);
    if (*command == "hide") {
      if (!hide_main_window(app)) co_return fail(std::string(kHideFailedText));
      co_return Json(nullptr);
    }
    if (!one_of(kForwardedCommands, *command)) {
      co_return fail(std::string(kUnknownDesktopCommandText));
    }
  }

  // The page may have moved on since the caller check: the origin sent is read anew and must
  // still lie on the work-bench, or nothing is sent.
  auto url = window->url();
  if (!url) co_return fail(std::string(kWindowUnknownText));
  if (!is_workbench_origin(**host, *url)) co_return fail(std::string(kOriginMismatchText));

  Json request = Json::object();
  request["method"] = "desktop";
  request["origin"] = url->href();
  request["command"] = std::move(*command);
  request["payload"] = payload->has_value() ? std::move(**payload) : Json(nullptr);
  request["cookies"] = std::move(*cookies);
  co_return co_await request_backend(*host, std::move(request));
}

}  // namespace

rt::Task<void> desktop_command(platform::Invoke invoke) {
  invoke.answer(co_await run_desktop_command(invoke));
}

}  // namespace morvex
