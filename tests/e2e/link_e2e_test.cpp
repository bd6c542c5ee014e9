// The back-end link of the real shell (morvex-agent on the GTK host, under the test's X server)
// under pressure, with a scripted back-end and a work-bench page served by the test: a back-end
// that stops reading, one that floods the shell with events, and one that ends while a child of it
// keeps its output open.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/shell_run.h"

namespace morvex {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStoppedText = "后台未能连接或已停止，请查看本机日志后重新打开。";
constexpr std::string_view kBrokenText = "工作台连接已中断";
constexpr int kBurst = 30;

// The page reports the show targets it is handed, the connection-lost message (through the start
// page's hook, which it defines too) and, on "/command", runs a burst of large desktop commands
// followed by one that the shell answers by itself, or a single command.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>work-bench</title></head>
<body><script>
const report = (kind, data) => fetch("/report?kind=" + encodeURIComponent(kind) + "&data=" +
    encodeURIComponent(JSON.stringify(data === undefined ? null : data)), { cache: "no-store" });
const text = (failure) => failure && typeof failure.message === "string" && failure.message !== ""
    ? failure.message : String(failure);
const run = (kind, command, payload) => window.morvexDesktop(command, payload).then(
    (answer) => report(kind, { answer }), (failure) => report(kind, { failure: text(failure) }));
window.morvexNativeError = (message) => report("lost", message);
window.morvexNativeShowTarget = (url) => report("show-target", url);
let done = "";
const poll = async () => {
  try {
    const command = await (await fetch("/command", { cache: "no-store" })).text();
    if (command !== done) {
      done = command;
      if (command === "burst") {
        const big = { text: "x".repeat(100000) };
        for (let i = 0; i < 30; ++i) run("big-" + i, "drop-status", big);
        run("own", "no-such-command");
      } else if (command === "one") {
        run("one", "drop-status");
      }
    }
  } catch (failure) {}
  setTimeout(poll, 50);
};
report("loaded", location.href);
poll();
</script></body></html>
)HTML";

class LinkEndToEnd : public test::ShellEndToEnd {
 protected:
  LinkEndToEnd() : ShellEndToEnd("link_backend.py") {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve_workbench(kPage);
  }

  void start_shell() {
    ASSERT_NO_FATAL_FAILURE(start({{"event", "ready"},
                                   {"origin", server.origin()},
                                   {"entry", "/"},
                                   {"cookie", {{"name", "morvex_session"}, {"value", "e2e"}}}}));
  }

  // Asks the back-end to do what the file names (see link_backend.py).
  void backend_does(const std::string& file, const std::string& text = "") {
    test::write_text(root / file, text);
  }

  void page_does(const std::string& command) {
    server.route("/command", {200, "text/plain", {}, command});
  }

  // The shell's resident memory in kB.
  long agent_rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(agent->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }
};

TEST_F(LinkEndToEnd, AStalledBackendHoldsUpOnlyTheRequestsWrittenToIt) {
  ASSERT_NO_FATAL_FAILURE(start_shell());
  backend_does("stall");
  page_does("burst");
  // Thirty 100 kB lines fill the pipe; the command the shell answers by itself is answered anyway.
  auto own = report_of("own");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->contains("failure")) << *own;

  // The back-end ends without reading: the page shows the loss at once, and every request still
  // waiting to be written ends with the broken-link text.
  backend_does("end");
  auto lost = report_of("lost");
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, kStoppedText);
  for (int i = 0; i < kBurst; ++i) {
    auto big = report_of("big-" + std::to_string(i));
    ASSERT_TRUE(big) << i;
    EXPECT_EQ(*big, (Json{{"failure", kBrokenText}})) << i;
  }
}

TEST_F(LinkEndToEnd, AnEventFloodStaysBoundedAndWhatFollowsItTakesEffect) {
  // Freed memory goes back at once, so that resident memory shows what the shell holds.
  agent_asan_options = "detect_leaks=0:quarantine_size_mb=1";
  ASSERT_NO_FATAL_FAILURE(start_shell());
  const long before = agent_rss_kb();
  long peak = before;
  backend_does("flood.json", R"({"lines": 100000})");
  // After the flood the back-end asks for "hide", then for a "show" whose target reaches the page.
  const bool followed = test::eventually(
      [&] {
        peak = std::max(peak, agent_rss_kb());
        for (const auto& report : reports()) {
          if (report.kind == "show-target") return true;
        }
        return false;
      },
      180s);
  EXPECT_TRUE(followed);
  // Events queued as window work by the hundred thousand would take far more.
  EXPECT_LT(peak - before, 48 * 1024)
      << "resident memory grew from " << before << " kB to " << peak << " kB";
}

TEST_F(LinkEndToEnd, TheBackendsEndShowsTheLossThoughAChildKeepsItsOutput) {
  ASSERT_NO_FATAL_FAILURE(start_shell());
  backend_does("mute");
  page_does("one");
  // The page's own request is written and waits (the bridge's earlier "shell-configuration" does
  // not count).
  ASSERT_TRUE(test::eventually([&] {
    for (const Json& request : backend_requests("desktop")) {
      if (request["command"] == "drop-status") return true;
    }
    return false;
  }));
  backend_does("orphan");
  auto lost = report_of("lost");
  auto one = report_of("one");
  backend_does("release");
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, kStoppedText);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (Json{{"failure", kBrokenText}}));
}

}  // namespace
}  // namespace morvex
