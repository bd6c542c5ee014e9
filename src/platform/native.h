// What a host kind implements: the UI loop and the UI-thread-only primitives of windows, webviews
// and tray icons. The common layer (app.cpp) builds the thread rules of app.h on top of these:
// posting, blocking queries, the invoke path with the access check, embedded-page serving.
//
// Every method of NativeWindow and NativeTray runs on the UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app.h"

namespace morvex::platform {

// One IPC call as the page made it, before the access check.
struct PageCall {
  std::string command;
  Json arguments = Json::object();
  // The URL of the calling top-level document, as the host determined it (never taken from the
  // page's own words). Calls from frames other than the top-level document never get here.
  std::string page_url;
  // Delivers the answer to the page's promise. Called at most once, on the UI thread.
  std::function<void(Result<Json>)> answer;
};

// One embedded-page response (see serve_app_page below).
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What a native window reports to the common layer, and what it asks of it. All called on the
// UI thread unless noted.
struct NativeWindowCallbacks {
  // Every window event; after a close request that no handler refused, the native side ends the
  // window itself and then reports `destroyed` (exactly once per window, also after destroy()).
  std::function<void(WindowEvent& event)> on_event;
  std::function<void(PageCall call)> on_page_call;
  // The webview's download handler bound to its Window handle: native hosts call this one, not
  // WebviewSpec::on_download (whose Window argument they cannot make). Empty when the webview has
  // no download handler. Where a download can outlive its window (a real engine's can), the host
  // keeps a copy for each download and asks it for the destination and reports the end through
  // it, whether or not the window is still there.
  std::function<bool(DownloadEvent& event)> on_download;
  // The webview's page-load handler bound to its Window handle, as on_download is. Native hosts
  // call it from the loop, never inside a NativeWindow operation. Empty when the webview has none.
  std::function<void(const PageLoad& load)> on_page_load;
  // Serves one request on the host's own page origin (kAppScheme / kAppHost): the request's path
  // without query and fragment. Any thread. Every window's callback serves the same app context.
  std::function<PageResponse(std::string_view path)> serve_page;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_position(PhysicalPosition position) = 0;
  virtual void set_size(PhysicalSize outer_size) = 0;
  virtual void maximize() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  // Ends the window; the native side reports `destroyed` (possibly later, from the loop).
  virtual void destroy() = 0;

  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_visible() = 0;
  // The outer rectangle (frame included) and the client area. A move or resize asked for counts
  // from the request on; a host that knows where a maximised window returns to answers with that
  // rectangle, so an answer never mixes the maximised geometry with the normal one. outer_position
  // fails where the display server does not tell where windows are.
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  // Whether outer_position and outer_size answer the normal rectangle also while the window is
  // minimised, maximised or hidden (the rectangle it goes back to), rather than what it shows.
  virtual Result<bool> keeps_normal_rect() { return false; }
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;

  virtual void eval(const std::string& script) = 0;
  virtual void navigate(const Url& url) = 0;
  virtual Result<Url> url() = 0;
  // Completion callbacks run on the UI thread, at most once; a webview destroyed first drops them
  // (the waiting caller then fails).
  virtual void set_cookie(const Cookie& cookie, std::function<void(Status)> done) = 0;
  virtual void cookies_for_url(const Url& url,
                               std::function<void(Result<std::vector<Cookie>>)> done) = 0;
};

class NativeTray {
 public:
  virtual ~NativeTray() = default;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  // Whether a tray host shows the icon now (create_tray's `on_shown` reports it as it changes).
  virtual bool is_visible() = 0;
};

// A host kind: the UI loop and the factories of native windows and tray icons.
class NativeHost {
 public:
  virtual ~NativeHost() = default;

  // Any thread.
  virtual bool is_ui_thread() const = 0;
  // Queues `fn` to the UI thread, in call order. False when the loop is gone: `fn` does not run.
  // A closure that does not run is never released on the poster's thread (it may hold engine
  // objects): closures still queued when the loop ends, and those posted once it is closing, are
  // released on the UI thread when the loop has ended; one posted after that is never released.
  // (A host that holds no engine objects, as the headless one, may release it at once.)
  virtual bool post(std::function<void()> fn) = 0;
  // Ends the loop; run() returns `code`. Any thread.
  virtual void quit(int code) = 0;

  // Main thread: runs the loop; `on_started` runs first, on the UI thread. Returns the exit code.
  virtual int run(std::function<void()> on_started) = 0;

  // UI thread only. The window opens on app_page_url(page) for an AppPage, else on the URL.
  // `webview.init_scripts` already starts with the context's page-global API scripts (the
  // common layer puts them first, main frame only): inject exactly these, in order, at every
  // document start. Navigation and new-window questions go to webview.on_navigation /
  // on_new_window; downloads to callbacks.on_download; app pages are served by
  // callbacks.serve_page.
  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& window,
                                                              const WebviewSpec& webview,
                                                              NativeWindowCallbacks callbacks) = 0;
  // `on_shown` tells whether a tray shows the icon: once the tray has had its chance to be shown,
  // then at every change; always from the loop, never inside create_tray.
  virtual Result<std::unique_ptr<NativeTray>> create_tray(
      const TraySpec& spec, std::function<void(const std::string&)> on_menu,
      std::function<void(const TrayIconEvent&)> on_icon_event,
      std::function<void(bool shown)> on_shown) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
};

// Serves one request on the host's own page origin from the app context's AssetTable: the path
// (without query and fragment) maps to a key, the body is the decompressed asset, the content type
// follows the extension, and HTML gets the Content-Security-Policy header with fresh nonces.
// Any thread.
PageResponse serve_app_page(const context::AppContext& context, std::string_view path);

}  // namespace morvex::platform
