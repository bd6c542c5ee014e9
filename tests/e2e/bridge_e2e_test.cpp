// The page bridge in a real page: the real shell (morvex-agent on the GTK host, under the test's
// X server), a scripted back-end, and work-bench pages served on 127.0.0.1 by the test that report
// what they see on "/report".
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/shell_run.h"

namespace morvex {
namespace {

using namespace std::chrono_literals;

// Every served page shares this script. report sends kind and JSON data as query parameters to
// /report, turning undefined into null, with caching off so each report reaches the server. text
// prefers a non-empty message string over String(failure).
constexpr const char* kReportScript = R"JS(
const report = (kind, data) => fetch("/report?kind=" + encodeURIComponent(kind) + "&data=" +
    encodeURIComponent(JSON.stringify(data === undefined ? null : data)), { cache: "no-store" });
const text = (failure) => failure && typeof failure.message === "string" && failure.message !== ""
    ? failure.message : String(failure);
)JS";

// The work-bench page: an open dialog (#modal with a child), a same-origin frame, the bootstrap's
// ready event and two desktop commands. "/command" saying "close-modal" empties the dialog.
const std::string kPage = std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>work-bench</title></head>
<body><div id="modal"><span>dialog</span></div>
<script>)HTML") + kReportScript +
                          R"HTML(
document.addEventListener("morvex-native-ready", (event) => {
  report("native-ready", {
    hasManaged: "managed" in event.detail,
    managed: event.detail.managed,
    bubbles: event.bubbles,
    title: document.title,
    shellReady: window.morvexShellReady === true,
    shellScriptRan: window.shellScriptRan === true,
  });
});
(async () => {
  try {
    report("desktop-answer", await window.morvexDesktop("drop-status", { k: [1] }));
  } catch (failure) {
    report("desktop-failure", text(failure));
  }
  try {
    report("unknown-answer", await window.morvexDesktop("no-such-command"));
  } catch (failure) {
    report("unknown-failure", text(failure));
  }
})();
const poll = async () => {
  try {
    const command = await (await fetch("/command", { cache: "no-store" })).text();
    if (command === "close-modal") {
      document.getElementById("modal").replaceChildren();
      return;
    }
  } catch (failure) {}
  setTimeout(poll, 100);
};
poll();
report("loaded", location.href);
</script>
<iframe src="/frame"></iframe>
</body></html>
)HTML";

// Served as the page's iframe. It reports the type of each bridge global, showing whether the
// bridge reached the sub-frame.
const std::string kFrame =
    std::string(R"HTML(<!doctype html><html><body><script>)HTML") + kReportScript + R"HTML(
report("frame", {
  desktop: typeof window.morvexDesktop,
  dropToken: typeof window.morvexNativeDropToken,
  showTarget: typeof window.morvexNativeShowTarget,
});
</script></body></html>
)HTML";

// Target of the show event; its report of its own address shows the navigation took place.
const std::string kSecond = std::string(R"HTML(<!doctype html><html><body><script>)HTML") +
                            kReportScript + R"HTML(report("second", location.href);
</script></body></html>
)HTML";

class BridgeEndToEnd : public test::ShellEndToEnd {
 protected:
  // The fixture runs the shell against the bridge_backend.py script as its scripted back-end.
  BridgeEndToEnd() : ShellEndToEnd("bridge_backend.py") {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    // If the base setup was skipped or failed fatally, there is nothing to start, so routes and
    // launch are skipped.
    if (IsSkipped() || HasFatalFailure()) return;
    serve_workbench(kPage);
    server.route("/frame", {200, "text/html; charset=utf-8", {}, kFrame});
    server.route("/second", {200, "text/html; charset=utf-8", {}, kSecond});
    // Answers the shell script the bootstrap loads; its one line sets the flag the ready report
    // reads.
    server.route("/desktop/native/shell-script",
                 {200, "text/javascript", {}, "window.shellScriptRan = true;"});
    // Routes are registered before start, so the first page load finds them. The ready event
    // passes the server origin, the entry path, a downloads directory under the temp dir and a
    // session cookie, which later desktop requests echo.
    ASSERT_NO_FATAL_FAILURE(
        start({{"event", "ready"},
               {"origin", server.origin()},
               {"entry", "/"},
               {"downloads", (temp.path() / "downloads").string()},
               {"cookie", {{"name", "morvex_session"}, {"value", "bridge-e2e"}}}}));
  }

  // The desktop requests the back-end read, parsed.
  std::vector<Json> desktop_requests() const { return backend_requests("desktop"); }
};

TEST_F(BridgeEndToEnd, BootstrapRunsTheShellScriptSetsTheTitleAndAnnouncesReady) {
  auto ready = report_of("native-ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (Json{{"hasManaged", true},
                          {"managed", "managed-e2e"},
                          {"bubbles", false},
                          {"title", "Morvex Agent"},
                          {"shellReady", true},
                          {"shellScriptRan", true}}));
  EXPECT_EQ(server.hits("/desktop/native/shell-script"), 1);
  int configurations = 0;
  // Only desktop requests for shell-configuration are counted, and each must have a null payload.
  for (const auto& request : desktop_requests()) {
    if (request.value("command", "") != "shell-configuration") continue;
    ++configurations;
    EXPECT_TRUE(request.at("payload").is_null());
  }
  EXPECT_EQ(configurations, 1);  // the frame does not bootstrap
}

TEST_F(BridgeEndToEnd, DesktopCommandsReachTheBackendAndAnswerThePage) {
  auto answer = report_of("desktop-answer");
  ASSERT_TRUE(answer) << report_of("desktop-failure").value_or(Json()).dump();
  // The answer equals the method, command and payload sent, so the payload crossed the bridge
  // unchanged.
  EXPECT_EQ(*answer,
            (Json{{"method", "desktop"}, {"command", "drop-status"}, {"payload", {{"k", {1}}}}}));
  auto unknown = report_of("unknown-failure");
  ASSERT_TRUE(unknown);
  // An unknown command is rejected, and the page's promise fails with this fixed message.
  EXPECT_EQ(*unknown, "不支持的桌面操作");

  bool found = false;
  for (const auto& request : desktop_requests()) {
    if (request.value("command", "") != "drop-status") continue;
    found = true;
    // The back-end sees the page origin with a trailing slash and the cookie given at start.
    EXPECT_EQ(request.value("origin", ""), server.origin() + "/");
    EXPECT_EQ(request.at("cookies"), (Json{{"morvex_session", "bridge-e2e"}}));
  }
  EXPECT_TRUE(found);
}

TEST_F(BridgeEndToEnd, ASubFrameGetsNoBridge) {
  auto frame = report_of("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ(
      *frame,
      (Json{{"desktop", "undefined"}, {"dropToken", "undefined"}, {"showTarget", "undefined"}}));
}

TEST_F(BridgeEndToEnd, AShowTargetWaitsUntilTheDialogIsClosed) {
  // The back-end asks the shell to show /second while #modal still has a child.
  backend_emits({{"event", "show"}, {"target", "/second?from=show"}});
  // While the dialog has a child the page stays; give the wait a few of its rounds.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server.hits("/second"), 0);
  // Once /command answers close-modal, the page's poll empties the dialog. The second page's
  // report then shows the shell navigated to the full target, query included.
  server.route("/command", {200, "text/plain", {}, "close-modal"});
  auto second = report_of("second");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, server.origin() + "/second?from=show");
}

}  // namespace
}  // namespace morvex
