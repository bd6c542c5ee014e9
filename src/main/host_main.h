// The shell's process entry: the built-in desktop baseline, the data directory, the command line,
// the one Host, the application context and the UI loop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/native.h"

namespace morvex {

// The built-in desktop baseline record.
inline constexpr std::string_view DESKTOP_BASELINE =
    "{\n  \"id\": \"local-217\",\n  \"directory\": \"baseline-local-217\",\n"
    "  \"first_version\": \"0.18.217\"\n}\n";

inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;

// What start-up reads from the environment.
struct StartupEnvironment {
  std::optional<std::string> local_app_data;  // LOCALAPPDATA
  std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME
  std::optional<std::string> home;            // HOME
  std::filesystem::path temp_dir;
};

// What start-up makes of the command line and the environment.
struct StartupOptions {
  std::filesystem::path data_dir;
  std::vector<std::string> backend_args;
  std::optional<std::filesystem::path> source_root;
  bool background = false;
};

// The folder under which "MorvexAgent/data" lies: LOCALAPPDATA when set (even empty), else the
// desktop's data home ($XDG_DATA_HOME when absolute, else $HOME/.local/share), else the
// temporary directory.
std::filesystem::path data_base_folder(const StartupEnvironment& env);

// The last name of a path, as the baseline suffix rule sees it: a trailing separator and "."
// components are ignored; none for a path that ends in "..", a bare root or an empty path.
std::optional<std::string> last_path_name(const std::filesystem::path& path);

// The start-up rules for the arguments after the program's own path. Fails with "Missing desktop
// baseline directory" when the suffix applies and the baseline has no string "directory".
Result<StartupOptions> startup_options(std::span<const std::string> args, const Json& baseline,
                                       const StartupEnvironment& env);

// Reads the process environment.
StartupEnvironment process_environment();

// Main thread. `args` is the whole command line, the program's path first. Runs the UI loop on
// `native` and returns the application's exit code.
int host_main(std::vector<std::string> args, std::shared_ptr<platform::NativeHost> native);
int host_main(int argc, char** argv, std::shared_ptr<platform::NativeHost> native);

}  // namespace morvex
