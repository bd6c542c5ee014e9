// Test helpers of the task-window command: an application on the headless host whose scripted
// back-end said "ready" and then answers the requests that follow, in order, with given replies.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "platform/headless/driver.h"
#include "support/desktop_fixture.h"

namespace morvex::test {

// A reply that carries a result, and one that refuses with the back-end's own text.
Json ok_reply(Json result);
Json error_reply(std::string text);

// A reply that the back-end sends only once the file `gate` exists in the data directory.
Json gated_reply(std::string gate, Json reply);

struct TaskDesk {
  // `replies`: the back-end answers the n-th request after "ready" with replies[n]; it reads the
  // requests beyond them without answering.
  explicit TaskDesk(std::vector<Json> replies = {});

  // The command task_window from the current page of window `label`; `payload` is left out of
  // the arguments when it is absent.
  platform::headless::PendingAnswer command(const std::string& label, const std::string& action,
                                            std::optional<Json> payload = std::nullopt);
  // The same, waited for (a hang guard only).
  Result<Json> run(const std::string& label, const std::string& action,
                   std::optional<Json> payload = std::nullopt);

  // Lets a gated reply go.
  void open_gate(const std::string& gate);

  // A window on spec["url"] in the shared profile, with `spec` entered in the table under its
  // label (no handler of the task windows attached).
  std::string plain_task_window(const Json& spec);

  // The request lines the back-end read so far, as written, and parsed.
  std::vector<std::string> request_lines();
  std::vector<Json> requests();
  // Labels of the live windows that are not "main".
  std::vector<std::string> task_labels();
  std::optional<Json> stored(const std::string& label);

  LinkApp link;
};

}  // namespace morvex::test
