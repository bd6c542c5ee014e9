// The in-process host kind: a real UI thread (the thread that calls run()) with a FIFO queue,
// windows with their webviews as records, monitors, tray icons and the webviews' cookie stores.
// Nothing is drawn. Tests drive it through headless::Driver (driver.h).
//
// Window operations only change the records; they raise no window events. Events come from the
// driver (as the user or the system would raise them).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/native.h"

namespace morvex::platform::headless {

// The window frame around the client area, in physical pixels.
struct FrameInsets {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
};

// One 1920x1080 monitor at the origin, work area 1920x1040, scale 1.
Monitor default_monitor();

struct HeadlessOptions {
  std::vector<Monitor> monitors{default_monitor()};
  std::size_t primary_monitor = 0;  // index into monitors
  FrameInsets frame;
  // Whether a tray host shows tray icons (a desktop may have none), as known once a tray icon has
  // had its chance to be shown; none: still unknown until the driver says (set_tray_shown).
  std::optional<bool> tray_shown = true;
  // Whether a window's position can be read and set; a Wayland display tells no program where its
  // windows are.
  bool positions_known = true;
  // Page loads start held (see HeadlessHost::hold_page_loads).
  bool hold_page_loads = false;
  // The bytes a requested download's destination name must leave for the engine's file of the
  // download in progress (DownloadRequested::name_reserve); the desktop engine's by default.
  std::size_t download_name_reserve = 11;
  // DownloadRequested::working_suffixes; the desktop engine's by default.
  std::vector<std::string> download_working_suffixes{".wkdownload", ".wkdownload~"};
};

// What the host keeps of one window with its webview (a copy of it is what the driver reads).
struct WindowState {
  std::string label;
  std::string webview_label;
  std::string title;
  PhysicalPosition position;  // outer
  PhysicalSize outer_size;
  PhysicalSize inner_size;
  std::optional<PhysicalSize> min_inner_size;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool destroyed = false;
  std::string url;          // the current document's URL ("about:blank" when none was allowed)
  bool loading = false;     // the document at `url` is still loading
  bool error_page = false;  // its load failed: the engine's error page stands in its place
  std::filesystem::path data_directory;
  std::string browser_args;
  std::vector<InitScript> init_scripts;  // as the webview injects them, in order
  std::vector<std::string> scripts;      // eval'd scripts, in order
  // The scripts that ran in the document shown now: eval'd once its load had ended (a script
  // eval'd while a load is under way runs in a document about to be replaced).
  std::vector<std::string> page_scripts;
  std::vector<std::string> navigations;   // URLs the application navigated to, in order
  std::vector<Cookie> cookies_set;        // cookies set through this webview, in order
  std::vector<std::string> shown_hidden;  // "show" / "hide" operations, in order
};

struct TrayState {
  std::string id;
  std::string tooltip;
  std::vector<std::string> tooltips_set;  // every set_tooltip, in order
  Menu menu;
  bool menu_on_left_click = true;
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  // Whether a tray shows the icon; none until the tray has had its chance to be shown.
  std::optional<bool> shown;
};

// The live parts of a window (UI thread only).
struct HeadlessWindow {
  WindowState state;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  NativeWindowCallbacks callbacks;
  struct CookieRead {
    Url url;
    std::function<void(Result<std::vector<Cookie>>)> done;
  };
  std::vector<CookieRead> held_cookie_reads;
  std::uint64_t load_serial = 0;  // counts the loads begun; only the latest one ends
};

struct HeadlessTray : std::enable_shared_from_this<HeadlessTray> {
  TrayState state;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  std::function<void(bool)> on_shown;
};

class HeadlessHost final : public NativeHost {
 public:
  explicit HeadlessHost(HeadlessOptions options = {});
  ~HeadlessHost() override;

  bool is_ui_thread() const override;
  bool post(std::function<void()> fn) override;
  // Queued behind what is already posted (at once when made on the UI thread).
  void quit(int code) override;
  int run(std::function<void()> on_started) override;

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& window,
                                                      const WebviewSpec& webview,
                                                      NativeWindowCallbacks callbacks) override;
  Result<std::unique_ptr<NativeTray>> create_tray(
      const TraySpec& spec, std::function<void(const std::string&)> on_menu,
      std::function<void(const TrayIconEvent&)> on_icon_event,
      std::function<void(bool)> on_shown) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;

  // ---- For the driver: UI thread only ----

  // The live window with this label, else the last one made with it; none when never made.
  std::shared_ptr<HeadlessWindow> window(std::string_view label) const;
  std::vector<std::shared_ptr<HeadlessWindow>> live_windows() const;
  std::shared_ptr<HeadlessTray> tray(std::string_view id) const;
  // A tray shows the icon now, or no longer does (a tray host came or went); a change is reported
  // to the tray's `on_shown` from the loop.
  void set_tray_shown(HeadlessTray& tray, bool shown);
  // Ends a window as the system would: no close request, then `destroyed`.
  void end_window(HeadlessWindow& window);
  // Asks the close request of the user; false when a handler refused it (the window stays).
  bool request_close(HeadlessWindow& window);
  // While held, cookie reads wait unanswered (as in a slow store); releasing answers them.
  void hold_cookie_reads(bool hold);
  bool cookie_reads_held() const { return hold_cookie_reads_; }
  // Answers (from the loop) every read waiting in a live webview.
  void answer_cookie_reads();
  // The cookies of the store behind the data directory, in the store's order.
  std::vector<Cookie> cookie_store(const std::filesystem::path& data_directory) const;
  // The cookies the store would send to `url`.
  std::vector<Cookie> cookies_for(const std::filesystem::path& data_directory,
                                  const Url& url) const;
  void set_cookie_in_store(const std::filesystem::path& data_directory, const Cookie& cookie);
  std::optional<Monitor> monitor_of(const WindowState& state) const;
  const HeadlessOptions& options() const { return options_; }
  // Whether run() has returned (then nothing runs on a UI thread any more). Any thread.
  bool loop_ended() const;
  // How many closures wait in the queue. Any thread.
  std::size_t queued() const;
  // The answer of the webview's navigation handler (none asked: true); the URL changes when
  // allowed, and the new document's load begins. It ends from the loop, as an engine's does,
  // unless loads are held.
  bool navigate_window(HeadlessWindow& window, const Url& url);
  // While held, loads stay under way until finish_page_load ends them; releasing the hold ends
  // every load under way.
  void hold_page_loads(bool hold);
  // Ends the load under way in the window (nothing when none is): the document is shown, or the
  // engine's error page when `failed`; the webview's page-load handler hears of it.
  void finish_page_load(HeadlessWindow& window, bool failed);

 private:
  HeadlessOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  enum class Phase { not_started, running, ended } phase_ = Phase::not_started;
  std::optional<int> quit_code_;
  std::atomic<std::thread::id> ui_thread_{};

  // UI thread only.
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::vector<std::shared_ptr<HeadlessTray>> trays_;
  std::map<std::string, std::vector<Cookie>> cookie_stores_;  // by data directory
  bool hold_cookie_reads_ = false;
  bool hold_page_loads_ = false;
};

}  // namespace morvex::platform::headless
