// The webview application host, as the system sees it: the application, its windows (one webview
// each, sharing the window's label), the tray icon, and the IPC calls of pages.
//
// Nothing here names a toolkit. Two host kinds implement it (see native.h): the GTK desktop host
// and the in-process headless host that the tests drive. The system's own code uses this header
// only.
//
// Threads. One UI thread runs the loop and every window, webview and tray operation.
// - "posted": made on the UI thread it runs at once; made on any other thread it is queued to the
//   UI thread in call order and not awaited. It fails only when the loop is gone or the window has
//   been destroyed.
// - "query": made on the UI thread it runs inline; made on any other thread it blocks the caller
//   until the UI thread has answered. It fails when the loop is gone, the window is gone, or the
//   window gave no answer. Never make a query while holding a lock that the UI thread can take.
//
// Engine objects. Every engine and toolkit object (a window, a webview, a web context, a script
// reply, a tray icon) is created, used, referenced, released and finalised on the UI thread only,
// and so is every closure that holds one, also when it is dropped unrun (loop gone, window gone).
// The handles here may travel to any thread: what they hold of the engine is handed back to the UI
// thread when their last copy goes elsewhere (a window's native side, an invoke's unanswered
// reply), and a host never releases a posted closure on the poster's thread. The GTK host ends the
// process when an engine object is released anywhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/cookie.h"
#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "context/app_context.h"

namespace morvex::platform {

// ---- Names of the host's own page origin ---------------------------------------------------

// Scheme and host name under which the host serves the embedded pages (AssetTable).
// The app page "index.html" is morvex://app.morvex.localhost/index.html.
inline constexpr std::string_view kAppScheme = "morvex";
inline constexpr std::string_view kAppHost = "app.morvex.localhost";
// Loopback host name of the host's IPC channel (kept in the proxy bypass list).
inline constexpr std::string_view kIpcHost = "ipc.morvex.localhost";
// Name of the page-global API object; pages call window.__MORVEX__.invoke(command, args).
inline constexpr std::string_view kPageApiObject = "__MORVEX__";
// Placeholders in embedded HTML that the host replaces with fresh nonces on every load.
inline constexpr std::string_view kScriptNoncePlaceholder = "{{MORVEX_SCRIPT_NONCE}}";
inline constexpr std::string_view kStyleNoncePlaceholder = "{{MORVEX_STYLE_NONCE}}";

// The URL of an app page ("index.html" -> morvex://app.morvex.localhost/index.html).
Url app_page_url(std::string_view page);

// ---- Geometry ------------------------------------------------------------------------------

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// ---- Window events -------------------------------------------------------------------------

enum class WindowEventKind {
  moved,
  resized,
  // The window has just been minimised (by the user or the window manager).
  minimized,
  close_requested,
  destroyed,
  focus_changed,
  scale_factor_changed,
  theme_changed,
  drag_entered,
  drag_over,
  drag_dropped,
  drag_left,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::moved;
  PhysicalPosition position;                 // moved; drag_* (cursor position)
  PhysicalSize size;                         // resized
  bool focused = false;                      // focus_changed
  double scale_factor = 1.0;                 // scale_factor_changed
  std::string theme;                         // theme_changed: "light" or "dark"
  std::vector<std::filesystem::path> paths;  // drag_entered, drag_dropped

  // close_requested only: keeps the window open.
  void refuse_close() { close_refused = true; }
  bool close_refused = false;
};

// ---- Webview handlers (all run on the UI thread) -------------------------------------------

// Called before every top-level navigation; true lets it go ahead.
using NavigationHandler = std::function<bool(const Url& url)>;

struct NewWindowRequest {
  std::optional<Url> url;
  std::string features;
};
enum class NewWindowDecision { allow, deny };
using NewWindowHandler = std::function<NewWindowDecision(const NewWindowRequest&)>;

class Window;

struct DownloadRequested {
  Url url;
  // The destination the engine suggests; the handler may replace it.
  std::filesystem::path destination;
  // Bytes the engine adds to the destination's file name for a file of its own beside it while
  // it writes (the download in progress). The destination's name must leave room for them within
  // the folder's longest file name, or the engine cannot save the download.
  std::size_t name_reserve = 0;
  // What the engine adds to the destination's name for its own files beside it (the download in
  // progress, the backup it makes of a file found at that name). The engine writes through a link
  // at such a name and moves a file there aside, so a destination is taken while one exists.
  std::vector<std::string> working_suffixes;
};
struct DownloadFinished {
  Url url;
  // The final path of a completed download; for a failed one, the destination it was given.
  std::optional<std::filesystem::path> path;
  bool success = false;
  // Why a failed download failed, in the engine's words; empty when it gave no reason.
  std::string error;
  // Whether the handler was asked for the destination first (DownloadRequested). A download that
  // failed before the server answered (its connection broken off, the shell quitting) was never
  // asked about: it comes here alone, failed and without a path.
  bool requested = true;
};
// Requested: true lets the download go to `destination`, false cancels it.
// Finished: the answer is ignored. Comes for every download that was let go ahead, and for every
// one that failed before it was asked about; never for one the handler refused.
// Both come also when the window is gone by then (its handle is then a destroyed one).
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;
using DownloadHandler = std::function<bool(const Window& webview, DownloadEvent& event)>;

// The end of a top-level load in a webview: its document, or the engine's error page in its
// place, is what the webview shows now.
struct PageLoad {
  // The document's URL; for an error page, the URL whose load failed.
  std::string url;
  // The load failed and the engine shows its own error page instead of the document.
  bool failed = false;
};
// Called on the UI thread from the loop (never inside an operation of the caller's own) once per
// top-level load that ends; a load that another one replaced before it ended reports nothing.
using PageLoadHandler = std::function<void(const Window& webview, const PageLoad& load)>;

using WindowEventHandler = std::function<void(WindowEvent& event)>;

// ---- Window and webview descriptions -------------------------------------------------------

struct AppPage {
  std::string path;  // e.g. "index.html"
};
using WindowUrl = std::variant<AppPage, Url>;

struct WindowSpec {
  std::string label;
  WindowUrl url = AppPage{"index.html"};
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool visible = true;
  bool centered = false;
};

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

struct WebviewSpec {
  std::string label;
  std::filesystem::path data_directory;  // the shared user-data folder
  std::vector<InitScript> init_scripts;  // run at every document start, before the page's own
  std::string browser_args;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  DownloadHandler on_download;
  PageLoadHandler on_page_load;
};

// ---- Window ------------------------------------------------------------------------------

namespace detail {
struct WindowRecord;
struct AppCore;
struct InvokeState;
struct TrayRecord;
}  // namespace detail

// A handle of one window with its webview. Cheap to copy; stays valid after the window is gone
// (operations then fail).
class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowRecord> record);

  // Any thread.
  const std::string& label() const;
  bool is_destroyed() const;

  // post_window_message. Any thread; posted, not awaited.
  Status show() const;
  Status hide() const;
  Status set_title(std::string title) const;
  Status set_position(PhysicalPosition position) const;
  Status set_size(PhysicalSize outer_size) const;
  Status maximize() const;
  Status minimize() const;
  Status unminimize() const;
  Status set_focus() const;
  // Ends the window without a close request; its handlers still get `destroyed`. Always queued
  // to the UI thread, also when made there, so handlers never run inside the caller.
  Status destroy() const;

  // query_window. Any thread; blocks until the UI thread answers, runs inline on the UI thread.
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  // Whether the window is shown (also minimised), not hidden.
  Result<bool> is_visible() const;
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalSize> inner_size() const;
  // Whether the outer rectangle answered is the normal one whatever the window's state.
  Result<bool> keeps_normal_rect() const;
  Result<double> scale_factor() const;
  Result<std::optional<Monitor>> current_monitor() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::vector<Monitor>> available_monitors() const;

  // The webview. eval_in_webview and navigate: any thread; posted, not awaited.
  Status eval(std::string script) const;
  Status navigate(Url url) const;
  // current_webview_url: any thread; query.
  Result<Url> url() const;
  // Sets a cookie in the webview's store. Any thread; blocks until the store has taken it.
  // Not on the UI thread.
  Status set_cookie(Cookie cookie) const;
  // Reads the cookies the store would send to `url`, HttpOnly ones included, in the store's
  // order. Any thread but the UI thread; blocks until the store answers (fails when the webview
  // is destroyed before it answers).
  Result<std::vector<Cookie>> cookies_for_url(const Url& url) const;
  // The same read without a wait: `done` is called exactly once, on the UI thread, with the
  // cookies or a failure (the webview destroyed before the store answered, also when the answer
  // was already on its way). Any thread; posted, not awaited: started at once on the UI thread.
  // Only when the loop is gone is `done` called at once on the calling thread, with the failure.
  using CookiesDone = std::function<void(Result<std::vector<Cookie>>)>;
  void read_cookies(const Url& url, CookiesDone done) const;

  // add_window_event_handler. Any thread; the handler runs on the UI thread.
  void on_window_event(WindowEventHandler handler) const;

  const std::shared_ptr<detail::WindowRecord>& record() const { return record_; }

 private:
  std::shared_ptr<detail::WindowRecord> record_;
};

// ---- Tray -----------------------------------------------------------------------------------

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

Result<MenuItem> new_menu_item(std::string id, std::string text, bool enabled = true);
Result<Menu> new_menu(std::vector<MenuItem> items);

enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  MouseButton button = MouseButton::left;
  bool button_released = true;
};

class App;

struct TraySpec {
  std::string id;
  context::IconImage icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::function<void(const App& app, const std::string& item_id)> on_menu;        // UI thread
  std::function<void(const App& app, const TrayIconEvent& event)> on_icon_event;  // UI thread
  // Whether a tray shows the icon: called once the tray has had its chance to be shown (a tray
  // host answers asynchronously), and again whenever that changes (a tray comes or goes). UI
  // thread, from the loop.
  std::function<void(const App& app, bool shown)> on_shown;
};

class TrayIcon {
 public:
  explicit TrayIcon(std::shared_ptr<detail::TrayRecord> record);
  const std::string& id() const;
  // set_tray_tooltip. Any thread; posted, not awaited.
  Status set_tooltip(std::string tooltip) const;
  // Whether a tray shows the icon at this moment (a desktop may have no tray at all, or lose it).
  // Any thread; query.
  Result<bool> is_visible() const;

 private:
  std::shared_ptr<detail::TrayRecord> record_;
};

// ---- Invoke (the IPC call of a page) --------------------------------------------------------

// The invoke record: one admitted IPC call. Copies share the call; it is answered exactly once
// (later answers are ignored). Answers may be given from any thread.
class Invoke {
 public:
  explicit Invoke(std::shared_ptr<detail::InvokeState> state);

  const std::string& command() const;
  const Json& arguments() const;

  // read_invoke_argument. Each failure carries the host's own error text.
  Result<Window> window() const;  // the calling window with its webview
  App app() const;
  // The managed state registered for T (commands name it "host").
  template <class T>
  Result<std::shared_ptr<T>> state() const;
  // A required string argument: only a JSON string passes.
  Result<std::string> string_arg(std::string_view key) const;
  // An optional JSON argument: absent and null both give none.
  Result<std::optional<Json>> optional_arg(std::string_view key) const;

  // answer_invoke.
  void resolve(Json value) const;
  void reject(std::string text) const;
  void answer(Result<Json> outcome) const;
  bool answered() const;

 private:
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<detail::InvokeState> state_;
};

// Called on the UI thread with each admitted call of an application command; returns whether it
// handled the call. A call it does not handle is rejected with "Command <name> not found".
using InvokeDispatcher = std::function<bool(const Invoke& invoke)>;

// ---- Application ----------------------------------------------------------------------------

class NativeHost;  // a host kind, native.h

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core);

  // Any thread.
  bool is_ui_thread() const;
  std::optional<Window> find_window(std::string_view label) const;
  std::vector<Window> windows() const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;
  // exit_app: ends the loop; run() returns `code`. Any thread; posted.
  void exit(int code) const;
  // Runs `fn` on the UI thread. Any thread; posted, not awaited.
  Status run_on_ui_thread(std::function<void()> fn) const;
  // Queues `fn` to the UI thread, also when made there (it then runs after the work in hand,
  // never inside the caller). Any thread; posted, not awaited.
  Status queue_on_ui_thread(std::function<void()> fn) const;

  // build_webview_window. Any thread; the window is created on the UI thread and this blocks
  // until it exists (inline on the UI thread).
  Result<Window> build_webview_window(WindowSpec window, WebviewSpec webview) const;
  // build_tray_icon. Any thread; blocks as above. A desktop without a tray host still gives an
  // icon (nothing is shown).
  Result<TrayIcon> build_tray_icon(TraySpec spec) const;

  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  const context::AppContext& context() const;
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

// Handles that keep neither the window nor the application alive, for handlers that the window
// itself holds (a strong handle there would be a reference cycle). Any thread.
class WeakWindow {
 public:
  explicit WeakWindow(const Window& window) : record_(window.record()) {}
  std::optional<Window> lock() const {
    if (auto record = record_.lock()) return Window(std::move(record));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::WindowRecord> record_;
};

class WeakApp {
 public:
  explicit WeakApp(const App& app) : core_(app.core()) {}
  std::optional<App> lock() const {
    if (auto core = core_.lock()) return App(std::move(core));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::AppCore> core_;
};

using SetupHook = std::function<Status(const App& app)>;

// The application builder: managed state, the IPC dispatcher and the one-shot setup hook.
class AppBuilder {
 public:
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
  AppBuilder& invoke_handler(InvokeDispatcher dispatcher);
  AppBuilder& setup(SetupHook hook);

  // Builds the application on `host` (a host kind) from the context. Main thread.
  Result<App> build(std::shared_ptr<NativeHost> host, context::AppContext context);

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  InvokeDispatcher dispatcher_;
  SetupHook setup_;
};

// Runs the UI loop on the calling (main) thread: first the setup hook (an error is fatal:
// "Failed to setup app: error encountered during setup hook: " + text, exit code 101), then every
// event until exit(code); returns that code (0 when the loop ends without one).
int run(const App& app);

// ---- Templates --------------------------------------------------------------------------------

template <class T>
Result<std::shared_ptr<T>> Invoke::state() const {
  auto any = state_any(typeid(T));
  if (!any) return fail("state not managed for field `host` on command `" + command() + "`");
  return std::static_pointer_cast<T>(any);
}

}  // namespace morvex::platform
