/*
 * Turns the command line and the environment into start-up options, then builds the application
 * and runs it. The options fill the one Host, and the application context is built on its own
 * thread with an 8 MiB stack. The UI loop then runs on the calling thread until it ends.
 * startup_options takes the data folder from data_base_folder and keeps only the flags it knows.
 * It then appends the baseline's directory name unless a verify or standalone flag is present.
 */
#include "main/host_main.h"

#include <cstdlib>
#include <exception>
#include <system_error>

#include "base/fatal.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "host/host.h"
#include "main/dispatch.h"
#include "main/wiring.h"
#include "platform/app.h"
#include "platform/process.h"
#include "shell/policy.h"
#include "shell/setup.h"

namespace morvex {

namespace {

// Keeps unset (none) apart from set but empty (an empty string); data_base_folder takes an empty
// LOCALAPPDATA as set.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool holds(const std::vector<std::string>& list, std::initializer_list<std::string_view> names) {
  for (const auto& item : list) {
    for (auto name : names) {
      if (item == name) return true;
    }
  }
  return false;
}

}  // namespace

std::filesystem::path data_base_folder(const StartupEnvironment& env) {
  if (env.local_app_data) return std::filesystem::path(*env.local_app_data);
  // XDG_DATA_HOME counts only when it is non-empty and absolute. A relative value falls through to
  // HOME.
  if (env.xdg_data_home && !env.xdg_data_home->empty() && env.xdg_data_home->front() == '/') {
    return std::filesystem::path(*env.xdg_data_home);
  }
  if (env.home && !env.home->empty()) return std::filesystem::path(*env.home) / ".local/share";
  return env.temp_dir;
}

std::optional<std::string> last_path_name(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::optional<std::string> last;
  std::size_t start = 0;
  // The "<=" gives one more pass after the last slash, so the final segment is seen. Example:
  // "/a/b/" yields parts "", "a", "b", "" and so "b". "/" yields only empty parts, so none;
  // "/a/.." ends on "..", so none.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string_view part(text.data() + start, slash - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

Result<StartupOptions> startup_options(std::span<const std::string> args, const Json& baseline,
                                       const StartupEnvironment& env) {
  StartupOptions options;
  options.data_dir = data_base_folder(env) / "MorvexAgent/data";

  // Unknown arguments are skipped. At the very end, without a value, --data-dir keeps the default,
  // --source-root clears it, and --company-slug or --company-name is passed on alone.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--data-dir") {
      // The next argument is taken as the value even when it looks like a flag.
      if (has_value) options.data_dir = args[++i];
    } else if (arg == "--source-root") {
      if (has_value) {
        options.source_root = std::filesystem::path(args[++i]);
      } else {
        options.source_root.reset();
      }
    } else if (arg == "--company-slug" || arg == "--company-name") {
      options.backend_args.push_back(arg);
      if (has_value) options.backend_args.push_back(args[++i]);
    } else if (arg == "--standalone" || arg == "--background" || arg == "--verify-package" ||
               arg == "--verify-upgrade") {
      options.backend_args.push_back(arg);
    }
  }

  // Example: ".../MorvexAgent/data" becomes ".../MorvexAgent/data/baseline-local-217". A
  // --data-dir that already ends in that name is left as it is, so the suffix is never doubled.
  if (!holds(options.backend_args, {"--verify-package", "--verify-upgrade", "--standalone"})) {
    auto directory = baseline.find("directory");
    if (directory == baseline.end() || !directory->is_string()) {
      return fail("Missing desktop baseline directory");
    }
    const auto& name = directory->get_ref<const std::string&>();
    if (last_path_name(options.data_dir) != name) options.data_dir /= name;
  }
  options.background =
      holds(options.backend_args, {"--background", "--verify-package", "--verify-upgrade"});
  return options;
}

StartupEnvironment process_environment() {
  StartupEnvironment env;
  env.local_app_data = env_value("LOCALAPPDATA");
  env.xdg_data_home = env_value("XDG_DATA_HOME");
  env.home = env_value("HOME");
  std::error_code error;
  env.temp_dir = std::filesystem::temp_directory_path(error);
  // A failed lookup of the temporary directory falls back to "/tmp".
  if (error) env.temp_dir = "/tmp";
  return env;
}

int host_main(std::vector<std::string> args, std::shared_ptr<platform::NativeHost> native) {
  auto baseline = parse_json(DESKTOP_BASELINE);
  if (!baseline) fatal("Invalid bundled desktop baseline", baseline.error());

  std::span<const std::string> options_args(args);
  // Drops the program's own path; startup_options sees only the arguments after it.
  if (!options_args.empty()) options_args = options_args.subspan(1);
  auto options = startup_options(options_args, *baseline, process_environment());
  if (!options) fatal(options.error());

  // A write to a back-end that has gone reports an error instead of ending the shell.
  platform::ignore_sigpipe();

  auto host = std::make_shared<Host>();
  host->data_dir = options->data_dir;
  host->backend_args = options->backend_args;
  host->source_root = options->source_root;
  host->windows = link_windows();
  const bool background = options->background;

  platform::AppBuilder builder;
  builder.manage<Host>(host);
  builder.invoke_handler(dispatch_ipc_command);
  builder.setup([host, background](const platform::App& app) -> Status {
    return setup_shell(app, host, background);
  });

  std::optional<context::AppContext> app_context;
  bool context_failed = false;
  // Every exception is caught and turned into a flag, so the failure is reported on this thread
  // through fatal. The captures by reference are read right after the call, so the thread's work
  // must be done when it returns.
  auto started = platform::run_on_thread_with_stack(
      "app-context-gen", CONTEXT_THREAD_STACK_BYTES, [&app_context, &context_failed] {
        try {
          app_context.emplace(context::build_app_context(context::embedded_asset_table()));
        } catch (...) {
          context_failed = true;
        }
      });
  if (!started) fatal("unable to create thread with 8MiB stack", started.error());
  // A thread that started but left no context is fatal as well.
  if (context_failed || !app_context) {
    fatal("the generated application context failed during its creation");
  }

  auto app = builder.build(std::move(native), std::move(*app_context));
  if (!app) fatal("Morvex Agent 窗口未能启动", app.error());
  // Blocks until the UI loop ends; the Host stays alive through `host` for the log step after it.
  const int code = platform::run(*app);
  // The downloads that the shell's end cut off have been logged by now; what the log's rule for
  // bursts still holds back is counted before the process goes.
  log_download_failures_left_out(*host);
  return code;
}

int host_main(int argc, char** argv, std::shared_ptr<platform::NativeHost> native) {
  std::vector<std::string> args;
  // Copies every argument, argv[0] included, because the vector overload drops the first.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return host_main(std::move(args), std::move(native));
}

}  // namespace morvex
