// Launching the back-end through the real launch path: the program of each mode, its arguments,
// working directory and environment, the log, and the launch's refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/launch.h"
#include "platform/process.h"
#include "support/backend_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using test::LinkApp;

// A test back-end script with no steps that ends in "wait" rather than the "exit" other tests use
// when they need the back-end to end.
const Json kWaitScript = {{"steps", Json::array()}, {"then", "wait"}};

// Copies out the record entry whose kind is "start" through the predicate given to record_has; if
// none is reported, the expectation fails and the returned Json stays default-constructed.
Json start_entry(LinkApp& link) {
  Json found;
  EXPECT_TRUE(link.record_has([&](const Json& entry) {
    if (entry["kind"] != "start") return false;
    found = entry;
    return true;
  }));
  return found;
}

// True only when a process is stored and try_wait reports an exit status; an empty slot, a
// try_wait error or a still-running child all count as not ended.
bool backend_ended(Host& host) {
  auto process = host.backend_process.lock();
  if (!process->has_value()) return false;
  auto state = (*process)->try_wait();
  return state && state->has_value();
}

// Resolves the Linux /proc/self/exe link to the test binary's path, which the launch hands to the
// child as MORVEX_NATIVE_HOST_EXE.
std::string own_exe() {
  return fs::read_symlink("/proc/self/exe").string();
}

TEST(Launch, SourceModeStartsTheInterpreterWithArgumentsEnvironmentAndLog) {
  LinkApp link({.backend_args = {"--company-slug", "acme", "--background"}});
  test::write_script(link.data_dir, kWaitScript);
  ASSERT_TRUE(link.launch());
  // A successful launch moves the generation from 0 to 1 and leaves workbench_ready false.
  EXPECT_EQ(link.host->launch_generation.load(), 1u);
  EXPECT_FALSE(link.host->workbench_ready.load());

  Json start = start_entry(link);
  // Order matters: the interpreter from the source root's .venv, the module, the caller's back-end
  // arguments as given, then the host's own flags last with the data directory.
  const std::vector<std::string> expected = {(link.source_root / ".venv/bin/python").string(),
                                             "-m",
                                             "app.desktop",
                                             "--company-slug",
                                             "acme",
                                             "--background",
                                             "--native-host",
                                             "--data-dir",
                                             link.data_dir.string()};
  EXPECT_EQ(start["cmdline"].get<std::vector<std::string>>(), expected);
  // Compared against the canonical path, so the child's working directory arrives with symlinks
  // resolved.
  EXPECT_EQ(start["cwd"], fs::canonical(link.source_root).string());
  EXPECT_EQ(start["env"]["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(start["env"]["MORVEX_NATIVE_HOST_PID"], std::to_string(::getpid()));
  EXPECT_EQ(start["env"]["MORVEX_NATIVE_HOST_EXE"], own_exe());

  // Standard error goes to the log in the data directory.
  const std::string started =
      "test back-end " + std::to_string(start["pid"].get<int>()) + " started";
  // Polled because the child writes to the log on its own schedule; the pid from the start entry
  // ties the log line to this child.
  EXPECT_TRUE(test::eventually([&] {
    return test::read_text(link.data_dir / "logs/native-backend.log").find(started) !=
           std::string::npos;
  }));
}

TEST(Launch, PackagedModeRunsTheBackendBesideTheExecutable) {
  LinkApp link;
  // Clearing the source root switches the launch to packaged mode.
  link.host->source_root.reset();
  const fs::path bin = link.temp.path() / "bin";
  fs::create_directories(bin);
  test::write_packaged_backend(bin);
  test::write_script(link.data_dir, kWaitScript);

  // The launch runs on the UI thread, so the result is nested: the outer part is the UI dispatch,
  // the inner part the launch itself.
  auto launched = link.driver.on_ui(
      [&] { return launch_backend_beside(*link.app, link.host, bin / "morvex-agent"); });
  ASSERT_TRUE(launched && *launched) << (launched ? launched->error() : launched.error());
  Json start = start_entry(link);
  // The packaged back-end is the sibling of the given executable path, which itself need not
  // exist, and gets only the host's flags.
  const std::vector<std::string> expected = {(bin / "MorvexBackend").string(), "--native-host",
                                             "--data-dir", link.data_dir.string()};
  auto argv = start["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(start["cwd"], fs::canonical(bin).string());
  EXPECT_EQ(start["env"]["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(start["env"]["MORVEX_NATIVE_HOST_EXE"], own_exe());
}

TEST(Launch, RefusalsLeaveHostAndDataDirectoryUntouched) {
  struct Case {
    std::string name;
    std::function<void(LinkApp&, const fs::path& bin)> prepare;
    std::string message;
    // Only the missing-interpreter case reaches the point where the log is opened before the
    // launch fails.
    bool creates_log;
  };
  const std::vector<Case> cases = {
      {"packaged back-end missing",
       [](LinkApp& l, const fs::path&) { l.host->source_root.reset(); },
       "程序后台文件缺失，请使用完整交付包", false},
      {"a folder in its place",
       [](LinkApp& l, const fs::path& bin) {
         l.host->source_root.reset();
         // A directory where the back-end file should be counts as missing, the same as no file at
         // all.
         fs::create_directories(bin / "MorvexBackend");
       },
       "程序后台文件缺失，请使用完整交付包", false},
      {"no project.json",
       [](LinkApp& l, const fs::path&) { fs::remove(l.source_root / "project.json"); },
       "源码目录无效", false},
      {"app/desktop.py is a folder",
       [](LinkApp& l, const fs::path&) {
         fs::remove(l.source_root / "app/desktop.py");
         // A folder in place of the entry module makes the source directory invalid, like a
         // missing project.json.
         fs::create_directories(l.source_root / "app/desktop.py");
       },
       "源码目录无效", false},
      {"no interpreter",
       [](LinkApp& l, const fs::path&) { fs::remove(l.source_root / ".venv/bin/python"); },
       "业务后台未能启动，请检查程序文件及本机日志", true},
      {"log folder cannot be made",
       [](LinkApp& l, const fs::path&) { test::write_text(l.data_dir / "logs", "x"); },
       "无法写入本机日志目录", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link per case, so one case's damage to the source root or data directory cannot
    // reach the next.
    LinkApp link;
    const fs::path bin = link.temp.path() / "bin";
    fs::create_directories(bin);
    // The bin folder exists but is empty when prepare runs, so packaged mode finds no back-end
    // unless prepare adds something.
    c.prepare(link, bin);
    auto launched = link.driver.on_ui(
        [&] { return launch_backend_beside(*link.app, link.host, bin / "morvex-agent"); });
    ASSERT_TRUE(launched);
    ASSERT_FALSE(*launched);
    EXPECT_EQ(launched->error(), c.message);
    // A refusal bumps no generation and stores neither a writer nor a process.
    EXPECT_EQ(link.host->launch_generation.load(), 0u);
    EXPECT_FALSE(link.host->backend_writer.lock()->has_value());
    EXPECT_FALSE(link.host->backend_process.lock()->has_value());
    EXPECT_EQ(fs::exists(link.data_dir / "logs/native-backend.log"), c.creates_log);
  }
}

TEST(Launch, StillRunningThenRelaunchAfterExitAppendsToTheLog) {
  LinkApp link;
  // This back-end blocks until the file "go" exists, then exits, so the test controls when it
  // ends.
  test::write_script(link.data_dir, {{"steps", {{{"await_file", "go"}}}}, {"then", "exit"}});
  ASSERT_TRUE(link.launch());
  // While the first back-end is alive, a second launch is refused and the generation stays at 1.
  auto refused = link.launch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "后台仍在准备，请稍候");
  EXPECT_EQ(link.host->launch_generation.load(), 1u);

  test::write_text(link.data_dir / "go", "");
  // Polled until try_wait has reaped the exit, so the relaunch below sees no running back-end.
  ASSERT_TRUE(test::eventually([&] { return backend_ended(*link.host); }));
  std::remove((link.data_dir / "go").c_str());
  test::write_script(link.data_dir, kWaitScript);
  // Set true so the check after relaunch shows the launch resets it to false.
  link.host->workbench_ready.store(true);
  ASSERT_TRUE(link.launch());
  EXPECT_EQ(link.host->launch_generation.load(), 2u);
  EXPECT_FALSE(link.host->workbench_ready.load());

  // Two "started" lines mean the relaunch appended to the log rather than truncating it.
  ASSERT_TRUE(test::eventually([&] {
    const std::string log = test::read_text(link.data_dir / "logs/native-backend.log");
    std::size_t first = log.find("started");
    return first != std::string::npos && log.find("started", first + 1) != std::string::npos;
  }));
}

TEST(Launch, AShellLineInTheLogBeginsALineOfItsOwn) {
  // What the back-end's standard error left in the log before the shell writes a line.
  const std::pair<std::string, std::string> cases[] = {
      {"", "[download] x\n"},
      {"Traceback (most recent call last):\n",
       "Traceback (most recent call last):\n[download] x\n"},
      {"progress 40%", "progress 40%\n[download] x\n"},
      {"\n", "\n[download] x\n"},
  };
  for (const auto& [before, after] : cases) {
    test::TempDir temp;
    Host host;
    host.data_dir = temp.path();
    // With an empty "before", neither the logs folder nor the file exists, so append_log_line must
    // create both.
    if (!before.empty()) {
      fs::create_directories(temp.path() / "logs");
      test::write_text(temp.path() / "logs/native-backend.log", before);
    }
    // A newline is added first only when the log is non-empty and does not already end with one.
    append_log_line(host, "[download] x");
    EXPECT_EQ(test::read_text(temp.path() / "logs/native-backend.log"), after) << before;
  }
}

TEST(Launch, RelativeDataDirectoryReachesTheChildAbsolute) {
  LinkApp link;
  // A path relative to the current directory, so the host must make it absolute before handing it
  // to the child.
  const fs::path relative = fs::relative(link.data_dir, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  link.host->data_dir = relative;
  test::write_script(link.data_dir, kWaitScript);
  ASSERT_TRUE(link.launch());
  Json start = start_entry(link);
  // The data directory is the last argument and arrives in its absolute form.
  EXPECT_EQ(start["argv"].back(), fs::absolute(relative).string());
  // The shell's log and the back-end's own files share one folder.
  EXPECT_TRUE(fs::exists(link.data_dir / "logs/native-backend.log"));
}

TEST(Launch, DirectoriesAreOwnerOnly) {
  test::TempDir temp;
  const fs::path deep = temp.path() / "a/b/c";
  ASSERT_TRUE(platform::create_directories_private(deep));
  for (const fs::path& dir : {temp.path() / "a", temp.path() / "a/b", deep}) {
    // Masking with perms::all keeps only permission bits; each level created, not just the leaf,
    // must be exactly owner read, write and execute.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  // A second call on directories that already exist still succeeds.
  EXPECT_TRUE(platform::create_directories_private(deep));
}

}  // namespace
}  // namespace morvex
