// What the shell's webviews may do: which navigations go ahead, what becomes of a page's request
// for a new window (nothing opens), and whether and where a download goes. Every handler runs on
// the UI thread, one event at a time; refusals are silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/host.h"
#include "platform/app.h"

namespace morvex {

// Main window: the work-bench origin always; the host's embedded pages only while the work-bench
// is not ready; nothing else.
platform::NavigationHandler on_main_navigation(HostHandle host);
// Task windows: the work-bench origin only.
platform::NavigationHandler on_task_navigation(HostHandle host);
// Every webview: no page opens a window of its own.
platform::NewWindowHandler on_new_window();
// Downloads from the work-bench (its origin or one of its blob URLs) into the downloads folder
// the back-end named, under the suggested file name made unique with a counter and short enough
// for the folder and the engine's file of the download in progress; a name is taken also while one
// of the engine's own files beside it is there. The main window and the task windows behave
// alike. A download that fails once admitted leaves a line in the log, and so does one that fails
// before it was asked about (its server never answered) where it would have been admitted.
platform::DownloadHandler on_main_download(HostHandle host);
platform::DownloadHandler on_task_download(HostHandle host);
// Once the shell's loop has ended and the downloads still running have been reported: writes the
// count of the failures that the current minute's burst left out of the log, which would
// otherwise be written only when the minute is over, after the shell has gone. Any thread.
void log_download_failures_left_out(Host& host);

namespace download_names {

// The file name that a suggested destination contributes: its last component when that is a
// plain name; none when the path ends in a root, "." or "..".
std::optional<std::string> suggested_file_name(const std::filesystem::path& destination);

struct StemAndExtension {
  std::string stem;
  std::string extension;
};
// Splits at the last "." unless that is the first character; invalid UTF-8 becomes U+FFFD.
StemAndExtension split_file_name(const std::optional<std::string>& name);

// stem + " (" + n + ")." + extension
std::string numbered_name(const StemAndExtension& parts, std::uint32_t n);

// The first free destination in `folder` for `name` whose file name has at most `longest_name`
// bytes: the name itself, then the numbered names from `first_number` on. A name that is too long
// has its stem cut at a character boundary until it fits, the extension kept; an extension so long
// that not one character of the stem fits before it is cut with the rest (see policy.cpp). None
// when no name fits, or when every number up to 4,294,967,295 is taken.
std::optional<std::filesystem::path> first_free_destination(
    const std::filesystem::path& folder, const std::optional<std::string>& name,
    std::size_t longest_name, const std::function<bool(const std::filesystem::path&)>& taken,
    std::uint32_t first_number = 1);

}  // namespace download_names

}  // namespace morvex
