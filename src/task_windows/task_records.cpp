/*
 * Shared helpers for task windows: strict JSON reading, comparing and writing, the identity key,
 * the records sent to the back-end and to pages, and the operations on the host's label-to-spec
 * table. identity_json, compact_json and json_equal keep integer sign and number kind apart, so
 * keys and comparisons never merge 0 with -0 or 7 with 7.0. Each table function takes
 * host.task_windows' lock for a single lookup or change. It hands back copies, so no reference
 * into the table outlives the lock.
 */
#include "task_windows/task_records.h"

#include <cstdint>
#include <utility>

#include "base/random_id.h"

namespace morvex {

namespace {

// The classes that json_equal keeps apart: 7, -7 and 7.0 fall into one class each.
enum class NumberKind { non_negative, negative, floating };

NumberKind number_kind(const Json& value) {
  // Floats are tested first, so 7.0 counts as floating even though its value is whole.
  if (value.is_number_float()) return NumberKind::floating;
  return is_negative_integer(value) ? NumberKind::negative : NumberKind::non_negative;
}

// A value of a task's identity as compact JSON. The writer puts "-0" down as 0, which would make
// it the non-negative 0; here it stays a negative integer.
std::string identity_json(const Json& value) {
  // Example: a parsed -0 gives "-0" here, so a spec with workspace_id -0 gets a different key from
  // one with 0.
  if (is_negative_integer(value) && value.get<std::int64_t>() == 0) return "-0";
  if (value.is_array()) {
    std::string text = "[";
    for (const auto& item : value) {
      // Anything past the opening bracket means an item is already written and needs a comma
      // before the next one.
      if (text.size() > 1) text += ',';
      text += identity_json(item);
    }
    return text + "]";
  }
  if (value.is_object()) {
    std::string text = "{";
    for (auto it = value.begin(); it != value.end(); ++it) {  // keys in byte order
      if (text.size() > 1) text += ',';
      // The key goes through compact_json so that quotes and control bytes in it are escaped like
      // any string.
      text += compact_json(it.key()) + ":" + identity_json(it.value());
    }
    return text + "}";
  }
  // Strings, booleans, null and all other numbers are written exactly as compact_json writes them.
  return compact_json(value);
}

}  // namespace

// Returns a reference, so a missing key yields a static null that outlives the call rather than a
// temporary.
const Json& json_field(const Json& value, std::string_view key) {
  static const Json null_value = nullptr;
  if (!value.is_object()) return null_value;
  auto found = value.find(std::string(key));
  return found == value.end() ? null_value : *found;
}

bool json_equal(const Json& a, const Json& b) {
  // Both sides must be numbers for this branch; a number against a string falls through to the
  // type test below and is unequal.
  if (a.is_number() && b.is_number()) {
    const NumberKind kind = number_kind(a);
    // Example: 7 is non_negative and 7.0 is floating, so they differ before any value is read; -3
    // against -3 takes the int64 read.
    if (kind != number_kind(b)) return false;
    switch (kind) {
      case NumberKind::floating:
        return a.get<double>() == b.get<double>();
      case NumberKind::non_negative:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case NumberKind::negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    // Each of the three kinds returns inside the switch; this line serves only an enum value
    // outside them.
    return false;
  }
  // Non-numbers of different types, such as true against 1 or null against "", are unequal here.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus every key of a being found in b with an equal value means the two key sets
    // match.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  // Strings, booleans and null compare by the library's own equality.
  return a == b;
}

std::string compact_json(const Json& value) {
  // to_json_text fails on invalid UTF-8; the dump then replaces such bytes instead of throwing, so
  // this always returns text.
  auto text = to_json_text(value);
  if (text) return std::move(*text);
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Example: user_id 5, workspace_id "w", kind "task" and id 9 give 5:"w":"task":9; a missing field
// is written as null.
TaskKey task_key(const TaskWindowSpec& spec) {
  return identity_json(json_field(spec, "user_id")) + ":" +
         identity_json(json_field(spec, "workspace_id")) + ":" +
         identity_json(json_field(spec, "kind")) + ":" + identity_json(json_field(spec, "id"));
}

TaskRef task_ref(Json kind, Json id, Json workspace_id) {
  TaskRef ref = Json::object();
  ref["id"] = std::move(id);
  ref["kind"] = std::move(kind);
  ref["workspace_id"] = std::move(workspace_id);
  return ref;
}

TaskSpecRequest task_spec_request(RequestCookies cookies, Json payload) {
  TaskSpecRequest request = Json::object();
  request["cookies"] = std::move(cookies);
  request["method"] = std::string(kTaskSpecMethod);
  request["payload"] = std::move(payload);
  return request;
}

// Copies the spec's application_id and workspace_id; either one is null when the spec lacks it.
MainTarget main_target(const TaskWindowSpec& spec, std::string page) {
  MainTarget target = Json::object();
  target["application_id"] = json_field(spec, "application_id");
  target["page"] = std::move(page);
  target["workspace_id"] = json_field(spec, "workspace_id");
  return target;
}

std::string task_window_title(const TaskWindowSpec& spec) {
  const Json& title = json_field(spec, "title");
  // Any non-string title, including null or a missing one, falls back to the default; an empty
  // string is kept as it is.
  std::string text = title.is_string() ? title.get<std::string>() : std::string(DEFAULT_TASK_TITLE);
  text += kTaskWindowTitleSuffix;
  return text;
}

bool is_not_task_kind(const Json& kind) {
  // Anything else counts as not a task, including a missing kind, which reads as null.
  return !(kind.is_string() && kind.get_ref<const std::string&>() == "task");
}

TaskWindowResult task_window_error(std::string_view text) {
  return fail(std::string(text));
}

void bring_window_forward(const platform::Window& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
}

std::string new_task_window_label() {
  return std::string(kTaskWindowLabelPrefix) + random_identifier();
}

std::optional<TaskWindowSpec> copy_task_spec(Host& host, std::string_view label) {
  // The spec is copied out under the lock, so the caller can keep using it after the lock is
  // released.
  auto table = host.task_windows.lock();
  auto found = table->find(std::string(label));
  if (found == table->end()) return std::nullopt;
  return found->second;
}

void insert_task_spec(Host& host, const std::string& label, TaskWindowSpec spec) {
  TaskWindowSpec replaced;
  {
    auto table = host.task_windows.lock();
    // operator[] creates an empty spec when the label is new, so the same exchange serves both
    // insert and replace.
    TaskWindowSpec& slot = (*table)[label];
    replaced = std::exchange(slot, std::move(spec));
  }
  // The old value is released outside the lock.
}

void remove_task_spec(Host& host, std::string_view label) {
  TaskWindowSpec removed;
  {
    auto table = host.task_windows.lock();
    auto found = table->find(std::string(label));
    if (found == table->end()) return;
    // The spec moves into removed, which is destroyed at the function's end, after the guard's
    // scope; a missing label returns with nothing taken.
    removed = std::move(found->second);
    table->erase(found);
  }
}

std::optional<std::string> find_task_spec(Host& host,
                                          const std::function<bool(const TaskWindowSpec&)>& test) {
  auto table = host.task_windows.lock();
  for (const auto& [label, spec] : *table) {
    // The label is copied out, and the first passing entry ends the search.
    if (test(spec)) return label;
  }
  return std::nullopt;
}

}  // namespace morvex
