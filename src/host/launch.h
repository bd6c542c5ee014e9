// Starting the back-end process: the packaged MorvexBackend beside the shell's executable, or the
// interpreter of a source checkout, with pipes on its standard input and output and its standard
// error appended to "logs/native-backend.log" in the data directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

inline constexpr std::string_view kPackagedBackendName = "MorvexBackend";
inline constexpr std::string_view kSourceInterpreter = ".venv/bin/python";

inline constexpr std::string_view kBackendStillRunningText = "后台仍在准备，请稍候";
inline constexpr std::string_view kBackendStateUnknownText = "无法检查后台状态";
inline constexpr std::string_view kExeFolderUnknownText = "无法确认程序目录";
inline constexpr std::string_view kExeFolderInvalidText = "程序目录无效";
inline constexpr std::string_view kPackagedBackendMissingText =
    "程序后台文件缺失，请使用完整交付包";
inline constexpr std::string_view kSourceRootInvalidText = "源码目录无效";
inline constexpr std::string_view kLogFolderFailedText = "无法写入本机日志目录";
inline constexpr std::string_view kLogFileFailedText = "无法写入本机日志";
inline constexpr std::string_view kExePathUnknownText = "无法确认程序位置";
inline constexpr std::string_view kBackendStartFailedText =
    "业务后台未能启动，请检查程序文件及本机日志";
inline constexpr std::string_view kWorkbenchRunningText = "工作台正在运行";

// Launches the back-end and starts its session thread. Blocks the caller for the whole launch.
// Fails with one of the texts above; Host then stays as it was. Never waits for the UI thread.
Status launch_backend(const platform::App& app, HostHandle host);

// The same, looking for the packaged back-end beside `shell_exe` instead of the running
// executable (the environment still names the running executable). For tests.
Status launch_backend_beside(const platform::App& app, HostHandle host,
                             const std::filesystem::path& shell_exe);

// Appends `line` and a line feed to "logs/native-backend.log" in the data directory, the shell's
// one log, on a line of its own (platform::append_line), making the folder when it is missing;
// where that file cannot be written, the line goes to standard error instead, so it is never lost.
// Any thread; blocks on the file.
void append_log_line(const Host& host, std::string_view line);

// The page command "retry_backend" (UI thread): relaunches the back-end for the main window while
// the work-bench is not ready; answers null or the refusal / launch failure text.
void retry_backend(const platform::Invoke& invoke);

}  // namespace morvex
