// Downloads in the real shell (morvex-agent on the GTK host, under the test's X server): a
// work-bench page starts downloads, some of which fail, and the back-end ends the shell while one
// runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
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

  // Serves `name` as a download whose reply the server holds part-way.
  std::shared_ptr<test::HeldReply> serve_held_download(const std::string& name) {
    auto held = std::make_shared<test::HeldReply>();
    server.route("/" + name, {200,
                              "application/octet-stream",
                              {{"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                              std::string(256 * 1024, 'b')});
    server.hold("/" + name, {held});
    return held;
  }

  // Starts the shell with the downloads folder named in "ready".
  void start_with_downloads() {
    Json ready = workbench_ready();
    ready["downloads"] = folder.string();
    ASSERT_NO_FATAL_FAILURE(start(ready));
  }

  // The page downloads `name`, whose reply is `held`; waits until the download runs.
  void download_runs(const std::string& name, test::HeldReply& held) {
    server.route("/command", {200, "text/plain", {}, name});
    ASSERT_TRUE(held.wait_sent());
    ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / (name + ".wkdownload")); }));
  }

  // The back-end ends the shell; waits until it has ended.
  void backend_ends_the_shell() {
    ASSERT_NO_FATAL_FAILURE(backend_emits({{"event", "closed"}}));
    ASSERT_TRUE(test::eventually([&] {
      auto ended = agent->try_wait();
      return ended && ended->has_value();
    }));
    agent.reset();
  }

  fs::path folder;

 private:
  int stderr_sent_ = 0;
};

TEST_F(DownloadEndToEnd, AQuitWhileADownloadRunsLeavesNoFileAndALineOfItsOwn) {
  auto held = serve_held_download("big.bin");
  ASSERT_NO_FATAL_FAILURE(start_with_downloads());
  ASSERT_NO_FATAL_FAILURE(download_runs("big.bin", *held));
  // The back-end's last write to the log leaves its line unfinished; then it ends the shell.
  ASSERT_NO_FATAL_FAILURE(backend_writes_to_stderr("progress 40%"));
  ASSERT_NO_FATAL_FAILURE(backend_ends_the_shell());

  EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
  const std::string log = test::read_text(data_dir / "logs/native-backend.log");
  EXPECT_NE(
      log.find("progress 40%\n[download] " + server.origin() + "/big.bin not saved as " +
               (folder / "big.bin").string() + ": the shell quit before the download ended\n"),
      std::string::npos)
      << log;
}

// The lines of the shell's download log in the log file, in order.
std::vector<std::string> download_lines(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream text(test::read_text(log));
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("[download] ")) lines.push_back(line);
  }
  return lines;
}

// Five downloads whose connections break off before the server answers, then a quit while one
// more runs: the five are named, without a destination (they never had one), and the one the quit
// cuts off, the sixth failure of the minute, is counted before the shell is gone.
TEST_F(DownloadEndToEnd, EveryFailureOfTheMinuteIsNamedOrCountedWhenTheShellQuits) {
  const fs::path log = data_dir / "logs/native-backend.log";
  auto held = serve_held_download("big.bin");
  ASSERT_NO_FATAL_FAILURE(start_with_downloads());
  std::vector<std::string> cut;
  for (std::size_t n = 1; n <= 5; ++n) {
    const std::string name = "cut" + std::to_string(n) + ".bin";
    server.cut("/" + name);
    server.route("/command", {200, "text/plain", {}, name});
    ASSERT_TRUE(test::eventually([&] { return download_lines(log).size() == n; })) << name;
    cut.push_back("[download] " + server.origin() + "/" + name + " not saved: ");
  }
  ASSERT_NO_FATAL_FAILURE(download_runs("big.bin", *held));
  ASSERT_NO_FATAL_FAILURE(backend_ends_the_shell());

  EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
  const auto lines = download_lines(log);
  ASSERT_EQ(lines.size(), 6u) << test::read_text(log);
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(cut[i])) << lines[i];
  }
  EXPECT_EQ(lines[5], "[download] 1 more failed within the same minute, left out of the log");
}

}  // namespace
}  // namespace morvex
