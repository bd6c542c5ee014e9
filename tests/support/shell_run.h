// The real shell (morvex-agent) started on a source checkout, and what a page served by the test
// reports back: shared by the end-to-end tests and the benchmarks that run the shell binary.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/gtk/loopback_server.h"
#include "platform/process.h"
#include "support/backend_fixture.h"

namespace morvex::test {

// Decodes the %XX escapes of a URL query, and '+' as a space.
std::string percent_decode(std::string_view text);

// A source checkout at `root` for the shell: "project.json", "app/desktop.py" with `backend` as its
// text, and ".venv/bin/python" linking to `interpreter`.
void write_shell_checkout(const std::filesystem::path& root, const std::string& backend,
                          const std::filesystem::path& interpreter);

// How to start `program` as the shell on the checkout `root`, standalone, with its data in
// `data_dir` and its standard error appended to `log`.
platform::SpawnSpec shell_spawn_spec(const std::filesystem::path& program,
                                     const std::filesystem::path& data_dir,
                                     const std::filesystem::path& root,
                                     const std::filesystem::path& log);

// Ends the shell: SIGTERM, and SIGKILL when it has not ended 15 s later.
void stop_shell(platform::ChildProcess& shell);

// The JSON values of the lines of `file` that parse, in order.
std::vector<Json> read_json_lines(const std::filesystem::path& file);

// Script for the test's work-bench pages: report(kind, data) sends what the test reads with
// page_reports, text(failure) is a failure's message, and onCommand(handle) calls `handle` with
// each new text the test puts at "/command" (polled every `every` ms).
inline constexpr std::string_view kPageHarness = R"JS(
const report = (kind, data) => fetch("/report?kind=" + encodeURIComponent(kind) + "&data=" +
    encodeURIComponent(JSON.stringify(data === undefined ? null : data)), { cache: "no-store" });
const text = (failure) => failure && typeof failure.message === "string" && failure.message !== ""
    ? failure.message : String(failure);
const onCommand = (handle, every = 100) => {
  let done = "";
  const poll = async () => {
    try {
      const command = await (await fetch("/command", { cache: "no-store" })).text();
      if (command !== "" && command !== done) {
        done = command;
        await handle(command);
      }
    } catch (failure) {}
    setTimeout(poll, every);
  };
  poll();
};
)JS";

// A work-bench page that only reports "loaded" with its address.
inline std::string loaded_page() {
  return std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>work-bench</title></head><body>
<script>)HTML") +
         std::string(kPageHarness) +
         R"HTML(
report("loaded", location.href);
</script></body></html>
)HTML";
}

// What a page reported with a request "/report?kind=<kind>&data=<JSON>" (both query-encoded).
struct PageReport {
  std::string kind;
  Json data;
};
std::vector<PageReport> page_reports(const LoopbackServer& server);

// The real shell under the test's X server with a scripted back-end (a script in tests/e2e that
// runs on tests/e2e/scripted_backend.py) and work-bench pages served by the test. Skips without a
// display; a test routes its pages, then starts the shell.
class ShellEndToEnd : public ::testing::Test {
 protected:
  explicit ShellEndToEnd(std::string backend_script) : backend_script_(std::move(backend_script)) {}

  void SetUp() override;
  void TearDown() override;

  // Starts the shell (`program`, else this build's, else $MORVEX_AGENT) on the checkout (again,
  // after an earlier one ended); the back-end announces `ready`; waits for the page to report
  // "loaded" once more.
  void start(const Json& ready, std::optional<std::filesystem::path> program = std::nullopt);
  // Starts the shell on the checkout with `config` as the back-end's "e2e-backend.json" (its
  // "ready" event under "ready", and whatever else the back-end script reads), and waits for
  // nothing.
  void launch(const Json& config, std::optional<std::filesystem::path> program = std::nullopt);

  // Serves `page` as the work-bench's "/", the shell script as an empty script, and empty answers
  // on "/report" (where pages report) and "/command" (where they poll for what to do).
  void serve_workbench(const std::string& page);
  // The back-end's "ready" event for the served work-bench: its "/" as the entry, "/tmp" for
  // downloads and a login cookie.
  Json workbench_ready() const;

  // The back-end emits `event` (written whole, then moved into place) and takes it away.
  void backend_emits(const Json& event);

  std::vector<PageReport> reports() const { return page_reports(server); }
  // The first report of this kind, waiting for it (a hang guard only).
  std::optional<Json> report_of(const std::string& kind,
                                std::chrono::seconds limit = std::chrono::seconds(30)) const;

  // The request lines the back-end read, parsed; all of them or those of one method.
  std::vector<Json> backend_requests() const;
  std::vector<Json> backend_requests(const std::string& method) const;

  // ASAN_OPTIONS of the shell when it is a sanitizer build.
  std::string agent_asan_options = "detect_leaks=0";
  // Options of the shell beyond those of shell_spawn_spec (for instance "--background").
  std::vector<std::string> agent_args;

  TempDir temp;
  std::filesystem::path root;
  std::filesystem::path data_dir;
  LoopbackServer server;
  std::optional<platform::ChildProcess> agent;

 private:
  std::string backend_script_;
  int events_sent_ = 0;
};

}  // namespace morvex::test
