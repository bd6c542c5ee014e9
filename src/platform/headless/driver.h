// The test driver of the headless host. Tests use it from their own thread: it runs the
// application's loop on a thread of its own (the application's main thread), acts as the user,
// the system and the pages, and reads what the application did to its windows and tray.
//
// Every method may be called from any thread but the UI thread. What it reads or does goes
// through the UI thread, in order behind everything posted before it; after the loop has ended,
// reads look at the records directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/app.h"
#include "platform/headless/headless_host.h"

namespace morvex::platform::headless {

// The page's side of one invoke: the promise it awaits.
class PendingAnswer {
 public:
  PendingAnswer();
  // Waits for the answer; fails with "no answer" after `timeout` (a hang guard only).
  Result<Json> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool ready() const;
  // How many times the host delivered an answer to the page (a sound host: at most once).
  int deliveries() const;
  // Whether the host's answer for the page was released off the UI thread (as a real engine's
  // reply must never be).
  bool released_off_ui_thread() const;
  void note_release(bool on_ui_thread) const;

  // The host's delivery (used by the driver).
  void deliver(Result<Json> outcome) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<Json>> outcome;
    int deliveries = 0;
    bool released_off_ui_thread = false;
  };
  std::shared_ptr<State> state_;
};

struct DownloadAnswer {
  bool allowed = false;
  std::filesystem::path destination;  // as the handler left it
};

class Driver {
 public:
  explicit Driver(HeadlessOptions options = {});
  // Ends the loop (exit code 0) if it still runs, and joins its thread.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The host to build the application on (AppBuilder::build).
  const std::shared_ptr<HeadlessHost>& host() const { return host_; }

  // ---- The loop ----
  // Runs platform::run(app) on the driver's thread; returns once the setup hook has run.
  void start(App app);
  // Asks the application to exit with `code` (queued behind what is posted) and joins; gives
  // what run() returned.
  int stop(int code = 0);
  // Waits until the loop ends by itself; gives what run() returned.
  int join();
  bool running() const;
  // Runs `fn` on the UI thread and waits for it; fails when the loop is gone.
  Status run_on_ui(std::function<void()> fn);
  template <class F>
  Result<std::invoke_result_t<F&>> on_ui(F fn);
  // Waits until everything posted before this call has run.
  Status sync();

  // ---- Pages ----
  // Acts as the top-level document at `page_url` in the webview `label` and invokes a command.
  PendingAnswer invoke(const std::string& label, const std::string& page_url,
                       const std::string& command, Json args = Json::object());
  // The same from the webview's current document.
  PendingAnswer invoke_here(const std::string& label, const std::string& command,
                            Json args = Json::object());
  // Loads a path on the host's own page origin in the webview `label` (as its engine would).
  Result<PageResponse> load_app_page(const std::string& label, const std::string& path);

  // ---- The user and the system ----
  // The user asks to close the window: true when it closed, false when a handler refused.
  Result<bool> request_close(const std::string& label);
  // The system ends the window (no close request; `destroyed` follows).
  Status end_window(const std::string& label);
  Status move(const std::string& label, PhysicalPosition position);
  // The user resizes the client area (clamped to the minimum size); `resized` carries it.
  Status resize(const std::string& label, PhysicalSize inner_size);
  Status focus(const std::string& label, bool focused);
  // The user minimises the window; `minimized` reports it.
  Status minimize(const std::string& label);
  // Files dragged over the window and dropped: drag_entered, drag_over, drag_dropped.
  Status drop_files(const std::string& label, std::vector<std::filesystem::path> paths,
                    PhysicalPosition position = {});
  // Any other event, delivered as given.
  Status fire_event(const std::string& label, WindowEvent event);

  // ---- The webview's questions ----
  // A navigation started by the page: the handler's answer; the document changes when allowed.
  Result<bool> page_navigation(const std::string& label, const std::string& url);
  Result<NewWindowDecision> new_window_request(const std::string& label, NewWindowRequest request);
  Result<DownloadAnswer> download_requested(const std::string& label, const std::string& url,
                                            std::filesystem::path suggested);
  Status download_finished(const std::string& label, const std::string& url,
                           std::optional<std::filesystem::path> path, bool success,
                           std::string error = {});

  // ---- What the application did ----
  // The live window with this label, else the last one made with it.
  Result<WindowState> window(const std::string& label);
  std::vector<std::string> window_labels();
  Result<TrayState> tray(const std::string& id);
  Status click_tray_menu(const std::string& id, const std::string& item_id);
  Status tray_icon_event(const std::string& id, TrayIconEvent event);
  // A tray starts or stops showing the icon (a panel starts, crashes, loses its tray).
  Status set_tray_shown(const std::string& id, bool shown);
  // The cookie store behind a webview data directory, in the store's order.
  std::vector<Cookie> cookie_store(const std::filesystem::path& data_directory);
  // While held, cookie reads of the webviews stay unanswered; releasing answers them.
  Status hold_cookie_reads(bool hold);
  std::size_t waiting_cookie_reads(const std::string& label);
  // While held, page loads stay under way (as on a slow page) until finish_page_load ends the one
  // in a webview, as loaded or, when `failed`, as the engine's error page; releasing the hold
  // ends every load under way.
  Status hold_page_loads(bool hold);
  Status finish_page_load(const std::string& label, bool failed = false);

 private:
  std::shared_ptr<HeadlessHost> host_;
  std::optional<App> app_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> exit_code_;
};

template <class F>
Result<std::invoke_result_t<F&>> Driver::on_ui(F fn) {
  using T = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<T>) {
    return run_on_ui([&] { fn(); });
  } else {
    std::optional<T> value;
    auto status = run_on_ui([&] { value.emplace(fn()); });
    if (!status) return fail(status.error());
    if (!value) return fail("the UI thread gave no answer");
    return std::move(*value);
  }
}

}  // namespace morvex::platform::headless
