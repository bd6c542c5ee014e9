/*
 * Launches the back-end process and hands its pipes to a detached session thread. launch holds
 * launch_lock while it checks that any previous back-end has ended, picks the program (the
 * packaged back-end beside the shell's executable, or a source checkout's interpreter), opens the
 * log and builds arguments and environment. After spawning, it bumps the launch generation, clears
 * workbench_ready, and installs the new writer and process. It then releases the lock before
 * starting the session thread. Every failure before the spawn returns a text and leaves Host
 * untouched.
 */
#include "host/launch.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/fatal.h"
#include "host/requests.h"
#include "host/session.h"
#include "platform/process.h"

namespace morvex {

namespace {

constexpr std::string_view kLogFile = "logs/native-backend.log";

// The child runs in another working directory: hand it paths that mean the same there.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
  // When the path cannot be made absolute, it is returned unchanged rather than failing the
  // launch.
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute;
}

platform::SpawnSpec set_host_exe_env(platform::SpawnSpec spec, std::filesystem::path exe) {
  spec.extra_env.emplace_back("MORVEX_NATIVE_HOST_EXE", std::move(exe).string());
  return spec;
}

// Step 2 of a launch: only a back-end that has ended may be replaced.
Status check_previous_backend(Host& host) {
  auto process = host.backend_process.lock();
  if (!process->has_value()) return {};
  // If try_wait fails, the state is unknown. If it succeeds with no exit status, the process still
  // runs. Either way the launch is refused.
  auto ended = (*process)->try_wait();
  if (!ended) return fail(std::string(kBackendStateUnknownText));
  if (!ended->has_value()) return fail(std::string(kBackendStillRunningText));
  return {};
}

Result<platform::SpawnSpec> choose_program(const Host& host,
                                           const std::optional<std::filesystem::path>& shell_exe) {
  platform::SpawnSpec spec;
  // Example: shell_exe "/opt/m/shell" gives program "/opt/m/MorvexBackend" with working directory
  // "/opt/m". A source checkout must instead hold both project.json and app/desktop.py.
  if (!host.source_root) {
    std::filesystem::path exe;
    if (shell_exe) {
      exe = *shell_exe;
    } else {
      auto found = platform::current_exe_path();
      if (!found) return fail(std::string(kExeFolderUnknownText));
      exe = std::move(*found);
    }
    if (!exe.has_parent_path()) return fail(std::string(kExeFolderInvalidText));
    auto folder = exe.parent_path();
    auto program = folder / kPackagedBackendName;
    if (!platform::is_existing_file(program)) return fail(std::string(kPackagedBackendMissingText));
    spec.program = std::move(program);
    spec.working_dir = std::move(folder);
  } else {
    const auto& root = *host.source_root;
    if (!platform::is_existing_file(root / "project.json") ||
        !platform::is_existing_file(root / "app/desktop.py")) {
      return fail(std::string(kSourceRootInvalidText));
    }
    spec.program = root / kSourceInterpreter;
    spec.args = {"-m", "app.desktop"};
    spec.working_dir = root;
  }
  spec.program = absolute_path(spec.program);
  spec.working_dir = absolute_path(spec.working_dir);
  return spec;
}

Status launch(const platform::App& app, HostHandle host,
              const std::optional<std::filesystem::path>& shell_exe) {
  // The guard spans the check through the install, so two launches cannot both see an ended
  // back-end and spawn twice.
  auto launch_guard = host->launch_lock.lock();
  if (auto previous = check_previous_backend(*host); !previous) return previous;

  auto chosen = choose_program(*host, shell_exe);
  if (!chosen) return fail(chosen.error());
  platform::SpawnSpec spec = std::move(*chosen);

  if (!platform::create_directories_private(host->data_dir / "logs")) {
    return fail(std::string(kLogFolderFailedText));
  }
  auto log = platform::open_append_file(host->data_dir / kLogFile);
  if (!log) return fail(std::string(kLogFileFailedText));
  std::optional<platform::FileHandle> session_log;
  // If the log handle cannot be duplicated, the session simply runs without its own copy of the
  // log.
  if (auto second = log->duplicate()) session_log = std::move(*second);
  const Instant launched_at = Clock::now();

  // Configured back-end arguments come first, then the fixed "--native-host --data-dir <absolute
  // data dir>".
  for (const auto& arg : host->backend_args) spec.args.push_back(arg);
  spec.args.push_back("--native-host");
  spec.args.push_back("--data-dir");
  spec.args.push_back(absolute_path(host->data_dir).string());

  spec.extra_env.emplace_back("PYTHONIOENCODING", "utf-8");
  spec.extra_env.emplace_back("MORVEX_NATIVE_HOST_PID",
                              std::to_string(platform::current_process_id()));
  // The environment always names the running executable, even when shell_exe chose where to look
  // for the back-end.
  auto exe = platform::current_exe_path();
  if (!exe) return fail(std::string(kExePathUnknownText));
  spec = set_host_exe_env(std::move(spec), std::move(*exe));
  // The pointer refers to log, which outlives spawn_process.
  spec.stderr_file = &*log;

  auto spawned = platform::spawn_process(spec);
  if (!spawned) return fail(std::string(kBackendStartFailedText));

  // The first launch turns 0 into 1. The session keeps this number to tell whether a later launch
  // has replaced it.
  const std::uint64_t generation = host->launch_generation.fetch_add(1) + 1;
  host->workbench_ready.exchange(false);
  *host->backend_writer.lock() = make_backend_writer(host, std::move(spawned->stdin_writer));
  // The exit watch is taken before the process is moved into Host.
  platform::ExitWatch backend_exit = spawned->process.exit_watch();
  *host->backend_process.lock() = std::move(spawned->process);
  { auto released = std::move(launch_guard); }

  BackendSession session{
      std::move(session_log), app, launched_at, host, std::move(spawned->stdout_reader), generation,
      std::move(backend_exit)};
  try {
    // If the session thread cannot be started, the process ends.
    std::thread(run_backend_session, std::move(session)).detach();
  } catch (const std::system_error& error) {
    fatal("unable to start the back-end session thread", error.what());
  }
  return {};
}

}  // namespace

void append_log_line(const Host& host, std::string_view line) {
  // An empty data directory, or a log folder that cannot be made, sends the line to standard
  // error.
  if (!host.data_dir.empty() && platform::create_directories_private(host.data_dir / "logs")) {
    // The back-end's standard error goes to the same file and may end without a line feed.
    if (platform::append_line(host.data_dir / kLogFile, line)) return;
  }
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Status launch_backend(const platform::App& app, HostHandle host) {
  return launch(app, std::move(host), std::nullopt);
}

Status launch_backend_beside(const platform::App& app, HostHandle host,
                             const std::filesystem::path& shell_exe) {
  return launch(app, std::move(host), shell_exe);
}

void retry_backend(const platform::Invoke& invoke) {
  auto window = invoke.window();
  if (!window) return invoke.reject(window.error());
  const platform::App app = invoke.app();
  auto host = invoke.state<Host>();
  if (!host) return invoke.reject(host.error());
  // Only the main window may relaunch, and only while the work-bench is not ready. Any other case
  // is answered with the running text.
  if (window->label() == "main" && !(*host)->workbench_ready.load()) {
    auto launched = launch_backend(app, *host);
    if (launched) return invoke.resolve(nullptr);
    return invoke.reject(launched.error());
  }
  invoke.reject(std::string(kWorkbenchRunningText));
}

}  // namespace morvex
