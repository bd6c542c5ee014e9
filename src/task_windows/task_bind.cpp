// "bind": the calling task window follows its task when the task is processed again, or when the
// draft it shows has become a task.
#include <utility>

#include "host/requests.h"
#include "task_windows/task_window.h"

namespace morvex {

namespace {

bool is_draft_kind(const Json& kind) {
  return kind.is_string() && kind.get_ref<const std::string&>() == "draft";
}

}  // namespace

rt::Task<TaskWindowResult> bind_task_window(platform::Window window, HostHandle host,
                                            TaskWindowSpec spec, RequestCookies cookies) {
  const std::string& label = window.label();
  auto stored = copy_task_spec(*host, label);
  if (!stored) co_return task_window_error(kTaskWindowMissingText);
  const TaskWindowSpec& current = *stored;

  if (is_not_task_kind(json_field(spec, "kind")) ||
      !json_equal(json_field(current, "user_id"), json_field(spec, "user_id")) ||
      !json_equal(json_field(current, "workspace_id"), json_field(spec, "workspace_id"))) {
    co_return task_window_error(kOtherTaskText);
  }

  const Json& kind = json_field(current, "kind");
  if (is_draft_kind(kind)) {
    // The back-end confirms that the draft became this task.
    TaskSpecRequest request = task_spec_request(
        std::move(cookies),
        task_ref("draft", json_field(current, "id"), json_field(current, "workspace_id")));
    auto confirmed = co_await request_backend(host, std::move(request));
    if (!confirmed) co_return fail(std::move(confirmed.error()));
    if (task_key(*confirmed) != task_key(spec)) co_return task_window_error(kDraftMismatchText);
  } else if (is_not_task_kind(kind) ||
             !json_equal(json_field(spec, "previous_task_id"), json_field(current, "id"))) {
    co_return task_window_error(kReprocessOnlyText);
  }

  insert_task_spec(*host, label, spec);
  // A window destroyed while the confirmation was outstanding has already left the table (or
  // leaves it now): no entry may outlive it.
  if (window.is_destroyed()) remove_task_spec(*host, label);
  (void)window.set_title(task_window_title(spec));
  co_return spec;
}

}  // namespace morvex
