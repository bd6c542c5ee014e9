/*
 * Drives task windows against a scripted back-end for the tests. TaskDesk turns a list of replies
 * into the back-end's script: the ready event first, then one awaited request per reply, where
 * gated replies also wait for a file. It then launches to the work-bench. Tests call command() or
 * run() to send task_window actions to a window, open_gate() to release a gated reply, and read
 * back the recorded requests, the live task windows and the host's stored window specs.
 */
#include "task_windows/task_fixture.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/random_id.h"

namespace morvex::test {

Json ok_reply(Json result) {
  return {{"ok", true}, {"result", std::move(result)}};
}

Json error_reply(std::string text) {
  return {{"ok", false}, {"error", std::move(text)}};
}

// A reply wrapped this way is held back by the script until open_gate() creates the file named
// `gate`.
Json gated_reply(std::string gate, Json reply) {
  return {{"gate", std::move(gate)}, {"reply", std::move(reply)}};
}

TaskDesk::TaskDesk(std::vector<Json> replies) {
  handle_drops(link, "main");
  Json steps = Json::array({Json{{"send_json", ready_event()}}});
  // Replies are matched to requests only by order: the first request received gets the first
  // reply, and so on. Once the list is used up, the script waits.
  for (Json& reply : replies) {
    steps.push_back({{"await_request", true}});
    if (reply.contains("gate")) {
      steps.push_back({{"await_file", reply["gate"]}});
      steps.push_back({{"reply", std::move(reply["reply"])}});
    } else {
      // Moving out of `replies` is fine here, because the vector is a by-value copy owned by this
      // constructor.
      steps.push_back({{"reply", std::move(reply)}});
    }
  }
  write_script(link.data_dir, {{"steps", std::move(steps)}, {"then", "wait"}});
  launch_to_workbench(link);
}

// The returned answer is still pending, so a test can act, for example open a gate, before waiting
// for it.
platform::headless::PendingAnswer TaskDesk::command(const std::string& label,
                                                    const std::string& action,
                                                    std::optional<Json> payload) {
  Json args = {{"action", action}};
  if (payload) args["payload"] = std::move(*payload);
  return link.driver.invoke_here(label, "task_window", std::move(args));
}

Result<Json> TaskDesk::run(const std::string& label, const std::string& action,
                           std::optional<Json> payload) {
  return command(label, action, std::move(payload)).wait();
}

void TaskDesk::open_gate(const std::string& gate) {
  // Only the file's existence matters to the await_file step; it is written empty.
  write_text(link.data_dir / gate, "");
}

// The spec must hold a "url" string that parses, because the parse result is dereferenced without
// a check. The spec is registered under the new label before the window is built, so the table
// already holds it while the window is being made.
std::string TaskDesk::plain_task_window(const Json& spec) {
  const std::string label = "task-" + random_identifier();
  platform::WindowSpec window;
  window.label = label;
  window.url = *Url::parse(spec["url"].get<std::string>());
  platform::WebviewSpec webview;
  webview.label = label;
  webview.data_directory = link.data_dir / "native-webview";
  (*link.host->task_windows.lock())[label] = spec;
  auto made = link.app->build_webview_window(std::move(window), std::move(webview));
  // A failed build is reported as a test failure, but the label is still returned.
  EXPECT_TRUE(made) << (made ? "" : made.error());
  return label;
}

std::vector<std::string> TaskDesk::request_lines() {
  return recorded_request_lines(link.data_dir);
}

std::vector<Json> TaskDesk::requests() {
  return recorded_requests(link.data_dir);
}

// The "main" window and windows already destroyed are left out.
std::vector<std::string> TaskDesk::task_labels() {
  std::vector<std::string> labels;
  for (const std::string& label : link.driver.window_labels()) {
    auto state = link.driver.window(label);
    if (label != "main" && state && !state->destroyed) labels.push_back(label);
  }
  return labels;
}

// Returns a copy taken under the table's lock, so the caller never holds the lock.
std::optional<Json> TaskDesk::stored(const std::string& label) {
  auto table = link.host->task_windows.lock();
  auto found = table->find(label);
  if (found == table->end()) return std::nullopt;
  return found->second;
}

}  // namespace morvex::test
