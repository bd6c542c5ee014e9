// The real shell under a steady stream of page calls: the main window and a task window each make
// thousands of concurrent calls of every kind a page can make (desktop commands the back-end
// answers, commands the shell refuses itself, retry_backend and take_drop refusals, commands that
// do not exist), reload midway with calls still in flight, and carry on. Every call must get
// exactly one answer, the right one, and the shell must live on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "host/dispatch.h"
#include "shell/desktop_command.h"
#include "shell/take_drop.h"
#include "support/shell_run.h"

namespace morvex {
namespace {

using namespace std::chrono_literals;

// Each page runs batches of concurrent calls, one batch every 100 ms: first kBefore batches, then
// one more that it leaves in flight as it reloads itself, then kAfter batches in the new document.
// Per phase it reports, for every kind of call, how often each outcome came, how many calls were
// made and settled, and how many answers the relay handed the document under an id already
// answered.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>soak</title></head><body><script>
const role = location.pathname === "/task" ? "task" : "main";
const kBefore = 20, kAfter = 40, kPerBatch = 250;
const report = (kind, data) => fetch("/report?kind=" + role + "-" + kind + "&data=" +
    encodeURIComponent(JSON.stringify(data)), { cache: "no-store" });
const answers = new Map();
let repeated = 0;
document.addEventListener("morvex-ipc-response", (event) => {
  try {
    const id = JSON.parse(event.detail).id;
    if (answers.has(id)) ++repeated;
    answers.set(id, true);
  } catch (failure) {}
});
const calls = [
  ["desktop", () => window.morvexDesktop("drop-status")],
  ["refused", () => window.morvexDesktop(role === "main" ? "no-such-command" : "restart")],
  ["retry", () => window.__MORVEX__.invoke("retry_backend")],
  ["take-drop", () => window.__MORVEX__.invoke("take_drop",
      { token: "0123456789abcdef0123456789abcdef", scope: "soak" })],
  ["unknown", () => window.__MORVEX__.invoke("no_such_command")],
];
const text = (value) => typeof value === "string" ? value : JSON.stringify(value);
const stats = { made: 0, settled: 0, outcomes: {} };
const call = (i) => {
  const [kind, make] = calls[i % calls.length];
  ++stats.made;
  let settled = false;
  const note = (outcome) => {
    if (settled) return;
    settled = true;
    ++stats.settled;
    const seen = stats.outcomes[kind] || (stats.outcomes[kind] = {});
    seen[outcome] = (seen[outcome] || 0) + 1;
  };
  return make().then((value) => note("ok " + text(value)), (error) => note("error " + text(error)));
};
const batch = (n) => {
  const all = [];
  for (let i = 0; i < kPerBatch; ++i) all.push(call(n * kPerBatch + i));
  return Promise.all(all);
};
const pause = () => new Promise((resolve) => setTimeout(resolve, 100));
const run = async () => {
  const after = sessionStorage.getItem("soak-reloaded") === "1";
  if (!after && role === "main") {
    await window.morvexTaskWindowCommand("open", { kind: "task", id: 1 });
  }
  for (let n = 0; n < (after ? kAfter : kBefore); ++n) {
    await batch(n);
    await pause();
  }
  await report(after ? "after" : "before", { ...stats, repeated });
  if (after) return;
  sessionStorage.setItem("soak-reloaded", "1");
  batch(kBefore);
  location.reload();
};
document.addEventListener("morvex-native-ready", () => run());
fetch("/report?kind=loaded&data=" + encodeURIComponent(JSON.stringify(location.href)));
</script></body></html>
)HTML";

class SoakEndToEnd : public test::ShellEndToEnd {
 protected:
  SoakEndToEnd() : ShellEndToEnd("soak_backend.py") {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve_workbench(kPage);
    server.route("/task", {200, "text/html; charset=utf-8", {}, kPage});
  }
};

// What each kind of call must be answered with, in the main window and in a task window.
Json expected_outcomes(const std::string& role) {
  auto error = [](std::string_view text) { return "error " + std::string(text); };
  return {
      {"desktop", "ok " + Json{{"command", "drop-status"}, {"method", "desktop"}}.dump()},
      {"refused", error(role == "main" ? kUnknownDesktopCommandText : kMainWindowOnlyText)},
      {"retry", error(kWorkbenchRunningText)},
      {"take-drop", error(kDropExpiredText)},
      {"unknown", error("Command no_such_command not allowed by ACL")},
  };
}

TEST_F(SoakEndToEnd, EveryCallOfAStreamFromTwoWindowsIsAnsweredOnceAndTheShellLivesOn) {
  // The optimised build is what users run, and its timing is what the engine's faults need:
  // scripts/test names it here.
  const char* program = std::getenv("MORVEX_SOAK_AGENT");
  ASSERT_NO_FATAL_FAILURE(
      start({{"event", "ready"},
             {"origin", server.origin()},
             {"downloads", "/tmp"},
             {"cookie", {{"name", "morvex_session"}, {"value", "soak"}}}},
            program ? std::optional<std::filesystem::path>(program) : std::nullopt));
  for (const std::string role : {"main", "task"}) {
    for (const std::string phase : {"before", "after"}) {
      auto stats = report_of(role + "-" + phase, 120s);
      auto state = agent->try_wait();
      ASSERT_TRUE(state && !state->has_value())
          << "the shell died (" << role << " " << phase << ")";
      ASSERT_TRUE(stats) << role << " " << phase;
      SCOPED_TRACE(role + " " + phase);
      const int made = (*stats)["made"].get<int>();
      EXPECT_EQ(made, (phase == "before" ? 20 : 40) * 250);
      EXPECT_EQ((*stats)["settled"], made);
      EXPECT_EQ((*stats)["repeated"], 0);
      const Json outcomes = expected_outcomes(role);
      Json expected = Json::object();
      for (const auto& [kind, outcome] : outcomes.items()) {
        expected[kind] = {{outcome.get<std::string>(), made / 5}};
      }
      EXPECT_EQ((*stats)["outcomes"], expected);
    }
  }
}

}  // namespace
}  // namespace morvex
