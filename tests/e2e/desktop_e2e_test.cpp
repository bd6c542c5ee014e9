// The real shell (morvex-agent on the GTK host, under the test's X server) with a scripted
// back-end and real work-bench pages served on 127.0.0.1 by the test: desktop commands and file
// drops from a page, end to end, and a start beside a placement file that cannot be read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/shell_run.h"

namespace morvex {
namespace {

using namespace std::chrono_literals;

// The work-bench page: it reports what happens to it on "/report", runs the desktop command
// "drop-status" once for every new text on "/command", hands its drop tokens on to the bridge and
// then presents the same token a second time.
const std::string kPage = std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>work-bench</title></head>
<body><input type="file" id="morvex-native-drop" multiple>
<script>)HTML") + std::string(test::kPageHarness) +
                          R"HTML(
window.morvexDropScope = () => "scope-e2e";
window.morvexDropReady = () => true;
window.morvexDropError = (message) => report("drop-error", message);
let lastToken = null;
const handOn = window.morvexNativeDropToken;
window.morvexNativeDropToken = (token) => {
  lastToken = token;
  report("token", token);
  handOn(token);
};
document.getElementById("morvex-native-drop").addEventListener("change", async (event) => {
  await report("files", Array.from(event.target.files).map((file) => file.name + ":" + file.size));
  try {
    await window.__MORVEX__.invoke("take_drop", { token: lastToken, scope: "scope-e2e" });
    await report("second-take", "accepted");
  } catch (failure) {
    await report("second-take", text(failure));
  }
});
onCommand(async (command) => {
  try {
    await report("answer-" + command, await window.morvexDesktop("drop-status"));
  } catch (failure) {
    await report("failure-" + command, text(failure));
  }
});
report("loaded", location.href);
</script></body></html>
)HTML";

using test::PageReport;

class DesktopEndToEnd : public test::ShellEndToEnd {
 protected:
  DesktopEndToEnd() : ShellEndToEnd("desktop_backend.py") {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve_workbench(kPage);
    server.route("/staged/0", {200, "application/octet-stream", {}, "alpha"});
    server.route("/staged/1", {200, "application/octet-stream", {}, "beta!"});
  }

  static Json ready_for(const std::string& origin, const std::string& entry) {
    return {{"event", "ready"},
            {"origin", origin},
            {"entry", entry},
            {"downloads", "/tmp"},
            {"cookie", {{"name", "morvex_session"}, {"value", "e2e-login"}}}};
  }

  // Has the page run the desktop command once more (step `n`); its report kind and data.
  std::optional<PageReport> page_command(int n) {
    server.route("/command", {200, "text/plain", {}, std::to_string(n)});
    std::optional<PageReport> found;
    test::eventually([&] {
      for (auto& report : reports()) {
        if (report.kind == "answer-" + std::to_string(n) ||
            report.kind == "failure-" + std::to_string(n)) {
          found = report;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// A folder where the placement file belongs cannot be read: the shell starts all the same, and the
// saves of its start (after "ready") leave the folder as it is.
TEST_F(DesktopEndToEnd, AFolderInPlaceOfThePlacementFileDoesNotStopTheStart) {
  std::filesystem::create_directory(data_dir / "desktop-window.json");
  ASSERT_NO_FATAL_FAILURE(start(ready_for(server.origin(), "/")));
  auto first = page_command(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "answer-1") << first->data;
  auto state = agent->try_wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value()) << "the shell ended";
  EXPECT_TRUE(std::filesystem::is_directory(data_dir / "desktop-window.json"));
}

TEST_F(DesktopEndToEnd, PageOffTheWorkbenchOriginIsRefusedAndNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(start(ready_for(server.origin(), "/")));
  auto first = page_command(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, "answer-1") << first->data;
  EXPECT_EQ(first->data, (Json{{"command", "drop-status"}, {"method", "desktop"}}));
  auto sent = backend_requests("desktop");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["origin"], server.origin() + "/");
  EXPECT_EQ(sent.back()["cookies"]["morvex_session"], "e2e-login");  // the HttpOnly login

  // The work-bench moves to another address; the page stays where it was (the new entry page
  // lies off the new origin, so the shell does not navigate).
  test::LoopbackServer elsewhere;
  ASSERT_NO_FATAL_FAILURE(backend_emits(ready_for(elsewhere.origin(), "http://127.0.0.1:1/")));
  int answered = 1;
  std::optional<PageReport> refused;
  for (int n = 2; n < 12 && !refused; ++n) {
    auto outcome = page_command(n);
    ASSERT_TRUE(outcome);
    if (outcome->kind.starts_with("failure-")) {
      refused = outcome;
    } else {
      ++answered;  // the shell had not read the new address yet
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data, "桌面操作来源不匹配");
  ASSERT_TRUE(page_command(99));
  std::this_thread::sleep_for(300ms);  // room for a request that should not exist
  int drop_status = 0;
  for (const Json& request : backend_requests("desktop")) {
    drop_status += request["command"] == "drop-status" ? 1 : 0;
  }
  EXPECT_EQ(drop_status, answered);
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST_F(DesktopEndToEnd, DroppedFilesArriveAsATokenTakenOnceWithTheirPaths) {
  ASSERT_NO_FATAL_FAILURE(start(ready_for(server.origin(), "/")));
  ASSERT_TRUE(page_command(1));  // the page and its bridge are up

  // The back-end's "drop" event goes through the same registration as a drop on the window.
  const std::vector<std::string> paths = {"/srv/drop/报告 1.txt", "/srv/drop/b.bin"};
  ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "drop"}, {"paths", paths}}));

  auto token = report_of("token");
  ASSERT_TRUE(token);
  ASSERT_TRUE(token->is_string());
  EXPECT_EQ(token->get<std::string>().size(), 32u);
  auto files = report_of("files");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, Json::array({"报告 1.txt:5", "b.bin:5"}));
  auto second = report_of("second-take");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "文件接收已过期，请重新拖入");

  auto staged = backend_requests("stage-drop");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]["paths"], Json(paths));
  EXPECT_EQ(staged[0]["scope"], "scope-e2e");
  EXPECT_EQ(staged[0]["cookies"]["morvex_session"], "e2e-login");
  for (const auto& report : reports()) EXPECT_NE(report.kind, "drop-error") << report.data;
}

}  // namespace
}  // namespace morvex
