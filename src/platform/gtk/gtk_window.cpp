// One GtkWindow holding one WebKitWebView: window operations and events, the page relay of IPC
// calls, navigation / new-window / download questions, cookies and file drops.
//
// IPC. The message handler lives only in the script world kIpcWorld, and only the top-level
// document runs a script there (the relay). Page scripts, those of frames included, cannot reach
// that world; the page API object of the top-level document talks to the relay through DOM events
// on its own document, which a frame of another origin cannot touch. So every message the handler
// gets comes from the top-level document of this webview, and the page URL that goes with it is
// the one the host itself saw committed in that webview.
#include <libsoup/soup.h>

#include <cmath>
#include <utility>

#include "gtk_internal.h"

namespace morvex::platform::gtk {

std::string_view relay_script() {
  return R"js((() => {
  const handler = window.webkit.messageHandlers.morvexIpc;
  const respond = (id, reply) => document.dispatchEvent(new CustomEvent("morvex-ipc-response", {
    detail: JSON.stringify({ id: id, reply: reply }),
  }));
  document.addEventListener("morvex-ipc-request", (event) => {
    if (typeof event.detail !== "string") return;
    let id;
    try {
      id = JSON.parse(event.detail).id;
    } catch (error) {
      return;
    }
    if (!Number.isSafeInteger(id)) return;
    event.preventDefault();
    // The host answers in the reply's failure slot, its text marked (see PageReply); anything
    // else is the engine's own answer: a call it dropped unanswered or a failure of its own.
    const fault = (text) => JSON.stringify({ ok: false, error: text });
    handler.postMessage(event.detail).then(
      () => respond(id, fault("the call was not answered")),
      (error) => {
        const text = String(error && error.message || error);
        respond(id, text.startsWith("morvex-reply:") ? text.slice(13) : fault(text));
      });
  });
  document.dispatchEvent(new CustomEvent("morvex-ipc-ready"));
})();
)js";
}

namespace {

constexpr const char* kWindowKey = "morvex-native-window";

template <class T>
using GPtr = std::unique_ptr<T, void (*)(gpointer)>;

std::string owned_text(char* text) {
  GPtr<char> holder(text, g_free);
  return text ? std::string(text) : std::string();
}

// While a download runs, the engine writes it to a file named as the destination with this
// suffix beside it, and moves that file over the destination at the end. A destination whose name
// leaves no room for the suffix fails as the download begins.
constexpr std::string_view kDownloadInProgressSuffix = ".wkdownload";

std::filesystem::path default_download_dir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return g_get_home_dir();
}

std::string same_site_text(SoupSameSitePolicy policy) {
  switch (policy) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      return "Strict";
    case SOUP_SAME_SITE_POLICY_LAX:
      return "Lax";
    case SOUP_SAME_SITE_POLICY_NONE:
      break;
  }
  return "None";
}

// Scheme, host and port of a URL text: a same-document navigation never changes them.
std::optional<std::tuple<std::string, std::optional<std::string>, std::optional<std::uint16_t>>>
origin_tuple(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  return std::make_tuple(std::string(url->scheme()), url->host(), url->port_or_default());
}

}  // namespace

class GtkNativeWindow final : public NativeWindow {
  struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
  };
  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Frame {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
  };

 public:
  GtkNativeWindow(std::shared_ptr<Engine> engine, const WebviewSpec& webview,
                  NativeWindowCallbacks callbacks)
      : engine_(std::move(engine)),
        callbacks_(std::move(callbacks)),
        on_navigation_(webview.on_navigation),
        on_new_window_(webview.on_new_window) {}

  ~GtkNativeWindow() override {
    expect_ui_thread("a window");
    alive_.reset();
    if (leave_source_ != 0) g_source_remove(leave_source_);
    disconnect_all();
    close_popups();
    if (window_) gtk_widget_destroy(window_);
    if (uri_targets_) gtk_target_list_unref(uri_targets_);
    if (content_) g_object_unref(content_);
  }

  Status build(const WindowSpec& spec, const WebviewSpec& webview) {
    content_ = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_, kIpcHandler, kIpcWorld)) {
      return fail("the IPC message handler cannot be registered");
    }
    g_signal_connect(content_,
                     (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
                     G_CALLBACK(on_script_message), this);
    add_script(std::string(relay_script()), true, kIpcWorld);
    for (const auto& script : webview.init_scripts) {
      add_script(script.source, script.main_frame_only, nullptr);
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine_->context(),
                                         "user-content-manager", content_, nullptr));
    g_object_set_data(G_OBJECT(view_), kWindowKey, this);
    // Every window.open reaches the new-window handler; the engine's own popup blocker does not
    // decide first.
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(view_), TRUE);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    int width = static_cast<int>(std::lround(spec.inner_size.width));
    int height = static_cast<int>(std::lround(spec.inner_size.height));
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    if (spec.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(std::lround(spec.min_inner_size->width));
      hints.min_height = static_cast<int>(std::lround(spec.min_inner_size->height));
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
      min_size_ = Size{hints.min_width, hints.min_height};
    }
    // The window manager's frame is told in a property of the window, whenever it changes.
    gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
    if (spec.centered) centre(width, height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    connect_window_signals();
    connect_view_signals();
    theme_ = current_theme();

    if (spec.visible) gtk_widget_show(window_);
    std::string start = std::holds_alternative<AppPage>(spec.url)
                            ? app_page_url(std::get<AppPage>(spec.url).path).href()
                            : std::get<Url>(spec.url).href();
    webkit_web_view_load_uri(view_, start.c_str());
    return {};
  }

  // ---- Operations -------------------------------------------------------------------------

  void show() override {
    if (!window_ || gtk_widget_get_visible(window_)) return;
    // GTK forgets a hidden window's position and lets the window manager place it anew: it
    // comes back where it was last seen (or last placed while hidden).
    if (position_) gtk_window_move(GTK_WINDOW(window_), position_->x, position_->y);
    if (size_) gtk_window_resize(GTK_WINDOW(window_), size_->width, size_->height);
    if (!iconify_requested_) minimized_ = false;
    gtk_widget_show(window_);
  }
  void hide() override {
    if (!window_) return;
    if (on_screen_ && !zoomed() && !position_before_ && can_place()) position_ = gtk_position();
    on_screen_ = false;  // GTK answers for the hidden window from now on, before the unmap event
    // What was asked for and not carried out yet is asked for again when the window is shown.
    position_before_.reset();
    size_before_.reset();
    gtk_widget_hide(window_);
  }
  void set_title(const std::string& title) override {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  // Where no position can be read (a Wayland display), none is set either: the display server
  // places the window.
  void set_position(PhysicalPosition position) override {
    if (!window_ || !can_place()) return;
    int scale = scale_int();
    // With the north-west gravity GTK asks for, the window manager puts the frame's top-left
    // corner here; the configure events that follow report where it really went.
    Point at{position.x / scale, position.y / scale};
    if (on_screen_ && !zoomed()) await(position_before_, at, gtk_position());
    position_ = at;
    if (on_screen_ && zoomed()) reapply_ = true;
    // A window manager keeps a window it frames on screen: one sized by a wrong estimate of its
    // frame may be pushed aside, so the position is given again with the size.
    if (!frame_) pending_position_ = at;
    gtk_window_move(GTK_WINDOW(window_), at.x, at.y);
  }
  void set_size(PhysicalSize outer_size) override {
    if (!window_) return;
    int scale = scale_int();
    Size outer{static_cast<int>(outer_size.width) / scale,
               static_cast<int>(outer_size.height) / scale};
    resize_outer(outer);
    // Until the window manager has framed this window in the normal state its frame is only an
    // estimate: the size is set again, for the real frame, once that is known.
    if (!frame_) pending_outer_ = outer;
  }
  void maximize() override {
    if (window_) gtk_window_maximize(GTK_WINDOW(window_));
  }
  void minimize() override {
    if (!window_) return;
    iconify_requested_ = true;
    gtk_window_iconify(GTK_WINDOW(window_));
  }
  // Restoring raises configure events before the window manager's state change arrives: from here
  // on the window counts as restored, so nothing takes it for minimised meanwhile.
  void unminimize() override {
    if (!window_) return;
    iconify_requested_ = false;
    minimized_ = false;
    gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void set_focus() override {
    if (!window_) return;
    iconify_requested_ = false;
    minimized_ = false;
    gtk_window_present(GTK_WINDOW(window_));
  }
  void destroy() override {
    if (window_) gtk_widget_destroy(window_);  // reports `destroyed` from the destroy signal
  }

  // ---- Queries ------------------------------------------------------------------------------

  Result<bool> is_minimized() override {
    if (!window_) return gone();
    return minimized_;
  }
  Result<bool> is_maximized() override {
    if (!window_) return gone();
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
  }
  Result<bool> is_visible() override {
    if (!window_) return gone();
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  // Where the window is, hidden or not: GTK itself answers for a hidden window with the position
  // it would ask for next, not where the window was. A move asked for and not carried out yet
  // counts as done; a maximised window answers with the rectangle it returns to, so no answer
  // ever mixes the maximised geometry with the normal one.
  Result<PhysicalPosition> outer_position() override {
    if (!window_) return gone();
    if (!can_place()) return fail("the display server does not tell where a window is");
    Point at = position_.value_or(gtk_position());
    if (on_screen_ && !zoomed() && !position_before_) at = gtk_position();
    int scale = scale_int();
    return PhysicalPosition{at.x * scale, at.y * scale};
  }
  Result<PhysicalSize> outer_size() override {
    if (!window_) return gone();
    Size inner = client_size();
    Frame frame = frame_estimate();
    int scale = scale_int();
    return PhysicalSize{
        static_cast<std::uint32_t>(std::max(0, inner.width + frame.left + frame.right) * scale),
        static_cast<std::uint32_t>(std::max(0, inner.height + frame.top + frame.bottom) * scale)};
  }
  Result<PhysicalSize> inner_size() override {
    if (!window_) return gone();
    Size inner = client_size();
    int scale = scale_int();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, inner.width) * scale),
                        static_cast<std::uint32_t>(std::max(0, inner.height) * scale)};
  }
  Result<double> scale_factor() override {
    if (!window_) return gone();
    return static_cast<double>(scale_int());
  }
  Result<std::optional<Monitor>> current_monitor() override {
    if (!window_) return gone();
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && on_screen_) {
      monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    } else {
      Point at = position_.value_or(gtk_position());
      Size inner = client_size();
      monitor = gdk_display_get_monitor_at_point(display, at.x + inner.width / 2,
                                                 at.y + inner.height / 2);
    }
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(monitor));
  }

  // ---- Webview ------------------------------------------------------------------------------

  void eval(const std::string& script) override {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void navigate(const Url& url) override {
    if (view_) webkit_web_view_load_uri(view_, url.href().c_str());
  }

  Result<Url> url() override {
    if (!view_) return gone();
    auto text = page_url();
    auto url = Url::parse(text);
    if (!url) return fail("the webview has no URL");
    return *url;
  }

  void set_cookie(const Cookie& cookie, std::function<void(Status)> done) override {
    if (!view_) return;  // dropped: the waiter fails
    if (!cookie.domain || cookie.domain->empty()) {
      done(fail("a cookie needs a domain"));
      return;
    }
    SoupCookie* soup =
        soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain->c_str(),
                        cookie.path.value_or("/").c_str(), -1);
    soup_cookie_set_http_only(soup, cookie.http_only);
    soup_cookie_set_secure(soup, cookie.secure);
    if (cookie.same_site == "Strict") {
      soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_STRICT);
    } else if (cookie.same_site == "Lax") {
      soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_LAX);
    } else if (cookie.same_site == "None") {
      soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_NONE);
    }
    auto* pending = new Pending<Status>{alive_, std::move(done)};
    webkit_cookie_manager_add_cookie(
        engine_->cookies(), soup, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending<Status>> pending(static_cast<Pending<Status>*>(data));
          GError* error = nullptr;
          bool ok = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                            &error);
          Status status;
          if (!ok) status = fail(error ? error->message : "the cookie store refused the cookie");
          if (error) g_error_free(error);
          if (!pending->alive.expired()) pending->done(std::move(status));
        },
        pending);
    soup_cookie_free(soup);
  }

  void cookies_for_url(const Url& url,
                       std::function<void(Result<std::vector<Cookie>>)> done) override {
    if (!view_) return;
    using Answer = Result<std::vector<Cookie>>;
    auto* pending = new Pending<Answer>{alive_, std::move(done)};
    webkit_cookie_manager_get_cookies(
        engine_->cookies(), url.href().c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending<Answer>> pending(static_cast<Pending<Answer>*>(data));
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, &error);
          Answer answer{std::vector<Cookie>()};
          if (error) {
            answer = fail(error->message);
            g_error_free(error);
          }
          for (GList* item = list; item; item = item->next) {
            auto* soup = static_cast<SoupCookie*>(item->data);
            Cookie cookie;
            cookie.name = soup_cookie_get_name(soup);
            cookie.value = soup_cookie_get_value(soup);
            if (const char* domain = soup_cookie_get_domain(soup)) cookie.domain = domain;
            if (const char* path = soup_cookie_get_path(soup)) cookie.path = path;
            cookie.http_only = soup_cookie_get_http_only(soup);
            cookie.secure = soup_cookie_get_secure(soup);
            cookie.same_site = same_site_text(soup_cookie_get_same_site_policy(soup));
            if (answer) answer->push_back(std::move(cookie));
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          if (!pending->alive.expired()) pending->done(std::move(answer));
        },
        pending);
  }

  // ---- Downloads ------------------------------------------------------------------------------

  void attach_download(WebKitDownload* download) {
    auto* state = new DownloadState{
        alive_, callbacks_.on_download, std::nullopt, std::nullopt, false, false, {}};
    g_object_set_data_full(G_OBJECT(download), "morvex-download", state,
                           [](gpointer data) { delete static_cast<DownloadState*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
  }

 private:
  template <class T>
  struct Pending {
    std::weak_ptr<int> alive;
    std::function<void(T)> done;
  };

  struct DownloadState {
    std::weak_ptr<int> alive;
    // The window's handler, kept by the download: a download may end after its window is gone.
    std::function<bool(DownloadEvent& event)> on_download;
    std::optional<Url> url;
    std::optional<std::filesystem::path> path;
    bool refused;
    bool failed;
    std::string error;
  };

  static std::unexpected<std::string> gone() { return fail("the window has been destroyed"); }

  int scale_int() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

  // ---- Geometry, in logical pixels ----------------------------------------------------------

  // GTK's own answer: the frame's top-left corner of a window on screen; for a hidden one the
  // position it would ask for next.
  Point gtk_position() const {
    Point at;
    gtk_window_get_position(GTK_WINDOW(window_), &at.x, &at.y);
    return at;
  }

  // Whether the display server tells where windows are and lets programs place them: X11. A
  // Wayland display does neither.
  static bool can_place() { return x11_display(); }

  // Maximised or full-screen: the window's geometry then is not the one it returns to.
  bool zoomed() const {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return false;
    return (gdk_window_get_state(gdk_window) &
            (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  }

  // The window manager's frame around the client area, as it last set it on the window
  // (_NET_FRAME_EXTENTS: left, right, top, bottom). A display without window-manager frames
  // (Wayland, where the window draws its own decorations) has none.
  std::optional<Frame> read_frame() const {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return std::nullopt;
    if (!can_place()) return Frame{};
    GdkAtom type = nullptr;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    bool read = gdk_property_get(gdk_window, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                                 gdk_atom_intern_static_string("CARDINAL"), 0, 16, FALSE, &type,
                                 &format, &length, &data) &&
                data;
    std::optional<Frame> frame;
    // Four 32-bit items, asked for as 16 bytes; they arrive as longs.
    if (read && format == 32 && length >= static_cast<gint>(4 * sizeof(long))) {
      const auto* values = reinterpret_cast<const long*>(data);
      frame = Frame{static_cast<int>(values[0]), static_cast<int>(values[2]),
                    static_cast<int>(values[1]), static_cast<int>(values[3])};
    }
    g_free(data);
    return frame;
  }

  // The frame measured from where the frame and the client area are, for a window manager that
  // does not set the property: only sound while the window is settled on screen.
  std::optional<Frame> measure_frame() const {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return std::nullopt;
    GdkRectangle extents;
    gdk_window_get_frame_extents(gdk_window, &extents);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    int width = gdk_window_get_width(gdk_window);
    int height = gdk_window_get_height(gdk_window);
    return Frame{std::max(0, x - extents.x), std::max(0, y - extents.y),
                 std::max(0, extents.x + extents.width - x - width),
                 std::max(0, extents.y + extents.height - y - height)};
  }
  static std::optional<Frame>& last_frame() {
    static std::optional<Frame> frame;  // UI thread only
    return frame;
  }
  // The frame of the window in the normal state. For a window never framed in that state the last
  // one known of any window stands in (window managers frame their normal windows alike), else
  // none.
  Frame frame_estimate() const { return frame_.value_or(last_frame().value_or(Frame{})); }

  // The client area's size in the normal state: as last configured on screen, or as asked for.
  // GTK's own answer for a window that is not mapped is the size it would work out for its next
  // map, which need not be the size the window had.
  Size client_size() const {
    if (size_) return *size_;
    return visible_size();
  }
  // GTK's size of the client area: without the shadows and title bar of decorations the window
  // draws itself (a Wayland display), which the configure events count.
  Size visible_size() const {
    Size inner;
    gtk_window_get_size(GTK_WINDOW(window_), &inner.width, &inner.height);
    return inner;
  }

  // A change asked for on screen that the window manager has not carried out yet: until a
  // configure event shows it, the window answers with what was asked for, and configure events
  // that still show what was there before are older than the change. `before` stays unset when
  // nothing changes.
  template <class T>
  static void await(std::optional<T>& before, const T& wanted, const T& now) {
    if (wanted == now) {
      before.reset();
    } else if (!before) {
      before = now;
    }
  }
  // A configure event of the window in the normal state: what it shows becomes the geometry, unless
  // it still shows what was there before a change that is awaited.
  template <class T>
  static void settle(std::optional<T>& value, std::optional<T>& before, const T& seen) {
    if (before) {
      if (value && seen == *value) {
        before.reset();
        return;
      }
      if (seen == *before) return;
      before.reset();  // the window manager put it elsewhere, or the user moved it meanwhile
    }
    value = seen;
  }

  void resize_outer(Size outer) {
    Frame frame = frame_estimate();
    // GTK keeps the client area at the minimum size it was given.
    Size inner{std::max({1, min_size_.width, outer.width - frame.left - frame.right}),
               std::max({1, min_size_.height, outer.height - frame.top - frame.bottom})};
    if (on_screen_ && !zoomed()) await(size_before_, inner, visible_size());
    if (on_screen_ && zoomed()) reapply_ = true;
    size_ = inner;
    gtk_window_resize(GTK_WINDOW(window_), inner.width, inner.height);
  }

  // The window manager has set the window's frame: in the normal state on screen that is the frame
  // every outer size is converted with, and a rectangle asked for before it was known is given
  // again.
  // (A window manager that lets go of a hidden window may clear the frame it had.)
  void learn_frame() {
    if (!window_ || !on_screen_ || zoomed()) return;
    auto frame = read_frame();
    if (!frame) frame = measure_frame();
    if (!frame) return;
    frame_ = *frame;
    last_frame() = *frame;
    if (auto at = std::exchange(pending_position_, std::nullopt)) {
      await(position_before_, *at, gtk_position());
      position_ = *at;
      gtk_window_move(GTK_WINDOW(window_), at->x, at->y);
    }
    if (auto outer = std::exchange(pending_outer_, std::nullopt)) resize_outer(*outer);
  }

  // The window is on screen (framed and mapped): learn its frame and, in the normal state, where
  // it is.
  void learn_geometry() {
    if (!window_ || !on_screen_) return;
    if (!zoomed()) {
      if (can_place()) position_ = gtk_position();
      size_ = visible_size();
    }
    learn_frame();
  }

  // Maximising ended: the window manager gives back the normal geometry (and then the normal
  // frame); the configure events before that show the maximised geometry still. What was asked
  // for while maximised is asked for again.
  void leave_zoom() {
    if (!on_screen_) return;
    if (position_ && can_place()) await(position_before_, *position_, gtk_position());
    if (size_) await(size_before_, *size_, visible_size());
    if (std::exchange(reapply_, false) && position_ && size_) {
      gtk_window_move(GTK_WINDOW(window_), position_->x, position_->y);
      gtk_window_resize(GTK_WINDOW(window_), size_->width, size_->height);
    }
  }

  void centre(int width, int height) {
    GdkMonitor* monitor = primary_gdk_monitor();
    if (!monitor) {
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
      return;
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
  }

  void add_script(const std::string& source, bool main_frame_only, const char* world) {
    auto frames = main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                  : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source.c_str(), frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  void report(WindowEvent& event) {
    if (callbacks_.on_event) callbacks_.on_event(event);
  }
  void report(WindowEventKind kind) {
    WindowEvent event;
    event.kind = kind;
    report(event);
  }

  // The URL of the document the webview shows, as this host saw it committed.
  std::string page_url() const {
    if (committed_url_) return *committed_url_;
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }

  static std::string current_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return "light";
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    return theme_name(prefer_dark, owned_text(name));
  }

  // ---- Signal wiring --------------------------------------------------------------------------

  void connect_window_signals() {
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);
    g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    if (GtkSettings* settings = gtk_settings_get_default()) {
      settings_ = settings;
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme),
                       this);
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), this);
    }
  }

  void connect_view_signals() {
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
    // Files dragged in from outside are the window's, not the page's: the webview would
    // otherwise open a dropped file as a page.
    static const GtkTargetEntry kUriList[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
    uri_targets_ = gtk_target_list_new(kUriList, 1);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }

  void disconnect_all() {
    if (settings_) g_signal_handlers_disconnect_by_data(settings_, this);
    settings_ = nullptr;
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
    }
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  }

  // ---- Window events --------------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    WindowEvent event;
    event.kind = WindowEventKind::close_requested;
    self->report(event);
    return event.close_refused ? TRUE : FALSE;  // FALSE: GTK destroys the window
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->alive_.reset();  // pending cookie answers are dropped
    if (self->leave_source_ != 0) g_source_remove(self->leave_source_);
    self->leave_source_ = 0;
    self->disconnect_all();
    self->close_popups();
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->report(WindowEventKind::destroyed);
  }

  // Mapped on screen: under a window manager, after it has framed the window.
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->on_screen_ = true;
    self->learn_geometry();
    return FALSE;
  }

  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkNativeWindow*>(data)->on_screen_ = false;
    return FALSE;
  }

  static gboolean on_property(GtkWidget*, GdkEventProperty* property, gpointer data) {
    if (property->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
      static_cast<GtkNativeWindow*>(data)->learn_frame();
    }
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // The geometry of a maximised window is not where it returns to.
    if (self->on_screen_ && !self->zoomed()) {
      if (self->can_place()) settle(self->position_, self->position_before_, self->gtk_position());
      settle(self->size_, self->size_before_, self->visible_size());
    }
    int scale = self->scale_int();
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    PhysicalPosition position{x * scale, y * scale};
    PhysicalSize size{static_cast<std::uint32_t>(configure->width * scale),
                      static_cast<std::uint32_t>(configure->height * scale)};
    if (!self->last_position_ || *self->last_position_ != position) {
      self->last_position_ = position;
      WindowEvent event;
      event.kind = WindowEventKind::moved;
      event.position = position;
      self->report(event);
    }
    if (self->window_ && (!self->last_size_ || *self->last_size_ != size)) {
      self->last_size_ = size;
      WindowEvent event;
      event.kind = WindowEventKind::resized;
      event.size = size;
      self->report(event);
    }
    return FALSE;
  }

  // GTK reports no move or resize when the window manager minimises a window: the change of
  // state is reported as its own event.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    constexpr int kZoomed = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
    if ((state->changed_mask & kZoomed) != 0) {
      if ((state->new_window_state & kZoomed) != 0) {
        self->position_before_.reset();  // the window manager carries out no move now
        self->size_before_.reset();
      } else {
        self->leave_zoom();
      }
    }
    if ((state->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
    bool iconified = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // A window hidden while minimised can come back minimised when shown again (the window
    // manager keeps its old state). Unless this host minimised it itself, a window that is
    // being shown ends up shown: it is restored rather than reported minimised.
    bool mapped_now = (state->changed_mask & GDK_WINDOW_STATE_WITHDRAWN) != 0 &&
                      (state->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) == 0;
    if (iconified && mapped_now && !self->iconify_requested_) {
      self->minimized_ = false;
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      return FALSE;
    }
    bool was = std::exchange(self->minimized_, iconified);
    if (iconified && !was) self->report(WindowEventKind::minimized);
    return FALSE;
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    WindowEvent event;
    event.kind = WindowEventKind::focus_changed;
    event.focused = focus->in != 0;
    static_cast<GtkNativeWindow*>(data)->report(event);
    return FALSE;
  }

  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    WindowEvent event;
    event.kind = WindowEventKind::scale_factor_changed;
    event.scale_factor = self->scale_int();
    self->report(event);
  }

  static void on_theme(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    auto theme = current_theme();
    if (theme == self->theme_) return;
    self->theme_ = theme;
    WindowEvent event;
    event.kind = WindowEventKind::theme_changed;
    event.theme = theme;
    self->report(event);
  }

  // ---- File drops -------------------------------------------------------------------------------

  void end_drag() {
    drag_active_ = false;
    drag_entered_ = false;
    drop_pending_ = false;
    drag_has_files_.reset();
  }

  bool is_outside_file_drag(GtkWidget* widget, GdkDragContext* context) const {
    if (gtk_drag_get_source_widget(context) == widget) return false;  // a drag inside the page
    return gtk_drag_dest_find_target(widget, context, uri_targets_) != GDK_NONE;
  }

  PhysicalPosition drag_position(int x, int y) const {
    int scale = scale_int();
    return {x * scale, y * scale};
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (!self->drag_active_) {
      if (!self->is_outside_file_drag(widget, context)) return FALSE;  // WebKit's own drag
      self->drag_active_ = true;
      self->drag_entered_ = false;
      self->drop_pending_ = false;
      self->drag_has_files_.reset();
      gtk_drag_get_data(widget, context,
                        gtk_drag_dest_find_target(widget, context, self->uri_targets_), time);
    }
    if (self->leave_source_ != 0) {
      g_source_remove(self->leave_source_);
      self->leave_source_ = 0;
    }
    if (self->drag_entered_) {
      WindowEvent event;
      event.kind = WindowEventKind::drag_over;
      event.position = self->drag_position(x, y);
      self->report(event);
    }
    // Only local files can be dropped; until the drag's list has been read nothing can.
    gdk_drag_status(
        context, self->drag_has_files_.value_or(false) ? GDK_ACTION_COPY : GdkDragAction(0), time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (!self->drag_active_) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave right before a drop; only a leave that no drop follows is one.
    if (self->leave_source_ == 0) {
      self->leave_source_ = g_idle_add(
          [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkNativeWindow*>(data);
            self->leave_source_ = 0;
            if (self->drop_pending_) return G_SOURCE_REMOVE;
            bool entered = self->drag_entered_;
            self->drag_active_ = false;
            self->drag_entered_ = false;
            if (entered) self->report(WindowEventKind::drag_left);
            return G_SOURCE_REMOVE;
          },
          self);
    }
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (!self->drag_active_) return FALSE;
    if (self->leave_source_ != 0) {
      g_source_remove(self->leave_source_);
      self->leave_source_ = 0;
    }
    if (self->drag_has_files_ == false) {
      self->end_drag();
      gtk_drag_finish(context, FALSE, FALSE, time);
      return TRUE;
    }
    self->drop_pending_ = true;
    self->drop_position_ = self->drag_position(x, y);
    gtk_drag_get_data(widget, context,
                      gtk_drag_dest_find_target(widget, context, self->uri_targets_), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (!self->drag_active_) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::filesystem::path> paths;
    const guchar* bytes = gtk_selection_data_get_data(selection);
    gint length = gtk_selection_data_get_length(selection);
    if (bytes && length > 0) {
      paths = paths_from_uri_list(
          std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    }
    const bool has_files = !paths.empty();
    WindowEvent event;
    event.paths = std::move(paths);
    if (self->drop_pending_) {
      self->end_drag();
      gtk_drag_finish(context, has_files, FALSE, time);
      if (!has_files) return;  // a drag of links or other addresses is no drop of files
      event.kind = WindowEventKind::drag_dropped;
      event.position = self->drop_position_;
      self->report(event);
      return;
    }
    self->drag_has_files_ = has_files;
    gdk_drag_status(context, has_files ? GDK_ACTION_COPY : GdkDragAction(0), time);
    if (has_files && !self->drag_entered_) {
      self->drag_entered_ = true;
      event.kind = WindowEventKind::drag_entered;
      event.position = self->drag_position(x, y);
      self->report(event);
    }
  }

  // ---- IPC ------------------------------------------------------------------------------------

  // The engine's reply to one page call, answered once with a text. The text goes in the reply's
  // failure slot, marked for the relay: a JavaScript value instead would have to belong to the
  // engine's shared context of the moment it is sent, which the engine replaces after a while idle,
  // and a value of any other context corrupts the engine's heap. Held by the call's answer, which
  // the common layer releases on the UI thread only.
  class PageReply {
   public:
    explicit PageReply(WebKitScriptMessageReply* reply)
        : reply_(webkit_script_message_reply_ref(reply)) {}
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    // Unanswered, the engine answers the page itself (with nothing) as the reply goes.
    ~PageReply() {
      expect_ui_thread("a page call's reply");
      webkit_script_message_reply_unref(reply_);
    }
    void send(const Result<Json>& outcome) const {
      expect_ui_thread("a page call's reply");
      const std::string text = std::string(kPageReplyMark) + page_reply_text(outcome);
      webkit_script_message_reply_return_error_message(reply_, text.c_str());
    }

   private:
    WebKitScriptMessageReply* reply_;
  };

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    auto answer = std::make_shared<PageReply>(reply);
    if (!self->view_ || !jsc_value_is_string(value)) {
      answer->send(fail("the IPC message is not a text"));
      return TRUE;
    }
    auto message = read_page_message(owned_text(jsc_value_to_string(value)));
    if (!message) {
      answer->send(fail(message.error()));
      return TRUE;
    }
    PageCall call;
    call.command = std::move(message->command);
    call.arguments = std::move(message->arguments);
    call.page_url = self->page_url();
    call.answer = [answer](Result<Json> outcome) { answer->send(outcome); };
    if (self->callbacks_.on_page_call) {
      self->callbacks_.on_page_call(std::move(call));
    } else {
      answer->send(fail("Command " + call.command + " not found"));
    }
    return TRUE;
  }

  // ---- Navigation and new windows ---------------------------------------------------------

  static std::optional<Url> action_url(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri) return std::nullopt;
    return Url::parse(uri);
  }

  NewWindowDecision ask_new_window(std::optional<Url> url) {
    if (!on_new_window_) return NewWindowDecision::deny;
    NewWindowRequest request{std::move(url), std::string()};
    return on_new_window_(request);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine's default
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto url = action_url(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      if (self->ask_new_window(url) == NewWindowDecision::allow && url) self->open_popup(*url);
      return TRUE;
    }
    // WebKitGTK asks about the navigations of every frame without saying which frame, so the
    // handler judges frame loads too. A srcdoc frame's document can only be a frame's and
    // inherits its parent's origin: it goes ahead unasked. A target the URL parser cannot read
    // is refused: no handler could judge it.
    bool allowed = url && (url->href() == "about:srcdoc" || !self->on_navigation_ ||
                           self->on_navigation_(*url));
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // window.open(): the engine's own new webview would share this webview's user content, and
  // with it the IPC handler, so an allowed window is opened as a popup of its own instead and
  // the page gets no window object back.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    auto url = action_url(action);
    if (self->ask_new_window(url) == NewWindowDecision::allow && url) self->open_popup(*url);
    return nullptr;
  }

  // A window that the new-window handler allowed: a webview of the same engine without IPC or
  // init scripts, under the same navigation handler, opening no windows itself. It closes with
  // this window at the latest.
  void open_popup(const Url& url) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine_->context(),
                                     "user-content-manager", content, nullptr));
    g_object_unref(content);
    auto* judge = new NavigationHandler(on_navigation_);
    g_signal_connect_data(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) -> gboolean {
          if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
          auto& judge = *static_cast<NavigationHandler*>(data);
          auto url = action_url(webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
          bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && url &&
                         (url->href() == "about:srcdoc" || !judge || judge(*url));
          if (allowed) {
            webkit_policy_decision_use(decision);
          } else {
            webkit_policy_decision_ignore(decision);
          }
          return TRUE;
        }),
        judge, [](gpointer data, GClosure*) { delete static_cast<NavigationHandler*>(data); },
        GConnectFlags(0));
    GtkWidget* popup = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(popup), 800, 600);
    gtk_container_add(GTK_CONTAINER(popup), GTK_WIDGET(view));
    g_signal_connect(popup, "destroy", G_CALLBACK(+[](GtkWidget* popup, gpointer data) {
                       std::erase(static_cast<GtkNativeWindow*>(data)->popups_, popup);
                     }),
                     this);
    popups_.push_back(popup);
    gtk_widget_show_all(popup);
    webkit_web_view_load_uri(view, url.href().c_str());
  }

  void close_popups() {
    auto popups = std::move(popups_);
    popups_.clear();
    for (GtkWidget* popup : popups) {
      g_signal_handlers_disconnect_by_data(popup, this);
      gtk_widget_destroy(popup);
    }
  }

  // The end of a top-level load, as the page-load handler hears of it. When a load fails, the
  // engine's default handler loads its error page as a load of its own for the same URI: the
  // failed load itself reports nothing, and the end of that next load reports the error page.
  // A load that fails without an error page (one that another load replaced, a response that
  // became a download) reports nothing: the webview shows what it showed before, or the load
  // that replaced it reports its own end.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        self->loading_error_page_ = self->error_page_uri_ && uri && *self->error_page_uri_ == uri;
        self->error_page_uri_.reset();
        self->load_failed_ = false;
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->committed_url_ = uri ? uri : "";
        break;
      case WEBKIT_LOAD_FINISHED:
        if (self->load_failed_) {
          self->load_failed_ = false;
        } else if (self->loading_error_page_) {
          self->loading_error_page_ = false;
          self->report_load(PageLoad{uri ? uri : "", true});
        } else {
          self->report_load(PageLoad{uri ? uri : "", false});
        }
        break;
      default:
        break;
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->load_failed_ = true;
    self->loading_error_page_ = false;
    const bool error_page =
        !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
        !g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
        !g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
    if (error_page && failing_uri) {
      self->error_page_uri_ = failing_uri;
    } else {
      self->error_page_uri_.reset();
    }
    return FALSE;  // the engine's default: its error page, where it shows one
  }

  // Hands a load's end to the page-load handler from the loop, outside the engine's signal.
  void report_load(PageLoad load) {
    if (!callbacks_.on_page_load) return;
    struct Report {
      std::weak_ptr<int> alive;
      GtkNativeWindow* window;
      PageLoad load;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* report = static_cast<Report*>(data);
          if (!report->alive.expired() && report->window->callbacks_.on_page_load) {
            report->window->callbacks_.on_page_load(report->load);
          }
          return G_SOURCE_REMOVE;
        },
        new Report{alive_, this, std::move(load)},
        [](gpointer data) { delete static_cast<Report*>(data); });
  }

  // Same-document navigations (history.pushState, fragments) change the URL without a new
  // commit; they never change the origin. A change of origin waits for the commit.
  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (!self->committed_url_) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return;
    auto now = origin_tuple(*self->committed_url_);
    if (now && now == origin_tuple(uri)) self->committed_url_ = uri;
  }

  // ---- Download signals ---------------------------------------------------------------------

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    state->url = uri ? Url::parse(uri) : std::nullopt;
    if (!state->url || state->alive.expired()) {
      state->refused = true;
      webkit_download_cancel(download);
      return TRUE;
    }
    DownloadEvent event =
        DownloadRequested{*state->url, default_download_dir() / (suggested ? suggested : ""),
                          kDownloadInProgressSuffix.size()};
    if (state->on_download && !state->on_download(event)) {
      state->refused = true;
      webkit_download_cancel(download);
      return TRUE;
    }
    auto destination = std::filesystem::absolute(std::get<DownloadRequested>(event).destination);
    std::unique_ptr<char, decltype(&g_free)> destination_uri(
        g_filename_to_uri(destination.c_str(), nullptr, nullptr), &g_free);
    if (!destination_uri) {
      state->refused = true;
      webkit_download_cancel(download);
      return TRUE;
    }
    state->path = destination;
    webkit_download_set_destination(download, destination_uri.get());
    return TRUE;
  }

  static void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    state->failed = true;
    if (error && error->message) state->error = error->message;
  }

  // Reported whether or not the window is still there: the handler learns the end of every
  // download it let go ahead.
  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    if (state->refused || !state->url || !state->on_download) return;
    std::optional<std::filesystem::path> path;
    if (!state->failed) {
      if (const char* uri = webkit_download_get_destination(download)) {
        std::unique_ptr<char, decltype(&g_free)> file(g_filename_from_uri(uri, nullptr, nullptr),
                                                      &g_free);
        if (file) path = std::filesystem::path(std::string(file.get()));
      }
    }
    if (!path) path = state->path;
    DownloadEvent event = DownloadFinished{*state->url, path, !state->failed, state->error};
    state->on_download(event);
  }

  std::shared_ptr<Engine> engine_;
  NativeWindowCallbacks callbacks_;
  NavigationHandler on_navigation_;
  NewWindowHandler on_new_window_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkSettings* settings_ = nullptr;
  GtkTargetList* uri_targets_ = nullptr;

  std::optional<std::string> committed_url_;
  // Page loads: the load under way failed; the URI whose error page the engine loads next; the
  // load under way is that error page.
  bool load_failed_ = false;
  std::optional<std::string> error_page_uri_;
  bool loading_error_page_ = false;
  std::vector<GtkWidget*> popups_;
  bool minimized_ = false;
  bool iconify_requested_ = false;  // minimize() asked GTK to iconify; unminimize() takes it back
  bool on_screen_ = false;          // between the map and unmap events
  // The normal (not maximised) geometry, in logical pixels: the frame's top-left corner and the
  // client area's size as last seen on screen in the normal state, or asked for since; and the
  // frame the window manager last gave the window in the normal state.
  std::optional<Point> position_;
  std::optional<Size> size_;
  std::optional<Frame> frame_;
  // A position and an outer size asked for before the normal frame was known, given again once it
  // is.
  std::optional<Point> pending_position_;
  std::optional<Size> pending_outer_;
  // What the window showed before a change asked for on screen, until the change shows.
  std::optional<Point> position_before_;
  std::optional<Size> size_before_;
  bool reapply_ = false;  // a change asked for while maximised, for the normal state
  Size min_size_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  std::string theme_;

  bool drag_active_ = false;
  bool drag_entered_ = false;
  bool drop_pending_ = false;
  std::optional<bool> drag_has_files_;  // whether the drag carries local files, once read
  PhysicalPosition drop_position_;
  guint leave_source_ = 0;
};

GtkNativeWindow* window_of(WebKitWebView* view) {
  if (!view) return nullptr;
  return static_cast<GtkNativeWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey));
}

void route_download(WebKitDownload* download) {
  GtkNativeWindow* window = window_of(webkit_download_get_web_view(download));
  if (!window) {
    webkit_download_cancel(download);
    return;
  }
  window->attach_download(download);
}

Result<std::unique_ptr<NativeWindow>> create_gtk_window(std::shared_ptr<Engine> engine,
                                                        const WindowSpec& window,
                                                        const WebviewSpec& webview,
                                                        NativeWindowCallbacks callbacks) {
  auto native = std::make_unique<GtkNativeWindow>(std::move(engine), webview, std::move(callbacks));
  if (auto built = native->build(window, webview); !built) return fail(built.error());
  return std::unique_ptr<NativeWindow>(std::move(native));
}

}  // namespace morvex::platform::gtk
