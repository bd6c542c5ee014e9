// "open" and the first half it shares with "bind": the back-end's spec for the page's payload,
// finding the task's open window, and creating a new one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "host/origin.h"
#include "host/requests.h"
#include "shell/bridge.h"
#include "shell/policy.h"
#include "shell/setup.h"
#include "task_windows/task_window.h"

namespace morvex {

namespace {

bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A non-negative product made an unsigned 32-bit count: truncated, NaN and negatives 0, capped.
std::uint32_t limit(double value) {
  // Written as a negated comparison so NaN also returns 0. For example, 800 × 1.5 = 1200.0 gives
  // 1200, and -3.0 gives 0.
  if (!(value > 0)) return 0;
  // 4294967295 is the largest uint32 value; anything at or above it saturates instead of
  // overflowing the cast.
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Frame and margin arithmetic never wraps around: 10 − 30 gives 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

std::int32_t clamp_to_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t clamp_to_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Removes "transfer" from the payload so that the back-end's spec request never carries it. A
// non-object payload or a missing key gives nullopt and leaves the payload as it was.
std::optional<Json> take_transfer(Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto found = payload.find("transfer");
  if (found == payload.end()) return std::nullopt;
  Json value = std::move(*found);
  payload.erase(found);
  return value;
}

// Only text of exactly TRANSFER_NONCE_LEN characters, each an ASCII hex digit of either case, is
// yes; a missing text is absent.
NonceCheck is_transfer_nonce(std::optional<std::string_view> text) {
  if (!text) return NonceCheck::absent;
  if (text->size() != TRANSFER_NONCE_LEN) return NonceCheck::no;
  return std::all_of(text->begin(), text->end(), is_ascii_hex_digit) ? NonceCheck::yes
                                                                     : NonceCheck::no;
}

rt::Task<Result<ResolvedTask>> resolve_task_spec(HostHandle host, RequestCookies cookies,
                                                 std::optional<Json> payload) {
  if (!payload) co_return fail(std::string(kTaskInfoMissingText));
  if (!payload->is_object()) co_return fail(std::string(kTaskInfoInvalidText));

  // An explicit null transfer is treated like a missing one.
  Json transfer = take_transfer(*payload).value_or(Json(nullptr));
  if (!transfer.is_null()) {
    std::optional<std::string_view> text;
    if (transfer.is_string()) text = transfer.get_ref<const std::string&>();
    // A non-string transfer leaves `text` empty and gives absent, so it fails like a malformed
    // nonce.
    if (is_transfer_nonce(text) != NonceCheck::yes) {
      co_return fail(std::string(kTransferInvalidText));
    }
  }

  TaskSpecRequest request = task_spec_request(std::move(cookies), std::move(*payload));
  auto reply = co_await request_backend(host, std::move(request));
  if (!reply) co_return fail(std::move(reply.error()));

  // The reply is the spec; its "url" must be a string that parses and lies on the workbench origin
  // before any window is opened.
  const Json& address = json_field(*reply, "url");
  if (!address.is_string()) co_return fail(std::string(kTaskUrlInvalidText));
  auto url = Url::parse(address.get_ref<const std::string&>());
  if (!url) co_return fail(std::string(kTaskUrlInvalidText));
  if (!is_workbench_origin(*host, *url)) co_return fail(std::string(kTaskUrlForeignText));

  // The transfer is kept beside the spec so that it can be handed to the page, either now or after
  // load.
  ResolvedTask resolved{std::move(*reply), std::move(*url), std::move(transfer)};
  co_return resolved;
}

bool task_window_matches(const TaskWindowSpec& stored, const TaskWindowSpec& spec,
                         const TaskKey& spec_key) {
  // A stored draft window also matches a spec whose draft_id is that draft's id for the same user
  // and workspace. That way, a task made from a draft opens in the draft's window.
  if (task_key(stored) == spec_key) return true;
  const Json& kind = json_field(stored, "kind");
  return kind.is_string() && kind.get_ref<const std::string&>() == "draft" &&
         json_equal(json_field(stored, "id"), json_field(spec, "draft_id")) &&
         json_equal(json_field(stored, "user_id"), json_field(spec, "user_id")) &&
         json_equal(json_field(stored, "workspace_id"), json_field(spec, "workspace_id"));
}

std::optional<std::string> find_open_task_window(Host& host, const TaskWindowSpec& spec) {
  // The spec's key is computed once, outside the predicate that find_task_spec applies to each
  // stored entry.
  const TaskKey key = task_key(spec);
  return find_task_spec(
      host, [&](const TaskWindowSpec& stored) { return task_window_matches(stored, spec, key); });
}

TaskWindowResult open_task_window(const platform::App& app, const HostHandle& host,
                                  const ResolvedTask& task) {
  if (auto label = find_open_task_window(*host, task.spec)) {
    if (auto window = app.find_window(*label)) {
      // An open window receives the transfer through its page hook; a new window gets it in its
      // init script.
      if (!task.transfer.is_null()) {
        (void)window->eval("window.morvexTaskTransfer?.(" + compact_json(task.transfer) + ")");
      }
      bring_window_forward(*window);
      // Answers with the resolved spec, not the stored one.
      return task.spec;
    }
    // The entry outlived its window: drop it and open a new one.
    remove_task_spec(*host, *label);
  }
  // Also reached when no entry matched or when the matching entry's window had gone.
  return create_task_window(app, host, task.spec, task.url, task.transfer);
}

std::string task_init_script(const TaskWindowSpec& spec, const Json& transfer) {
  Json pending = Json::array();
  // Pending is an empty array, or an array with the single transfer.
  if (!transfer.is_null()) pending.push_back(transfer);
  std::string script = "window.morvexTaskWindow=";
  script += compact_json(spec);
  script += ";window.morvexTaskTransferPending=";
  script += compact_json(pending);
  script += ";\n";
  // The two globals are set in the same script before the bridge code, so they exist when it runs.
  script += BRIDGE_SCRIPT;
  return script;
}

TaskWindowBuild task_window_build(const HostHandle& host, const std::string& label,
                                  const TaskWindowSpec& spec, const Url& url,
                                  const Json& transfer) {
  TaskWindowBuild build;
  build.window.label = label;
  build.window.url = url;
  build.window.title = task_window_title(spec);
  build.window.inner_size = TASK_WINDOW_SIZE;
  build.window.min_inner_size = TASK_WINDOW_MIN_SIZE;
  build.window.visible = false;
  build.window.centered = true;

  build.webview.label = label;
  // Shares the main window's webview data folder and browser arguments.
  build.webview.data_directory = host->data_dir / kWebviewDataFolder;
  build.webview.init_scripts.push_back(
      platform::InitScript{task_init_script(spec, transfer), true});
  build.webview.browser_args = WEBVIEW_BROWSER_ARGS;
  build.webview.on_navigation = on_task_navigation(host);
  build.webview.on_new_window = on_new_window();
  build.webview.on_download = on_task_download(host);
  return build;
}

TaskWindowResult create_task_window(const platform::App& app, const HostHandle& host,
                                    const TaskWindowSpec& spec, const Url& url,
                                    const Json& transfer) {
  // A fresh label for each window, so each window's entry is separate.
  const std::string label = new_task_window_label();
  // In the table before the window exists, so its page's first command passes the caller check.
  insert_task_spec(*host, label, spec);

  TaskWindowBuild build = task_window_build(host, label, spec, url, transfer);
  auto window = app.build_webview_window(std::move(build.window), std::move(build.webview));
  if (!window) {
    // Undoes the early insert so that a failed build leaves no entry behind.
    remove_task_spec(*host, label);
    return task_window_error(kOpenFailedText);
  }

  // Fitted before the first show, so the window appears at its fitted size and position.
  fit_task_window(*window);
  window->on_window_event(on_task_window_event(*window, app, label, host));
  // A window ended before its handler was attached reports its end to nobody: its entry goes now.
  // (The destroyed flag is set before the handlers are collected, so one of the two removes it.)
  if (window->is_destroyed()) remove_task_spec(*host, label);
  bring_window_forward(*window);
  return spec;
}

TaskWindowFit task_window_fit(const platform::Monitor& monitor, platform::PhysicalSize outer,
                              platform::PhysicalSize inner) {
  // Frame sizes come from outer minus inner; an inner size larger than the outer one gives a zero
  // frame.
  const std::uint64_t frame_w = saturating_sub(outer.width, inner.width);
  const std::uint64_t frame_h = saturating_sub(outer.height, inner.height);
  const std::uint64_t area_w = monitor.work_area_size.width;
  const std::uint64_t area_h = monitor.work_area_size.height;

  // The width is the smaller of the work area less the frame and margin, and the default width
  // scaled to the monitor. For example, a 1000-wide area with a 20 frame and a 40 margin allows at
  // most 940. If the scaled default is 1200, then 940 is taken.
  const std::uint64_t w =
      std::min<std::uint64_t>(saturating_sub(area_w, frame_w + TASK_WINDOW_FIT_MARGIN),
                              limit(TASK_WINDOW_SIZE.width * monitor.scale_factor));
  const std::uint64_t h =
      std::min<std::uint64_t>(saturating_sub(area_h, frame_h + TASK_WINDOW_FIT_MARGIN),
                              limit(TASK_WINDOW_SIZE.height * monitor.scale_factor));

  TaskWindowFit fit;
  // The fit minimum wins over the work-area limit, so on a small monitor the window may exceed the
  // area.
  fit.inner_size = {clamp_to_u32(std::max<std::uint64_t>(w, TASK_WINDOW_FIT_MIN.width)),
                    clamp_to_u32(std::max<std::uint64_t>(h, TASK_WINDOW_FIT_MIN.height))};
  // The outer size adds the frame back, because set_size takes the outer frame.
  fit.outer_size = {clamp_to_u32(std::uint64_t{fit.inner_size.width} + frame_w),
                    clamp_to_u32(std::uint64_t{fit.inner_size.height} + frame_h)};
  // Centred in the work area using the width before the minimum is applied. The 64-bit sums are
  // clamped to the int32 range.
  fit.position = {clamp_to_i32(std::int64_t{monitor.work_area_position.x} +
                               static_cast<std::int64_t>(saturating_sub(area_w, w + frame_w) / 2)),
                  clamp_to_i32(std::int64_t{monitor.work_area_position.y} +
                               static_cast<std::int64_t>(saturating_sub(area_h, h + frame_h) / 2))};
  return fit;
}

void fit_task_window(const platform::Window& window) {
  auto monitor = window.current_monitor();
  // With no current monitor, or any failed query, the window keeps its built size and centred
  // position.
  if (!monitor || !*monitor) return;
  auto outer = window.outer_size();
  if (!outer) return;
  auto inner = window.inner_size();
  if (!inner) return;
  const TaskWindowFit fit = task_window_fit(**monitor, *outer, *inner);
  // The host sizes windows by their outer frame: the inner size asked for plus the frame.
  (void)window.set_size(fit.outer_size);
  (void)window.set_position(fit.position);
}

}  // namespace morvex
