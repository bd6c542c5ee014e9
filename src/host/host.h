// The one shared state of the shell, built at start-up and held by every handler for the life of
// the process. Each field changes only through its own lock or atomic operation; a lock whose
// holder failed while holding it is broken, and taking it ends the process.
//
// Lock order: launch_lock first; under it the other locks one at a time, except that
// backend_writer is taken before pending_replies and task_window_lock before task_windows;
// backend_process and backend_writer are never held together. No lock here is held across a
// wait for the UI thread, launch_lock included: the session lets go of it for the UI-thread steps
// of "ready" and checks the launch generation again afterwards (session.cpp), so a relaunch on the
// UI thread and a session can never wait for each other. backend_writer guards only the handle of
// the launch's writer, which queues lines and never waits for the pipe (backend_writer.h), so no
// holder of it waits for the back-end either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/locks.h"
#include "base/log_lines.h"
#include "base/reply_channel.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/url.h"
#include "host/backend_writer.h"
#include "host/link_windows.h"
#include "platform/process.h"

namespace morvex {

// One file drop waiting to be taken.
struct PendingDrop {
  std::vector<std::filesystem::path> paths;
  std::chrono::steady_clock::time_point created;
  std::string window_label;
};

// The back-end's description of the task shown in a task window (a JSON object).
using TaskWindowSpec = Json;

// What a waiting request receives: the reply's outcome, or the text of a lost link.
using ReplyOutcome = Result<Json>;
// The reply channels of the requests waiting for the back-end, by request id.
using PendingReplies = std::unordered_map<std::uint64_t, ReplySender<ReplyOutcome>>;

// What the main webview shows, as far as the connection-lost page needs it (host/origin.h). Its
// lock is held only to read or change these fields, never with another lock of Host taken under
// it or across a window operation.
struct MainPage {
  // How its last top-level load ended; the window opens on the start page, still loading.
  enum class Load { under_way, loaded, failed };
  Load load = Load::under_way;
  // The message of the lost back-end link, from the loss until the next accepted "ready": the
  // page that the main webview ends up showing meanwhile shows it with the retry button.
  std::optional<std::string> lost_message;
};

struct Host {
  std::filesystem::path data_dir;
  std::vector<std::string> backend_args;
  std::optional<std::filesystem::path> source_root;

  Mutex<std::optional<platform::ChildProcess>> backend_process;
  std::atomic<std::uint64_t> launch_generation{0};
  Mutex<std::optional<BackendWriter>> backend_writer;
  Mutex<PendingReplies> pending_replies;
  std::atomic<std::uint64_t> next_request_id{1};
  RwLock<std::optional<Url>> workbench_url;
  RwLock<std::optional<std::filesystem::path>> downloads_dir;
  Mutex<std::unordered_map<std::string, PendingDrop>> drop_tokens;
  Mutex<std::unordered_map<std::string, TaskWindowSpec>> task_windows;
  rt::AsyncMutex task_window_lock;
  Mutex<> launch_lock;
  std::atomic<bool> workbench_ready{false};
  std::atomic<bool> quitting{false};
  Mutex<MainPage> main_page;
  // The lines of failed downloads in the log (shell/policy.cpp): five at once, then one count for
  // the rest of each minute's burst.
  Mutex<LineBursts> download_failures{LineBursts(5, std::chrono::minutes(1))};
  // Set before the first launch, then only read (host/link_windows.h).
  LinkWindows windows;
};

using HostHandle = std::shared_ptr<Host>;

}  // namespace morvex
