// The operating-system process layer under the back-end link: exit codes, non-blocking waits,
// descriptors the child receives, its environment and working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/backend_fixture.h"

namespace morvex::platform {
namespace {

// Runs the script through /bin/sh -c, overriding program and arguments while keeping the rest of
// the given spec.
Spawned shell(const std::string& script, SpawnSpec spec = {}) {
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  auto spawned = spawn_process(spec);
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
  return std::move(*spawned);
}

std::string read_all(PipeReader& reader) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // Loops until read fails or returns zero bytes, the end of the pipe, so it blocks until the
    // child closes its standard output.
    auto got = reader.read(buffer);
    if (!got || *got == 0) return text;
    text.append(buffer, *got);
  }
}

TEST(Process, ExitCodesAndSignalsAreKeptOnceReaped) {
  auto exited = shell("exit 5");
  EXPECT_EQ(exited.process.wait(), 5);
  // After wait has reaped the child, try_wait returns the kept exit code instead of failing.
  EXPECT_EQ(exited.process.try_wait().value_or(std::optional<int>(-1)), std::optional<int>(5));

  auto killed = shell("kill -TERM $$; sleep 5");
  // A death by signal is reported as 128 plus the signal number.
  EXPECT_EQ(killed.process.wait(), 128 + SIGTERM);
  EXPECT_EQ(killed.process.try_wait().value_or(std::optional<int>(-1)),
            std::optional<int>(128 + SIGTERM));
}

TEST(Process, TryWaitDoesNotBlockAndAWatchWaitsWithoutTheRecord) {
  auto running = shell("read line; exit 9");
  // The child is blocked in read, so try_wait returns an empty optional at once.
  EXPECT_EQ(running.process.try_wait().value_or(std::optional<int>(-1)), std::optional<int>());
  // The watch is taken before the process is moved out, and must keep working after the record is
  // dropped.
  auto watch = running.process.exit_watch();
  std::optional<ChildProcess> record(std::move(running.process));
  std::thread closer([&] {
    // The record is tested and dropped while another thread waits on the watch.
    EXPECT_EQ(record->try_wait().value_or(std::optional<int>(-1)), std::optional<int>());
    // Writing the line lets the child's read finish so it exits with 9, releasing the watch
    // waiting on the main thread.
    ASSERT_TRUE(running.stdin_writer.write_all("go\n"));
  });
  EXPECT_EQ(watch.wait(), 9);
  closer.join();
  EXPECT_EQ(record->try_wait().value_or(std::optional<int>(-1)), std::optional<int>(9));
  record.reset();
  // The watch still returns 9 after the record itself has been destroyed.
  EXPECT_EQ(watch.wait(), 9);
}

TEST(Process, ChildGetsOnlyItsThreeDescriptorsTheEnvironmentAndTheDirectory) {
  // A descriptor of the shell without close-on-exec still stays out of the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  test::TempDir dir;
  SpawnSpec spec;
  spec.working_dir = dir.path();
  // The extra environment overrides an inherited variable such as HOME as well as adding new ones.
  spec.extra_env = {{"MORVEX_PROBE", "one"}, {"HOME", "/replaced"}};
  auto child = shell("ls /proc/self/fd; echo \"$MORVEX_PROBE $HOME\"; pwd; echo err >&2", spec);
  // Read to end of file before waiting, so the child never blocks on a full stdout pipe.
  const std::string out = read_all(child.stdout_reader);
  ::close(leaky);
  EXPECT_EQ(child.process.wait(), 0);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(out.substr(0, out.find("one")), "0\n1\n2\n3\n");
  EXPECT_NE(out.find("one /replaced\n"), std::string::npos);
  // Compared against the canonical path, since the temporary directory may sit behind a symlink.
  EXPECT_NE(out.find(std::filesystem::canonical(dir.path()).string() + "\n"), std::string::npos);
}

TEST(Process, StandardErrorIsAppendedAndAMissingProgramFails) {
  test::TempDir dir;
  const auto log = dir.path() / "log.txt";
  test::write_text(log, "before\n");
  SpawnSpec spec;
  spec.stderr_append_path = log;
  auto child = shell("echo after >&2", spec);
  EXPECT_EQ(child.process.wait(), 0);
  // Standard error is appended after existing log content, not written over it.
  EXPECT_EQ(test::read_text(log), "before\nafter\n");

  SpawnSpec missing;
  missing.program = dir.path() / "nothing-here";
  EXPECT_FALSE(spawn_process(missing));
  SpawnSpec bad_dir;
  bad_dir.program = "/bin/true";
  bad_dir.working_dir = dir.path() / "no-such-folder";
  // A missing program and a missing working directory both make spawn_process itself fail.
  EXPECT_FALSE(spawn_process(bad_dir));
}

}  // namespace
}  // namespace morvex::platform
