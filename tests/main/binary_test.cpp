// The real shell executable on the desktop host: start-up options, the launch of each mode, and
// verify mode's exit code. Needs a display (scripts/test runs the tests under Xvfb).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "platform/process.h"
#include "support/backend_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

// The shell under test: MORVEX_TEST_SHELL when set, else this build's executable.
const fs::path kShell = std::getenv("MORVEX_TEST_SHELL") != nullptr
                            ? fs::path(std::getenv("MORVEX_TEST_SHELL"))
                            : fs::path(MORVEX_BINARY_DIR) / "morvex-agent";

struct Run {
  std::optional<int> code;
  std::string err;
};

// Runs the shell with `args` in `cwd` and waits (a hang guard only) for it to end.
Run run_shell(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd) {
  // The scratch folder holds the shell's stderr file and is removed when run_shell returns, after
  // run.err has been read from it.
  test::TempDir scratch;
  platform::SpawnSpec spec;
  spec.program = exe;
  spec.args = std::move(args);
  spec.working_dir = cwd;
  // Stderr is appended to a file instead of being captured live, so it is read only once the shell
  // has ended or been killed.
  spec.stderr_append_path = scratch.path() / "stderr.txt";
  // The toolkit's libraries keep caches until the end; a sanitizer build must not count them.
  spec.extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  auto spawned = platform::spawn_process(spec);
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
  // An empty Run has no code, so every EXPECT_EQ on run.code in the tests fails when the shell
  // could not be started.
  if (!spawned) return {};
  Run run;
  // The shell is polled for up to 120 seconds. The outer result of try_wait must hold, and so must
  // the exit code inside it, before a code is taken; while the shell still runs the poll keeps
  // going.
  test::eventually(
      [&] {
        auto state = spawned->process.try_wait();
        if (state && *state) run.code = **state;
        return run.code.has_value();
      },
      std::chrono::seconds(120));
  // A shell that never ended is killed and reaped so it does not outlive the test. Its code stays
  // empty, so the test's exit-code check fails.
  if (!run.code) {
    ::kill(spawned->process.pid(), SIGKILL);
    (void)spawned->process.wait();
  }
  // This read comes only after the shell has ended, so the file holds everything the shell wrote.
  run.err = test::read_text(scratch.path() / "stderr.txt");
  return run;
}

// Each test gets a fresh temp folder with a source checkout under temp/src, which most tests pass
// with --source-root.
class ShellBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an X display the toolkit cannot start, so the tests are skipped rather than failed.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    if (!fs::exists(kShell)) GTEST_SKIP() << "the shell executable is not built";
    source_root = temp.path() / "src";
    test::write_source_checkout(source_root);
  }

  // The record is what the test back-end wrote in data_dir. The first entry of kind "start" is
  // returned; a null Json means the back-end never started, which the callers catch with
  // is_object.
  Json start_entry(const fs::path& data_dir) {
    for (const auto& entry : test::read_record(data_dir)) {
      if (entry["kind"] == "start") return entry;
    }
    return Json();
  }

  test::TempDir temp;
  fs::path source_root;
};

// The back-end script sends ready with an origin and pid, then closed, then waits. In each mode
// that uses it the shell is expected to exit with 0.
const Json kReadyThenClosed = {
    {"steps",
     {{{"send_json", {{"event", "ready"}, {"origin", "http://127.0.0.1:8123"}, {"pid", 1}}}},
      {{"send_json", {{"event", "closed"}}}}}},
    {"then", "wait"}};

TEST_F(ShellBinary, SourceModeStartsReadiesAndClosesWithTheBaselineSuffix) {
  // The shell is given temp/d and appends the baseline suffix, so the script must sit in the
  // suffixed folder where the back-end reads it.
  const fs::path data_dir = temp.path() / "d" / "baseline-local-217";
  test::write_script(data_dir, kReadyThenClosed);
  auto run = run_shell(kShell,
                       {"--data-dir", (temp.path() / "d").string(), "--source-root",
                        source_root.string(), "--company-slug", "acme", "--background"},
                       temp.path());
  EXPECT_EQ(run.code, 0) << run.err;
  Json start = start_entry(data_dir);
  ASSERT_TRUE(start.is_object());
  // The back-end is desktop.py under the source root. The user's options are forwarded in their
  // order, and --native-host and the suffixed --data-dir are added after them.
  EXPECT_EQ(
      start["argv"].get<std::vector<std::string>>(),
      (std::vector<std::string>{(source_root / "app/desktop.py").string(), "--company-slug", "acme",
                                "--background", "--native-host", "--data-dir", data_dir.string()}));
  EXPECT_EQ(start["env"]["MORVEX_NATIVE_HOST_EXE"], kShell.string());
  EXPECT_NE(test::read_text(data_dir / "native-status.json").find(R"("shell":"lathe")"),
            std::string::npos);
  EXPECT_NE(test::read_text(data_dir / "logs/native-backend.log").find("[startup] backend_ready="),
            std::string::npos);
  // The directories the shell made are owner-only.
  EXPECT_EQ(fs::status(data_dir / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
}

// "--display" follows --company-name, so it reaches the back-end as that option's value. With
// --standalone no suffix is added, so the data folder is temp/d itself.
TEST_F(ShellBinary, AnOptionValueThatLooksLikeAToolkitOptionStaysAValue) {
  const fs::path data_dir = temp.path() / "d";
  test::write_script(data_dir, kReadyThenClosed);
  auto run = run_shell(kShell,
                       {"--standalone", "--company-name", "--display", "--data-dir",
                        data_dir.string(), "--source-root", source_root.string()},
                       temp.path());
  EXPECT_EQ(run.code, 0) << run.err;
  Json start = start_entry(data_dir);
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{(source_root / "app/desktop.py").string(), "--standalone",
                                      "--company-name", "--display", "--native-host", "--data-dir",
                                      data_dir.string()}));
}

// "rel" is resolved against the shell's working folder, temp, so the back-end's last argument and
// the shell's own log and status files all land in temp/rel.
TEST_F(ShellBinary, RelativeDataDirectoryIsOneFolderForShellAndBackend) {
  test::write_script(temp.path() / "rel", kReadyThenClosed);
  auto run = run_shell(kShell,
                       {"--standalone", "--data-dir", "rel", "--source-root", source_root.string()},
                       temp.path());
  EXPECT_EQ(run.code, 0) << run.err;
  Json start = start_entry(temp.path() / "rel");
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start["argv"].back(), (temp.path() / "rel").string());
  EXPECT_TRUE(fs::exists(temp.path() / "rel/logs/native-backend.log"));
  EXPECT_TRUE(fs::exists(temp.path() / "rel/native-status.json"));
}

TEST_F(ShellBinary, PackagedModeFindsTheBackendBesideTheExecutable) {
  const fs::path bin = temp.path() / "bin";
  fs::create_directories(bin);
  // Without --source-root the executable's copy must find MorvexBackend beside itself in bin and
  // start it with bin, canonicalised, as its working folder.
  fs::copy_file(kShell, bin / "morvex-agent");
  fs::permissions(bin / "morvex-agent", fs::perms::owner_all);
  test::write_packaged_backend(bin);
  const fs::path data_dir = temp.path() / "data";
  test::write_script(data_dir, kReadyThenClosed);
  auto run = run_shell(bin / "morvex-agent", {"--standalone", "--data-dir", data_dir.string()},
                       temp.path());
  EXPECT_EQ(run.code, 0) << run.err;
  Json start = start_entry(data_dir);
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start["argv"][0], (bin / "MorvexBackend").string());
  EXPECT_EQ(start["cwd"], fs::canonical(bin).string());
  EXPECT_EQ(start["env"]["MORVEX_NATIVE_HOST_EXE"], (bin / "morvex-agent").string());
}

TEST_F(ShellBinary, VerifyModeExitsWithTheBackendsCode) {
  const fs::path data_dir = temp.path() / "v";
  // The back-end script exits with 7, and the shell must pass that code on unchanged.
  test::write_script(data_dir, {{"steps", {{{"exit", 7}}}}, {"then", "exit"}});
  auto run = run_shell(
      kShell,
      {"--verify-package", "--data-dir", data_dir.string(), "--source-root", source_root.string()},
      temp.path());
  EXPECT_EQ(run.code, 7) << run.err;
  EXPECT_TRUE(start_entry(data_dir).is_object());
}

TEST_F(ShellBinary, VerifyModeWithAFailedFirstLaunchExitsWithOne) {
  // Removing desktop.py leaves the source root invalid, so the first launch fails. The shell then
  // exits with 1 and prints a fixed message on stderr.
  fs::remove(source_root / "app/desktop.py");
  auto run = run_shell(kShell,
                       {"--verify-upgrade", "--data-dir", (temp.path() / "v").string(),
                        "--source-root", source_root.string()},
                       temp.path());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("源码目录无效\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace morvex
