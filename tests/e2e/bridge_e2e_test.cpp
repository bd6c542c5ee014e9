// The page bridge in a real page: the real shell (morvex-agent on the GTK host, under the test's
// X server), a scripted back-end, and work-bench pages served on 127.0.0.1 by the test that report
// what they see on "/report".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/gtk/loopback_server.h"
#include "platform/process.h"
#include "support/backend_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

const std::string kFrame =
    std::string(R"HTML(<!doctype html><html><body><script>)HTML") + kReportScript + R"HTML(
report("frame", {
  desktop: typeof window.morvexDesktop,
  dropToken: typeof window.morvexNativeDropToken,
  showTarget: typeof window.morvexNativeShowTarget,
});
</script></body></html>
)HTML";

const std::string kSecond = std::string(R"HTML(<!doctype html><html><body><script>)HTML") +
                            kReportScript + R"HTML(report("second", location.href);
</script></body></html>
)HTML";

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

class BridgeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test)";
    root = temp.path() / "checkout";
    data_dir = temp.path() / "data";
    fs::create_directories(data_dir);
    test::write_text(root / "project.json", "{}\n");
    test::write_text(root / "app/desktop.py",
                     test::read_text(fs::path(MORVEX_SOURCE_DIR) / "tests/e2e/bridge_backend.py"));
    fs::create_directories(root / ".venv/bin");
    fs::create_symlink(test::python_interpreter(), root / ".venv/bin/python");

    server.route("/", {200, "text/html; charset=utf-8", {}, kPage});
    server.route("/frame", {200, "text/html; charset=utf-8", {}, kFrame});
    server.route("/second", {200, "text/html; charset=utf-8", {}, kSecond});
    server.route("/desktop/native/shell-script",
                 {200, "text/javascript", {}, "window.shellScriptRan = true;"});
    server.route("/report", {200, "text/plain", {}, ""});
    server.route("/command", {200, "text/plain", {}, ""});

    Json ready = {{"event", "ready"},
                  {"origin", server.origin()},
                  {"entry", "/"},
                  {"downloads", (temp.path() / "downloads").string()},
                  {"cookie", {{"name", "morvex_session"}, {"value", "bridge-e2e"}}}};
    test::write_text(root / "bridge-backend.json", Json{{"ready", ready}}.dump());

    platform::SpawnSpec spec;
    spec.program = fs::path(MORVEX_BINARY_DIR) / "morvex-agent";
    spec.args = {"--data-dir", data_dir.string(), "--source-root", root.string(), "--standalone"};
    spec.extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"},
                      {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" MORVEX_SOURCE_DIR
                                        "/tests/platform/gtk/ubsan.supp"}};
    spec.stderr_append_path = temp.path() / "agent.log";
    auto spawned = platform::spawn_process(spec);
    ASSERT_TRUE(spawned) << spawned.error();
    agent.emplace(std::move(spawned->process));
    ASSERT_TRUE(report_of("loaded"));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string seen;
      for (const auto& request : server.requests()) seen += request.path + "\n";
      ADD_FAILURE() << "page requests:\n"
                    << seen << "agent log:\n"
                    << test::read_text(temp.path() / "agent.log") << "back-end read:\n"
                    << test::read_text(root / "bridge-record.jsonl");
    }
    if (!agent) return;
    ::kill(agent->pid(), SIGTERM);
    bool ended = test::eventually(
        [&] {
          auto state = agent->try_wait();
          return !state || state->has_value();
        },
        15s);
    if (!ended) {
      ::kill(agent->pid(), SIGKILL);
      (void)agent->wait();
    }
  }

  // The first report of this kind, waiting for it (a hang guard only).
  std::optional<Json> report_of(const std::string& kind) {
    std::optional<Json> data;
    test::eventually([&] {
      for (const auto& request : server.requests()) {
        std::string_view path = request.path;
        if (!path.starts_with("/report?kind=")) continue;
        path.remove_prefix(std::string_view("/report?kind=").size());
        auto split = path.find("&data=");
        if (percent_decode(path.substr(0, split)) != kind) continue;
        auto parsed = parse_json(percent_decode(path.substr(split + 6)));
        data = parsed ? *parsed : Json();
        return true;
      }
      return false;
    });
    return data;
  }

  // The desktop requests the back-end read, parsed.
  std::vector<Json> desktop_requests() {
    std::vector<Json> found;
    std::string all = test::read_text(root / "bridge-record.jsonl");
    std::size_t at = 0;
    while (at < all.size()) {
      auto end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      auto value = parse_json(std::string_view(all).substr(at, end - at));
      if (value && value->value("method", "") == "desktop") found.push_back(*value);
      at = end + 1;
    }
    return found;
  }

  void backend_emits(const Json& event) {
    test::write_text(root / "event.tmp", event.dump());
    fs::rename(root / "event.tmp", root / "event-0.json");
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(root / "event-0.json"); }));
  }

  test::TempDir temp;
  fs::path root;
  fs::path data_dir;
  test::LoopbackServer server;
  std::optional<platform::ChildProcess> agent;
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
  EXPECT_EQ(*answer,
            (Json{{"method", "desktop"}, {"command", "drop-status"}, {"payload", {{"k", {1}}}}}));
  auto unknown = report_of("unknown-failure");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, "不支持的桌面操作");

  bool found = false;
  for (const auto& request : desktop_requests()) {
    if (request.value("command", "") != "drop-status") continue;
    found = true;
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
  backend_emits({{"event", "show"}, {"target", "/second?from=show"}});
  // While the dialog has a child the page stays; give the wait a few of its rounds.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server.hits("/second"), 0);
  server.route("/command", {200, "text/plain", {}, "close-modal"});
  auto second = report_of("second");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, server.origin() + "/second?from=show");
}

}  // namespace
}  // namespace morvex
