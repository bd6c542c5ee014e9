// What the task windows share: the label form, the records exchanged with the back-end and with
// pages, the title rule, strict JSON reading and comparing, the failure texts of the command, and
// the single operations on the task-window table.
//
// The table lock is taken for one operation at a time and never held across an await, a window
// operation, a back-end request or a wait for the UI thread (the UI thread takes it on a task
// window's destroyed event). task_window_lock, when held, is always taken before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "caller/request_context.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

// ---- Constants -------------------------------------------------------------------------------

inline constexpr std::string_view kTaskWindowLabelPrefix = "task-";
inline constexpr std::string_view DEFAULT_TASK_TITLE = "任务";
inline constexpr std::string_view kTaskWindowTitleSuffix = " · Morvex Agent";
inline constexpr std::string_view kTaskSpecMethod = "task-window-spec";
inline constexpr platform::LogicalSize TASK_WINDOW_SIZE{1120, 800};
inline constexpr platform::LogicalSize TASK_WINDOW_MIN_SIZE{640, 400};
// Physical pixels kept free around a fitted window; does not scale.
inline constexpr std::uint32_t TASK_WINDOW_FIT_MARGIN = 12;
// The smallest inner size that fitting asks for, physical pixels.
inline constexpr platform::PhysicalSize TASK_WINDOW_FIT_MIN{320, 240};
inline constexpr std::size_t TRANSFER_NONCE_LEN = 32;

// ---- Failure texts of task_window ------------------------------------------------------------

inline constexpr std::string_view kUnsupportedActionText = "不支持的任务窗口操作";
inline constexpr std::string_view kCloseOwnWindowOnlyText = "只能关闭当前任务窗口";
inline constexpr std::string_view kCloseFailedText = "任务窗口未能关闭";
inline constexpr std::string_view kTaskWindowMissingText = "任务窗口不存在";
inline constexpr std::string_view kMainPageInvalidText = "工作台位置无效";
inline constexpr std::string_view kTaskWindowClosedText = "任务窗口已关闭";
inline constexpr std::string_view kAccountChangedText = "登录账号已变化，请重新打开任务";
inline constexpr std::string_view kTaskInfoMissingText = "缺少任务信息";
inline constexpr std::string_view kTaskInfoInvalidText = "任务信息无效";
inline constexpr std::string_view kTransferInvalidText = "文件传递标识无效";
inline constexpr std::string_view kTaskUrlInvalidText = "任务地址无效";
inline constexpr std::string_view kTaskUrlForeignText = "任务地址不属于本机工作台";
inline constexpr std::string_view kOpenFailedText = "任务窗口未能打开，请重试";
inline constexpr std::string_view kOtherTaskText = "当前任务窗口不能切换到其他任务";
inline constexpr std::string_view kReprocessOnlyText = "只能在当前窗口继续本任务的重新处理";
inline constexpr std::string_view kDraftMismatchText = "任务与准备资料不匹配";

// ---- Records ---------------------------------------------------------------------------------

// The identity text of a spec: "user_id", "workspace_id", "kind" and "id" as compact JSON,
// joined by ":"; an integer written with a minus sign keeps it, "-0" included. Only compared.
using TaskKey = std::string;
// {"id", "kind", "workspace_id"}: a task the shell asks the back-end about on its own.
using TaskRef = Json;
// {"cookies", "method": "task-window-spec", "payload"}; request_backend adds the "id".
using TaskSpecRequest = Json;
// {"application_id", "page", "workspace_id"}: the argument of the main page's
// window.morvexMainTarget.
using MainTarget = Json;

// The result of task_window_action: the answer's JSON value or a failure text.
using TaskWindowResult = Result<Json>;

// The value under `key`, or null when the key is missing or `value` is not an object.
const Json& json_field(const Json& value, std::string_view key);

// JSON equality with number kinds kept apart: a non-negative integer, a negative integer and a
// floating-point number are never equal to one another (7, 7.0 and "7" are three values).
bool json_equal(const Json& a, const Json& b);

// Compact JSON with sorted keys (invalid UTF-8, which no parsed value holds, becomes U+FFFD).
std::string compact_json(const Json& value);

TaskKey task_key(const TaskWindowSpec& spec);
TaskRef task_ref(Json kind, Json id, Json workspace_id);
TaskSpecRequest task_spec_request(RequestCookies cookies, Json payload);
MainTarget main_target(const TaskWindowSpec& spec, std::string page);

// The task spec's "title" when it is a string (empty too), else "任务"; then " · Morvex Agent".
std::string task_window_title(const TaskWindowSpec& spec);

// False exactly for the JSON string "task".
bool is_not_task_kind(const Json& kind);

// The failure result of task_window_action, with an owned copy of the text.
TaskWindowResult task_window_error(std::string_view text);

// Posts show, unminimize and set_focus, in this order, each failure ignored.
void bring_window_forward(const platform::Window& window);

// "task-" and the 32 lower-case hex digits of a fresh version-4 UUID.
std::string new_task_window_label();

// ---- Single operations on the task-window table ------------------------------------------------

std::optional<TaskWindowSpec> copy_task_spec(Host& host, std::string_view label);
// Stores the task spec under the label, replacing any value there.
void insert_task_spec(Host& host, const std::string& label, TaskWindowSpec spec);
void remove_task_spec(Host& host, std::string_view label);
// The label of the first entry (in the table's own order) whose spec passes `test`. The test runs
// under the table lock: it must only look at the task spec.
std::optional<std::string> find_task_spec(Host& host,
                                          const std::function<bool(const TaskWindowSpec&)>& test);

}  // namespace morvex
