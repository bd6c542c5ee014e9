// Downloads in the real shell (morvex-agent on the GTK host, under the test's X server): a
// work-bench page starts a download, and the back-end ends the shell while it runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/shell_run.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

// The work-bench page: "/command" names a file that the page downloads through a link.
const std::string kPage = std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>work-bench</title></head><body>
<script>)HTML") + std::string(test::kPageHarness) +
                          R"HTML(
onCommand((name) => {
  const link = document.createElement("a");
  link.href = "/" + name;
  link.download = "";
  document.body.append(link);
  link.click();
});
report("loaded", location.href);
</script></body></html>
)HTML";

class DownloadEndToEnd : public test::ShellEndToEnd {
 protected:
  DownloadEndToEnd() : ShellEndToEnd("download_backend.py") {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serve_workbench(kPage);
    folder = temp.path() / "downloads";
    fs::create_directories(folder);
  }

  // The back-end writes `text` to its standard error, with no line feed of its own.
  void backend_writes_to_stderr(const std::string& text) {
    const fs::path file = root / ("stderr-" + std::to_string(stderr_sent_++) + ".txt");
    test::write_text(root / "stderr.tmp", text);
    fs::rename(root / "stderr.tmp", file);
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(file); }));
  }

  fs::path folder;

 private:
  int stderr_sent_ = 0;
};

TEST_F(DownloadEndToEnd, AQuitWhileADownloadRunsLeavesNoFileAndALineOfItsOwn) {
  auto held = std::make_shared<test::HeldReply>();
  server.route("/big.bin", {200,
                            "application/octet-stream",
                            {{"Content-Disposition", "attachment; filename=\"big.bin\""}},
                            std::string(256 * 1024, 'b')});
  server.hold("/big.bin", {held});
  Json ready = workbench_ready();
  ready["downloads"] = folder.string();
  ASSERT_NO_FATAL_FAILURE(start(ready));
  server.route("/command", {200, "text/plain", {}, "big.bin"});
  ASSERT_TRUE(held->wait_sent());
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "big.bin.wkdownload"); }));
  // The back-end's last write to the log leaves its line unfinished; then it ends the shell.
  ASSERT_NO_FATAL_FAILURE(backend_writes_to_stderr("progress 40%"));
  ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "closed"}}));
  ASSERT_TRUE(test::eventually([&] {
    auto ended = agent->try_wait();
    return ended && ended->has_value();
  }));
  agent.reset();

  EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
  const std::string log = test::read_text(data_dir / "logs/native-backend.log");
  EXPECT_NE(
      log.find("progress 40%\n[download] " + server.origin() + "/big.bin not saved as " +
               (folder / "big.bin").string() + ": the shell quit before the download ended\n"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace morvex
