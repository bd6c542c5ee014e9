// Downloads of the GTK host. The engine asks for a destination once the server has answered
// ("decide-destination"), writes the download beside it under a name of its own and moves it in
// place at the end; "failed" then "finished", or "finished" alone, end it. A download whose
// connection fails before the server answers ends the same way without being asked about.
#include "gtk_download.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace morvex::platform::gtk {

namespace {

namespace fs = std::filesystem;

// While a download runs, the engine writes it to a file named as the destination with this
// suffix beside it, and moves that file over the destination at the end. A destination whose name
// leaves no room for the suffix fails as the download begins.
constexpr std::string_view kDownloadInProgressSuffix = ".wkdownload";
// The engine replaces a file it finds at the name of the download in progress, keeping it under
// that name with this added.
constexpr std::string_view kDownloadBackupSuffix = "~";
// Why a download that still ran when the loop ended was not saved.
constexpr const char* kQuitBeforeTheEnd = "the shell quit before the download ended";

constexpr const char* kDownloadKey = "morvex-download";

fs::path default_download_dir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return g_get_home_dir();
}

// What a download the shell cancels on its way out leaves behind it: the engine's file of the
// download in progress, and the empty file it made at the destination to hold the name. Only
// plain files are removed, the destination only while it is empty. Whether the download came
// whole after all: the engine had already put it in place of the empty file.
bool remove_unfinished_files(const fs::path& destination) {
  std::error_code error;
  fs::path partial = destination;
  partial += kDownloadInProgressSuffix;
  const bool had_partial = fs::is_regular_file(fs::symlink_status(partial, error));
  if (had_partial) fs::remove(partial, error);
  if (!fs::is_regular_file(fs::symlink_status(destination, error))) return false;
  const auto size = fs::file_size(destination, error);
  if (error) return false;
  if (size == 0) {
    fs::remove(destination, error);
    return false;
  }
  return !had_partial;
}

struct DownloadState {
  WebKitDownload* download = nullptr;  // the download this belongs to, and dies with
  // The window's handler, kept by the download: a download may end after its window is gone.
  std::function<bool(DownloadEvent& event)> on_download;
  std::optional<Url> url;
  std::optional<fs::path> path;
  bool refused = false;
  bool failed = false;
  bool ended = false;  // its end was reported
  std::string error;
};

// The downloads that have not been finalised yet, in the order they began.
std::vector<DownloadState*>& running_downloads() {
  static std::vector<DownloadState*> states;
  return states;
}

std::optional<Url> url_of(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? Url::parse(uri) : std::nullopt;
}

// The end of a download that failed before the handler was asked for its destination (the server
// never answered, or the shell quit first): told with its address alone, for the handler to judge
// as it would have judged the download.
void report_unasked_failure(const DownloadState& state, std::string error) {
  if (!state.on_download) return;
  auto url = url_of(state.download);
  if (!url) return;
  DownloadEvent event = DownloadFinished{*url, std::nullopt, false, std::move(error), false};
  state.on_download(event);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  state->url = url_of(download);
  // Decided through the handler's own copy also when the window closed before the answer.
  if (!state->url) {
    state->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  DownloadEvent event = DownloadRequested{
      *state->url,
      default_download_dir() / (suggested ? suggested : ""),
      kDownloadInProgressSuffix.size(),
      {std::string(kDownloadInProgressSuffix),
       std::string(kDownloadInProgressSuffix) + std::string(kDownloadBackupSuffix)}};
  if (state->on_download && !state->on_download(event)) {
    state->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code error;
  auto destination = fs::absolute(std::get<DownloadRequested>(event).destination, error);
  std::unique_ptr<char, decltype(&g_free)> destination_uri(
      error ? nullptr : g_filename_to_uri(destination.c_str(), nullptr, nullptr), &g_free);
  if (!destination_uri) {
    state->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  state->path = destination;
  webkit_download_set_destination(download, destination_uri.get());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (state->ended) return;
  state->failed = true;
  if (error && error->message) state->error = error->message;
}

// Reported whether or not the window is still there: the handler learns the end of every
// download it let go ahead, and the failure of every one it was never asked about.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (state->ended || state->refused || !state->on_download) return;
  state->ended = true;
  if (!state->url) {
    if (state->failed) report_unasked_failure(*state, state->error);
    return;
  }
  std::optional<fs::path> path;
  if (!state->failed) {
    if (const char* uri = webkit_download_get_destination(download)) {
      std::unique_ptr<char, decltype(&g_free)> file(g_filename_from_uri(uri, nullptr, nullptr),
                                                    &g_free);
      if (file) path = fs::path(std::string(file.get()));
    }
  }
  if (!path) path = state->path;
  DownloadEvent event = DownloadFinished{*state->url, path, !state->failed, state->error};
  state->on_download(event);
}

}  // namespace

void handle_download(WebKitDownload* download,
                     std::function<bool(DownloadEvent& event)> on_download) {
  auto* state = new DownloadState();
  state->download = download;
  state->on_download = std::move(on_download);
  running_downloads().push_back(state);
  g_object_set_data_full(G_OBJECT(download), kDownloadKey, state, [](gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    std::erase(running_downloads(), state);
    delete state;
  });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

// The engine would report the end only from a loop that runs again.
void end_running_downloads() {
  std::vector<WebKitDownload*> running;
  for (auto* state : running_downloads()) {
    if (!state->refused && !state->ended) {
      running.push_back(WEBKIT_DOWNLOAD(g_object_ref(state->download)));
    }
  }
  for (WebKitDownload* download : running) {
    auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kDownloadKey));
    state->ended = true;
    webkit_download_cancel(download);
    if (!state->path) {  // still waiting for the server's answer: nothing of it is on disk
      report_unasked_failure(*state, kQuitBeforeTheEnd);
      g_object_unref(download);
      continue;
    }
    const bool saved = remove_unfinished_files(*state->path);
    if (state->on_download) {
      DownloadEvent event =
          DownloadFinished{*state->url, state->path, saved, saved ? "" : kQuitBeforeTheEnd};
      state->on_download(event);
    }
    g_object_unref(download);
  }
}

}  // namespace morvex::platform::gtk
