// Pieces of the GTK host shared by its source files. Everything here runs on the UI thread unless
// a comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry_tracker.h"
#include "platform/native.h"

namespace morvex::platform::gtk {

// ---- The UI thread (gtk_host.cpp) ------------------------------------------------------------

// Whether the calling thread is the UI thread: the one that initialised the toolkit.
bool on_ui_thread();
// Ends the process when called off the UI thread. Every engine and toolkit object is made, used,
// referenced, released and finalised on the UI thread; the holders of such objects check it where
// they release them, so a slip shows as a clear stop instead of a corrupted engine heap.
void expect_ui_thread(std::string_view what);

// ---- Pure helpers (gtk_text.cpp) --------------------------------------------------------------

// What the browser-arguments text of a webview asks of the engine.
struct BrowserArgs {
  std::optional<std::string> proxy_server;  // --proxy-server=URI
  std::vector<std::string> proxy_bypass;    // --proxy-bypass-list=a;b;c
};
// Reads the space-separated switches. The others have nothing to switch off in WebKitGTK (it
// runs no background networking, sync or first-run of its own) and are skipped.
BrowserArgs parse_browser_args(std::string_view text);

// The local paths of a text/uri-list (RFC 2483): comments and blank lines skipped, "file:" URIs
// turned into file-system paths (bytes, not necessarily UTF-8); other URIs are left out.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text);

// "dark" or "light" for a GTK theme setting.
std::string theme_name(bool prefer_dark, std::string_view gtk_theme_name);

// The JSON text that answers one page call: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string page_reply_text(const Result<Json>& outcome);

// One page call as the relay script hands it over: {"id":n,"cmd":"...","args":...}.
struct PageMessage {
  std::string command;
  Json arguments;
};
Result<PageMessage> read_page_message(std::string_view text);

// ---- The relay between the page API object and the native side (gtk_window.cpp) -------------

// Name of the script world that alone holds the IPC message handler, and of the handler.
inline constexpr const char* kIpcWorld = "morvex-ipc";
inline constexpr const char* kIpcHandler = "morvexIpc";
// What starts the text of every answer the host gives through a page call's reply (the relay
// script takes these 13 characters off).
inline constexpr std::string_view kPageReplyMark = "morvex-reply:";
static_assert(kPageReplyMark.size() == 13);
// The relay script: runs in kIpcWorld of the top-level document only.
std::string_view relay_script();

// ---- Engine: one WebKitWebContext per user-data folder (gtk_engine.cpp) ----------------------

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Makes the web context; the host's own scheme is registered on it.
  static std::shared_ptr<Engine> create(const std::filesystem::path& data_directory,
                                        const BrowserArgs& args);
  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  WebKitWebContext* context() const { return context_; }
  WebKitCookieManager* cookies() const;
  // Serves the host's own scheme; every window hands in the same server.
  void set_page_server(std::function<PageResponse(std::string_view path)> server);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer weak_engine);

  WebKitWebsiteDataManager* data_manager_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  gulong download_handler_ = 0;
  std::function<PageResponse(std::string_view path)> page_server_;
};

// ---- Windows (gtk_window.cpp) ----------------------------------------------------------------

class GtkNativeWindow;
// The window that owns a webview, or null (a webview of no managed window).
GtkNativeWindow* window_of(WebKitWebView* view);
// Hands a download that a webview started to its window. Cancels downloads of no window.
void route_download(WebKitDownload* download);

Result<std::unique_ptr<NativeWindow>> create_gtk_window(std::shared_ptr<Engine> engine,
                                                        const WindowSpec& window,
                                                        const WebviewSpec& webview,
                                                        NativeWindowCallbacks callbacks);

// Where every window made from then on writes the journal of its geometry tracker; empty (no
// journal) unless the recorder of the window managers' orders of events sets it.
std::function<void(const std::string&)>& geometry_journal();

// ---- Monitors (gtk_host.cpp) -----------------------------------------------------------------

Monitor describe_monitor(GdkMonitor* monitor);
// The primary monitor, or the first one where the display names none.
GdkMonitor* primary_gdk_monitor();

// ---- The X server (gtk_x11.cpp) ----------------------------------------------------------------

// Whether the toolkit's display is an X11 one (else Wayland, or another backend).
bool x11_display();
// Whether an X tray runs: a system tray manager owns its selection on the default screen. False
// off X11. Asks the X server and waits for its answer.
bool x_tray_manager_present();
// Whether the window manager announces the frames it draws (_NET_FRAME_EXTENTS). False off X11 and
// with no window manager.
bool wm_announces_frames();
// Whether the window manager tells the frame it would give a window not mapped yet
// (_NET_REQUEST_FRAME_EXTENTS). False off X11 and with no window manager.
bool wm_tells_frames_early();
// The frame the window manager gives a normal top-level window, as it answers a request for the
// frame of one not mapped yet (_NET_REQUEST_FRAME_EXTENTS), waiting up to `limit` for the answer;
// none where no answer came by then. Blocks the UI thread for as long. The window asked about is
// one of its own, made for the question and destroyed after: the toolkit's windows are made on the
// X server only when they are shown, as they always are.
std::optional<FrameExtents> x11_normal_frame(std::chrono::milliseconds limit);
// The X server counts in device pixels, which GDK divides by the window's scale (dropping the
// remainder): what must be exact is asked of it here, in device pixels.
// The client area of a top-level window in root coordinates; none off X11 or when the server does
// not answer.
std::optional<GeoRect> x11_client_area(GdkWindow* window);
// The window manager's state of the window (_NET_WM_STATE) as the server has it now; none off X11
// or when the server does not answer.
std::optional<WmState> x11_window_state(GdkWindow* window);
// Asks for the window's frame to be moved to `corner` (north-west gravity, as GTK moves it).
void x11_move(GdkWindow* window, GeoPoint corner);
// The work area of the monitor whose area is `monitor`, as the window manager announces it; none
// off X11.
std::optional<GeoRect> x11_work_area(const GeoRect& monitor, bool primary);
// Whether the window's parent is the root window: a window manager that frames windows puts one
// it lets go of back there. True off X11, and for a window the X server no longer knows.
bool x_parent_is_root(GdkWindow* window);
// Whether the X event is the window's reparenting.
bool x_reparent_event(GdkXEvent* event);
// Whether the X event puts `window` into another window than the root: a window manager framing it.
bool x_reparented_into_frame(GdkXEvent* event, GdkWindow* window);
// Where a ConfigureNotify of `window` puts its client area, in root coordinates and device
// pixels: as the window manager's own (synthetic) event tells it, or, for the server's event,
// which tells the place within the parent, where the server has the window on the root now (as
// GDK finds it). None for any other event.
std::optional<GeoRect> x_configure_event(GdkXEvent* event, GdkWindow* window);

// ---- Tray (gtk_tray.cpp) ----------------------------------------------------------------------

Result<std::unique_ptr<NativeTray>> create_gtk_tray(
    const TraySpec& spec, std::function<void(const std::string&)> on_menu,
    std::function<void(const TrayIconEvent&)> on_icon_event, std::function<void(bool)> on_shown);

}  // namespace morvex::platform::gtk
