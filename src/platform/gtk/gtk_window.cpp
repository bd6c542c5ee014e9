// One GtkWindow holding one WebKitWebView: window operations and events, the page relay of IPC
// calls, download questions and cookies. The webview's navigation / new-window decisions
// (gtk_policy.cpp) and its file drops (gtk_drop.cpp) are components the window owns.
//
// IPC. The message handler lives only in the script world kIpcWorld, and only the top-level
// document runs a script there (the relay). Page scripts, those of frames included, cannot reach
// that world; the page API object of the top-level document talks to the relay through DOM events
// on its own document, which a frame of another origin cannot touch. So every message the handler
// gets comes from the top-level document of this webview, and the page URL that goes with it is
// the one the host itself saw committed in that webview.
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

#include "gtk_download.h"
#include "gtk_drop.h"
#include "gtk_internal.h"
#include "gtk_policy.h"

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
 public:
  GtkNativeWindow(std::shared_ptr<Engine> engine, const WebviewSpec& webview,
                  NativeWindowCallbacks callbacks)
      : engine_(std::move(engine)),
        callbacks_(std::move(callbacks)),
        policy_(engine_, webview.on_navigation, webview.on_new_window) {}

  ~GtkNativeWindow() override {
    expect_ui_thread("a window");
    alive_.reset();
    if (settle_source_ != 0) g_source_remove(settle_source_);
    if (withdrawn_source_ != 0) g_source_remove(withdrawn_source_);
    disconnect_all();
    policy_.close_popups();
    if (window_) gtk_widget_destroy(window_);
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
    GeoSize min_size;
    const int scale = scale_int();
    if (spec.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(std::lround(spec.min_inner_size->width));
      hints.min_height = static_cast<int>(std::lround(spec.min_inner_size->height));
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
      min_size = GeoSize{hints.min_width * scale, hints.min_height * scale};
    }
    geometry_.emplace(GeoSize{width * scale, height * scale}, min_size,
                      frame_to_count_with().value_or(FrameExtents{}), scale);
    if (const auto& journal = geometry_journal()) geometry_->set_journal(journal);
    // The window manager's frame is told in a property of the window, whenever it changes.
    gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
    if (spec.centered) centre();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    connect_window_signals();
    connect_view_signals();
    theme_ = current_theme();

    if (spec.visible) show();
    std::string start = std::holds_alternative<AppPage>(spec.url)
                            ? app_page_url(std::get<AppPage>(spec.url).path).href()
                            : std::get<Url>(spec.url).href();
    webkit_web_view_load_uri(view_, start.c_str());
    return {};
  }

  // ---- Operations -------------------------------------------------------------------------

  // Every way of showing the window comes here: un-minimising and focusing never map a hidden
  // window themselves.
  void show() override {
    if (!window_ || gtk_widget_get_visible(window_)) return;
    // A window may be mapped again only once the window manager has let go of it: one mapped
    // before that may be taken for the old one, minimised state and all.
    if (withdrawing_) {
      show_when_withdrawn_ = true;
      return;
    }
    taken_on_ = false;
    retake_ = false;
    mapped_anew_ = false;
    apply(geometry_->show());
    // The toolkit maps a window minimised again when it was minimised as it was hidden: unless it
    // is to be shown minimised, it is mapped in the normal state.
    if (!iconify_requested_) {
      minimized_ = false;
      gtk_window_deiconify(GTK_WINDOW(window_));
    }
    being_shown_ = std::exchange(hidden_minimized_, false) && !iconify_requested_;
    gtk_widget_show(window_);
    // GTK has placed it by the nearest position it can express; the exact one follows.
    if (auto corner = std::exchange(exact_move_, std::nullopt)) {
      x11_move(gtk_widget_get_window(window_), *corner);
    }
  }
  void hide() override {
    if (!window_) return;
    held_iconic_ = false;
    // A show still waiting for the window manager is called off.
    show_when_withdrawn_ = false;
    focus_when_shown_ = false;
    being_shown_ = false;
    restoring_.reset();
    taken_on_ = false;
    retake_ = false;
    // Hidden again before it was shown, it stays what it was hidden as.
    if (gtk_widget_get_visible(window_)) hidden_minimized_ = minimized_;
    if (gtk_widget_get_visible(window_) && managed()) {
      await_withdrawal();
      report_as_now();
    }
    settle_now();
    geometry_->hide();
    gtk_widget_hide(window_);
  }
  void set_title(const std::string& title) override {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  // Where no position can be read (a Wayland display), none is set either: the display server
  // places the window.
  void set_position(PhysicalPosition position) override {
    if (!window_ || !can_place()) return;
    apply(geometry_->move(GeoPoint{position.x, position.y}, Clock::now()));
    settle_at_deadline();
  }
  void set_size(PhysicalSize outer_size) override {
    if (!window_) return;
    auto length = [](std::uint32_t value) {
      return static_cast<int>(std::min<std::uint32_t>(value, std::numeric_limits<int>::max()));
    };
    apply(geometry_->resize(GeoSize{length(outer_size.width), length(outer_size.height)},
                            Clock::now()));
    settle_at_deadline();
  }
  void maximize() override {
    if (!window_) return;
    geometry_->maximize(Clock::now());
    gtk_window_maximize(GTK_WINDOW(window_));
  }
  void minimize() override {
    if (!window_) return;
    iconify_requested_ = true;
    restoring_.reset();
    gtk_window_iconify(GTK_WINDOW(window_));
  }
  // Restoring raises configure events before the window manager's state change arrives: from here
  // on the window counts as restored, so nothing takes it for minimised meanwhile. A hidden window
  // is shown in the normal state by show(); the toolkit is not asked here, which could map it.
  void unminimize() override {
    if (!window_) return;
    held_iconic_ = false;
    iconify_requested_ = false;
    minimized_ = false;
    if (gtk_widget_get_visible(window_)) {
      restoring_ = Clock::now();
      gtk_window_deiconify(GTK_WINDOW(window_));
    }
  }
  // Asked to focus a hidden window, the toolkit would map it at once, past show(): a hidden window
  // is not focused, and one whose show waits for the window manager is focused once shown.
  void set_focus() override {
    if (!window_) return;
    held_iconic_ = false;
    if (!gtk_widget_get_visible(window_)) {
      if (!show_when_withdrawn_) return;
      focus_when_shown_ = true;
      iconify_requested_ = false;
      minimized_ = false;
      return;
    }
    iconify_requested_ = false;
    minimized_ = false;
    restoring_ = Clock::now();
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
    return geometry_->maximized(Clock::now());
  }
  Result<bool> is_visible() override {
    if (!window_) return gone();
    return gtk_widget_get_visible(window_) || show_when_withdrawn_;
  }
  // The normal rectangle, hidden, maximised or not, as the geometry tracker answers it.
  Result<PhysicalPosition> outer_position() override {
    if (!window_) return gone();
    if (!can_place()) return fail("the display server does not tell where a window is");
    GeoPoint at = geometry_->position(Clock::now()).value_or(gtk_position());
    return PhysicalPosition{at.x, at.y};
  }
  Result<PhysicalSize> outer_size() override {
    if (!window_) return gone();
    return unsigned_size(geometry_->outer_size(Clock::now()));
  }
  Result<PhysicalSize> inner_size() override {
    if (!window_) return gone();
    return unsigned_size(geometry_->inner_size(Clock::now()));
  }
  Result<bool> keeps_normal_rect() override {
    if (!window_) return gone();
    return can_place();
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
    if (gdk_window && gtk_widget_get_mapped(window_)) {
      monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    } else {
      const auto now = Clock::now();
      GeoPoint at = geometry_->position(now).value_or(gtk_position());
      GeoSize outer = geometry_->outer_size(now);
      const int scale = scale_int();
      monitor = gdk_display_get_monitor_at_point(display, (at.x + outer.width / 2) / scale,
                                                 (at.y + outer.height / 2) / scale);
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
    handle_download(download, callbacks_.on_download);
  }

 private:
  template <class T>
  struct Pending {
    std::weak_ptr<int> alive;
    std::function<void(T)> done;
  };

  static std::unexpected<std::string> gone() { return fail("the window has been destroyed"); }

  int scale_int() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

  // ---- Geometry -------------------------------------------------------------------------------
  //
  // The geometry tracker counts in physical pixels, those of the X server, of the window manager's
  // frame extents and of the placement file. GTK counts in logical ones, the physical divided by
  // the scale with the remainder dropped: a frame 5 pixels wide, or a corner at an odd position,
  // has no logical value at scale 2. So every value is taken from the X server or converted here,
  // once, and what GTK cannot express exactly is asked of the X server itself.

  using Clock = std::chrono::steady_clock;

  static PhysicalSize unsigned_size(GeoSize size) {
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, size.width)),
                        static_cast<std::uint32_t>(std::max(0, size.height))};
  }

  // A physical length in logical pixels, rounded down (towards minus infinity for positions).
  static int logical(int physical, int scale) {
    return physical >= 0 ? physical / scale : -((-physical + scale - 1) / scale);
  }

  // GTK's own answer: the corner of the window manager's frame window of a window on screen; for a
  // hidden one the position it would ask for next. Only for a window nothing has placed yet.
  GeoPoint gtk_position() const {
    GeoPoint at;
    gtk_window_get_position(GTK_WINDOW(window_), &at.x, &at.y);
    const int scale = scale_int();
    return GeoPoint{at.x * scale, at.y * scale};
  }

  // The client area in root coordinates as a configure event tells it (`told`, in logical pixels),
  // in the order the window manager made its changes. At a scale above 1 GTK's values have lost
  // the remainder (a position rounded down, a size up): the device pixels of the same X event
  // count, as the X event filter saw them.
  // Never where the server has the window by the time the event is handled: that may be a change
  // whose event is still on its way, or no place the window manager ever settled the window at
  // (openbox animates the frame of a window it minimises).
  GeoRect configured_area(GeoRect told) {
    const int scale = scale_int();
    if (scale == 1) {
      const GeoSize client = visible_size();
      return GeoRect{told.x, told.y, client.width, client.height};
    }
    while (!configured_exact_.empty()) {
      const GeoRect exact = configured_exact_.front();
      configured_exact_.pop_front();
      // The same event, whichever way each value was rounded.
      auto same = [scale](int device, int logical) {
        return device > (logical - 1) * scale && device < (logical + 1) * scale;
      };
      if (same(exact.x, told.x) && same(exact.y, told.y) && same(exact.width, told.width) &&
          same(exact.height, told.height)) {
        return exact;
      }
    }
    return GeoRect{told.x * scale, told.y * scale, told.width * scale, told.height * scale};
  }

  // The client area's size now.
  GeoSize client_size() const {
    const int scale = scale_int();
    if (scale > 1) {
      if (auto exact = x11_client_area(gtk_widget_get_window(window_))) {
        return GeoSize{exact->width, exact->height};
      }
    }
    const GeoSize client = visible_size();
    return GeoSize{client.width * scale, client.height * scale};
  }

  // Whether the display server tells where windows are and lets programs place them: X11. A
  // Wayland display does neither.
  static bool can_place() { return x11_display(); }

  // The frame the window manager has around the window now: as it announces it
  // (_NET_FRAME_EXTENTS: left, right, top, bottom), none while it has not yet; measured from where
  // the frame and the client area are for a window manager that announces no frames. A display
  // without window-manager frames (Wayland, where the window draws its own decorations) has none.
  std::optional<FrameExtents> frame_now() const {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return std::nullopt;
    if (!can_place()) return FrameExtents{};
    if (!wm_announces_frames()) return measure_frame(gdk_window);
    GdkAtom type = nullptr;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    bool read = gdk_property_get(gdk_window, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                                 gdk_atom_intern_static_string("CARDINAL"), 0, 16, FALSE, &type,
                                 &format, &length, &data) &&
                data;
    std::optional<FrameExtents> frame;
    // Four 32-bit items, asked for as 16 bytes; they arrive as longs.
    if (read && format == 32 && length >= static_cast<gint>(4 * sizeof(long))) {
      const auto* values = reinterpret_cast<const long*>(data);
      frame = FrameExtents{static_cast<int>(values[0]), static_cast<int>(values[1]),
                           static_cast<int>(values[2]), static_cast<int>(values[3])};
    }
    g_free(data);
    return frame;
  }
  static FrameExtents measure_frame(GdkWindow* gdk_window) {
    GdkRectangle extents;
    gdk_window_get_frame_extents(gdk_window, &extents);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    int width = gdk_window_get_width(gdk_window);
    int height = gdk_window_get_height(gdk_window);
    const int scale = std::max(1, gdk_window_get_scale_factor(gdk_window));
    return FrameExtents{std::max(0, x - extents.x) * scale,
                        std::max(0, extents.x + extents.width - x - width) * scale,
                        std::max(0, y - extents.y) * scale,
                        std::max(0, extents.y + extents.height - y - height) * scale};
  }
  // The frame to count with before the window manager has framed the window: the last frame
  // another window had (see last_frame); before any, where the window manager tells it before a
  // window is mapped, the frame it gives a normal window, asked once in the process. Exact from
  // the start, a window mapped maximised goes back to the recorded rectangle at once when the user
  // restores it. The question is asked about a window made for it: this one is made on the X
  // server as it is shown, as ever.
  static std::optional<FrameExtents> frame_to_count_with() {
    static bool asked = false;  // UI thread only
    if (!last_frame() && !std::exchange(asked, true) && can_place() && wm_tells_frames_early()) {
      last_frame() = x11_normal_frame(kFrameAnswerLimit);
    }
    return last_frame();
  }
  // How long the window manager is given to tell the frame before the window is mapped: it
  // answers at once unless it is stuck, and a window it has not answered for is framed by a guess
  // then corrected.
  static constexpr std::chrono::milliseconds kFrameAnswerLimit{300};
  // The last frame any window had in the normal state, or the one the window manager told before
  // any had: window managers frame their normal windows alike, so it stands in for a window not
  // framed yet.
  static std::optional<FrameExtents>& last_frame() {
    static std::optional<FrameExtents> frame;  // UI thread only
    return frame;
  }

  // GTK's size of the client area: without the shadows and title bar of decorations the window
  // draws itself (a Wayland display), which the configure events count.
  GeoSize visible_size() const {
    GeoSize inner;
    gtk_window_get_size(GTK_WINDOW(window_), &inner.width, &inner.height);
    return inner;
  }

  // What the tracker asks of GTK. A client size is always a whole number of logical pixels
  // (GTK asks the window manager for sizes in steps of the scale); a corner need not be: GTK moves
  // the window to the logical position below it, and the X server is asked for the exact one
  // right after, or once GTK has mapped a hidden window.
  void apply(const GeometryCommand& command) {
    if (!window_) return;
    const int scale = scale_int();
    if (command.resize) {
      gtk_window_resize(GTK_WINDOW(window_), std::max(1, logical(command.resize->width, scale)),
                        std::max(1, logical(command.resize->height, scale)));
    }
    if (command.move) {
      const GeoPoint corner = *command.move;
      const GeoPoint near{logical(corner.x, scale), logical(corner.y, scale)};
      gtk_window_move(GTK_WINDOW(window_), near.x, near.y);
      exact_move_.reset();
      if (near.x * scale != corner.x || near.y * scale != corner.y) {
        if (gtk_widget_get_mapped(window_)) {
          x11_move(gtk_widget_get_window(window_), corner);
        } else {
          exact_move_ = corner;
        }
      }
    }
    if (command.maximize) gtk_window_maximize(GTK_WINDOW(window_));
  }

  // The window manager's reports are judged once a burst of them is in: once it has been quiet
  // for a moment. A window manager may flush one change in parts (the new state first, the new
  // frame and geometry right after), which a busy machine can deliver apart.
  static constexpr guint kBurstQuietMs = 60;
  void settle_later() {
    run_later<&GtkNativeWindow::settle_source_, &GtkNativeWindow::settle>(kBurstQuietMs);
  }
  // Calls `Then` once, `ms` from now, in place of what the timer `Source` was waiting for.
  template <guint GtkNativeWindow::*Source, void (GtkNativeWindow::*Then)()>
  void run_later(guint ms) {
    if (this->*Source != 0) g_source_remove(this->*Source);
    this->*Source = g_timeout_add(
        ms,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkNativeWindow*>(data);
          self->*Source = 0;
          (self->*Then)();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void settle() {
    apply(geometry_->settle(Clock::now()));
    if (auto frame = geometry_->normal_frame()) last_frame() = *frame;
    report_moves();
    settle_at_deadline();
  }
  // A request the window manager never carries out stops counting after a while: the answers
  // change then, and are reported.
  void settle_at_deadline() {
    auto deadline = geometry_->deadline();
    const auto now = Clock::now();
    if (!deadline || *deadline <= now || settle_source_ != 0) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    run_later<&GtkNativeWindow::settle_source_, &GtkNativeWindow::settle>(
        static_cast<guint>(wait.count() + 1));
  }
  // What the window manager reported before the window is hidden was shown: it is judged now.
  void settle_now() {
    if (settle_source_ == 0) return;
    g_source_remove(settle_source_);
    settle_source_ = 0;
    settle();
  }

  void centre() {
    GdkMonitor* monitor = primary_gdk_monitor();
    if (!monitor) {
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
      return;
    }
    const Monitor described = describe_monitor(monitor);
    const auto now = Clock::now();
    GeoSize outer = geometry_->outer_size(now);
    const int width = static_cast<int>(described.work_area_size.width);
    const int height = static_cast<int>(described.work_area_size.height);
    apply(geometry_->move(GeoPoint{described.work_area_position.x + (width - outer.width) / 2,
                                   described.work_area_position.y + (height - outer.height) / 2},
                          now));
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
    g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
    watch_x_events();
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
    policy_.attach(view_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
    drop_.attach(view_);
  }

  void disconnect_all() {
    if (settings_) g_signal_handlers_disconnect_by_data(settings_, this);
    settings_ = nullptr;
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    policy_.detach();
    drop_.detach();
    GdkWindow* gdk_window = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (watching_x_events_ && gdk_window) gdk_window_remove_filter(gdk_window, on_x_event, this);
    watching_x_events_ = false;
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
    if (self->settle_source_ != 0) g_source_remove(self->settle_source_);
    self->settle_source_ = 0;
    if (self->withdrawn_source_ != 0) g_source_remove(self->withdrawn_source_);
    self->withdrawn_source_ = 0;
    self->disconnect_all();
    self->policy_.close_popups();
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->report(WindowEventKind::destroyed);
  }

  // Mapped on screen: under a window manager, after it has framed the window.
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // Mapped by a window manager that took the window on after it was hidden: it is let go of
    // again (see on_property), not shown.
    if (!gtk_widget_get_visible(self->window_)) return FALSE;
    self->being_shown_ = false;
    self->geometry_->mapped(self->frame_now());
    self->settle_later();
    return FALSE;
  }

  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->geometry_->unmapped();
    self->settle_later();
    return FALSE;
  }

  static gboolean on_property(GtkWidget*, GdkEventProperty* property, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (property->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
      self->geometry_->framed(property->state == GDK_PROPERTY_DELETE ? std::nullopt
                                                                     : self->frame_now());
      self->settle_later();
    } else if (property->atom == gdk_atom_intern_static_string("WM_STATE")) {
      self->iconic_let_go();
      if (!gtk_widget_get_visible(self->window_) && self->wm_state() == 1) {
        // Hidden while the window manager was still taking it on (its map not yet answered), the
        // window was taken on (normal state) after the hide: it is let go of again. A window
        // manager may mark a window iconic as it lets go of it: that is no taking on.
        gdk_window_withdraw(gtk_widget_get_window(self->window_));
        self->await_withdrawal();
      } else if (self->withdrawing_ && self->let_go()) {
        self->withdrawn();
      } else if (gtk_widget_get_visible(self->window_) && !self->withdrawing_) {
        if (self->wm_state() != 0) {
          self->taken_on_ = true;
          self->retake_ = false;
        } else if (std::exchange(self->taken_on_, false)) {
          self->retake_ = true;
          self->watch_x_events();
          if (self->let_go()) self->take_on_again();
        }
      }
    }
    return FALSE;
  }

  // The window manager let go of the window while it is to be shown: a withdrawal of the window
  // hidden reached it only after the window was shown again (openbox, on a busy machine). Once the
  // window is back on the root it is mapped anew, so that the window manager takes it on again.
  void take_on_again() {
    retake_ = false;
    mapped_anew_ = true;
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window || !gtk_widget_get_visible(window_)) return;
    gdk_window_withdraw(gdk_window);
    gdk_window_show(gdk_window);
  }

  // A window on screen in the normal state is where the server has it now. Its reports may still
  // be on their way as it is hidden (a busy UI thread, or a window manager that tells of the
  // user's move late): they are overtaken by the server's own answer. Not for a minimised window,
  // whose frame a window manager may still be animating.
  void report_as_now() {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window || !can_place() || wm_state() != 1) return;
    auto state = x11_window_state(gdk_window);
    if (!state || state->minimized) return;
    auto frame = frame_now();
    auto client = x11_client_area(gdk_window);
    if (!frame || !client) return;
    geometry_->state_changed(*state);
    geometry_->framed(frame);
    geometry_->configured(*client);
    settle_later();  // judged with the rest at once
  }

  // Until the window manager has let go of the hidden window, a show waits. Where a window manager
  // never says so, the window counts as let go of after a while.
  void await_withdrawal() {
    withdrawing_ = true;
    watch_x_events();
    run_later<&GtkNativeWindow::withdrawn_source_, &GtkNativeWindow::withdrawn>(kWithdrawalLimitMs);
  }
  // The X events of the window, as the server sends them, before GDK makes its own of them.
  void watch_x_events() {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && !watching_x_events_ && x11_display()) {
      gdk_window_add_filter(gdk_window, on_x_event, this);
      watching_x_events_ = true;
    }
  }
  static void on_realize(GtkWidget*, gpointer data) {
    static_cast<GtkNativeWindow*>(data)->watch_x_events();
  }
  // The window manager has let go of the window once its WM_STATE says withdrawn and, where it
  // framed the window, once it has put the window back on the root: until then it may still be
  // taking it apart, and a window mapped meanwhile can be taken for the old one.
  bool let_go() const { return !managed() && x_parent_is_root(gtk_widget_get_window(window_)); }
  static GdkFilterReturn on_x_event(GdkXEvent* event, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (self->window_ && self->scale_int() > 1) {
      if (auto exact = x_configure_event(event, gtk_widget_get_window(self->window_))) {
        self->configured_exact_.push_back(*exact);
        // GTK hands on every configure event; a bound keeps a lost one from piling up.
        if (self->configured_exact_.size() > kConfiguredKept) self->configured_exact_.pop_front();
      }
    }
    // Framed as it is shown, the window is taken on, even where the window manager lets go of it
    // again before the UI thread reads its WM_STATE (a late withdrawal, a busy UI thread). Once
    // mapped anew, only its WM_STATE counts: a window manager may frame it and let go of it once
    // more on its own (mutter), and mapping it again each time would only feed that.
    if (self->window_ && gtk_widget_get_visible(self->window_) && !self->withdrawing_ &&
        !self->mapped_anew_ &&
        x_reparented_into_frame(event, gtk_widget_get_window(self->window_))) {
      self->taken_on_ = true;
    }
    if (self->window_ && self->withdrawing_ && x_reparent_event(event) && self->let_go()) {
      self->withdrawn();
    }
    if (self->window_ && self->retake_ && x_reparent_event(event) && self->let_go()) {
      self->take_on_again();
    }
    return GDK_FILTER_CONTINUE;
  }

  // Whether the window manager manages the window: its WM_STATE says normal or iconic.
  bool managed() const { return wm_state() != 0; }
  // WM_STATE: 0 withdrawn (or none), 1 normal, 3 iconic.
  long wm_state() const {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window || !can_place()) return 0;
    GdkAtom type = nullptr;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    GdkAtom wm_state = gdk_atom_intern_static_string("WM_STATE");
    bool read = gdk_property_get(gdk_window, wm_state, wm_state, 0, 8, FALSE, &type, &format,
                                 &length, &data) &&
                data;
    // The first 32-bit item is the state: 0 withdrawn, 1 normal, 3 iconic. Items arrive as longs.
    long state = read && format == 32 && length >= static_cast<gint>(sizeof(long))
                     ? reinterpret_cast<const long*>(data)[0]
                     : 0;
    g_free(data);
    return state;
  }

  // The window manager has let go of the hidden window (or was given long enough to): a show
  // asked for meanwhile is carried out now.
  static constexpr guint kWithdrawalLimitMs = 1000;
  void withdrawn() {
    withdrawing_ = false;
    if (withdrawn_source_ != 0) g_source_remove(withdrawn_source_);
    withdrawn_source_ = 0;
    if (!std::exchange(show_when_withdrawn_, false)) return;
    show();
    if (std::exchange(focus_when_shown_, false)) gtk_window_present(GTK_WINDOW(window_));
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->geometry_->configured(self->configured_area(
        GeoRect{configure->x, configure->y, configure->width, configure->height}));
    self->settle_later();
    return FALSE;
  }

  // Moves and resizes are reported once the burst that made them has been judged, so that what
  // the window answers then already counts them.
  void report_moves() {
    if (!window_) return;
    const GeoPoint at = gtk_position();
    PhysicalPosition position{at.x, at.y};
    PhysicalSize size = unsigned_size(client_size());
    // What the window answers changes also where GTK's view does not (a request given up).
    const auto now = Clock::now();
    const GeoPoint answered = geometry_->position(now).value_or(at);
    const GeoSize outer = geometry_->outer_size(now);
    const GeoRect answer{answered.x, answered.y, outer.width, outer.height};
    const bool answer_changed = last_answer_ != answer;
    last_answer_ = answer;
    if (!last_position_ || *last_position_ != position || answer_changed) {
      last_position_ = position;
      WindowEvent event;
      event.kind = WindowEventKind::moved;
      event.position = position;
      report(event);
    }
    if (window_ && (!last_size_ || *last_size_ != size)) {
      last_size_ = size;
      WindowEvent event;
      event.kind = WindowEventKind::resized;
      event.size = size;
      report(event);
    }
  }

  // GTK reports no move or resize when the window manager minimises a window: the change of
  // state is reported as its own event.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    const auto now = state->new_window_state;
    if ((state->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
      self->held_iconic_ = self->still_iconic(now);
    }
    self->tell_state(now);
    self->settle_later();
    if ((state->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0 || self->held_iconic_) {
      return FALSE;
    }
    const bool iconified = (now & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // A window hidden while minimised can come back minimised when shown again (the window
    // manager keeps its old state). Unless this host minimised it itself, such a window ends up
    // shown: it is restored rather than reported minimised.
    if (iconified && self->being_shown_) {
      self->minimized_ = false;
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      return FALSE;
    }
    // Minimised by the window manager just before it takes this host's restore: the user's
    // minimise (or a hide to the tray) came first, and the window is brought forward after it. It
    // stays shown, not hidden on the way.
    const auto since = std::exchange(self->restoring_, std::nullopt);
    if (iconified && since && Clock::now() - *since < kRestoreAnswer &&
        gtk_widget_get_visible(self->window_)) {
      self->minimized_ = false;
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      return FALSE;
    }
    // A hidden window is not minimised: a window manager may mark it iconic as it lets go of it.
    if (!gtk_widget_get_visible(self->window_)) return FALSE;
    bool was = std::exchange(self->minimized_, iconified);
    if (iconified && !was) self->report(WindowEventKind::minimized);
    return FALSE;
  }

  // GDK counts a window minimised by the X server's unmapping and mapping of it. A window manager
  // may map a window once more after it has made it iconic (mutter, placing a window that starts
  // minimised and minimising it after): GDK then counts it restored while the window manager shows
  // it iconic (WM_STATE). The window manager's word counts, unless this host asked for a restore,
  // until the window manager makes the window normal (a user's restore does that) or GDK counts it
  // minimised again.
  bool still_iconic(GdkWindowState now) const {
    return (now & GDK_WINDOW_STATE_ICONIFIED) == 0 && minimized_ && !restoring_ &&
           gtk_widget_get_visible(window_) && wm_state() == 3;
  }
  // Tells the geometry tracker the window's state as GDK has it, minimised where the window manager
  // holds it so.
  void tell_state(GdkWindowState now) {
    geometry_->state_changed(WmState{(now & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                                     (now & GDK_WINDOW_STATE_FULLSCREEN) != 0,
                                     (now & GDK_WINDOW_STATE_ICONIFIED) != 0 || held_iconic_});
  }
  // The window manager made the window normal that GDK counted restored while it was iconic.
  void iconic_let_go() {
    if (!held_iconic_ || wm_state() == 3) return;
    held_iconic_ = false;
    if (wm_state() == 1) minimized_ = false;
    if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) {
      tell_state(gdk_window_get_state(gdk_window));
      settle_later();
    }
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

  std::shared_ptr<Engine> engine_;
  NativeWindowCallbacks callbacks_;
  WebViewPolicy policy_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkSettings* settings_ = nullptr;

  std::optional<std::string> committed_url_;
  // Page loads: the load under way failed; the URI whose error page the engine loads next; the
  // load under way is that error page.
  bool load_failed_ = false;
  std::optional<std::string> error_page_uri_;
  bool loading_error_page_ = false;
  bool minimized_ = false;
  bool iconify_requested_ = false;  // minimize() asked GTK to iconify; unminimize() takes it back
  // Iconic for the window manager while GDK counts it restored (see still_iconic).
  bool held_iconic_ = false;
  // The normal rectangle and the maximised state, from the window manager's reports.
  std::optional<GeometryTracker> geometry_;
  // A corner GTK cannot express, to ask of the X server once GTK has mapped the window.
  std::optional<GeoPoint> exact_move_;
  std::optional<GeoRect> last_answer_;  // the normal rectangle last reported
  guint settle_source_ = 0;
  // Hidden, and the window manager has not let go of it yet; a show and a focus asked for
  // meanwhile.
  bool withdrawing_ = false;
  bool show_when_withdrawn_ = false;
  bool focus_when_shown_ = false;
  bool watching_x_events_ = false;
  // Taken on by the window manager since shown; let go of by it since, while to be shown.
  bool taken_on_ = false;
  bool retake_ = false;
  bool mapped_anew_ = false;  // by take_on_again() since shown
  // The client areas of the configure events the filter has seen and GTK has not handed on yet.
  static constexpr std::size_t kConfiguredKept = 64;
  std::deque<GeoRect> configured_exact_;
  // Hidden while minimised; and shown since, until the window manager has mapped it.
  bool hidden_minimized_ = false;
  bool being_shown_ = false;
  // When this host last asked to restore or focus the shown window, until the window manager's
  // next change of minimised state. A minimise that comes that soon after was on its way before
  // the request; later, it is the user's next step (no user minimises a window a quarter of a
  // second after bringing it forward).
  std::optional<Clock::time_point> restoring_;
  static constexpr std::chrono::milliseconds kRestoreAnswer{250};
  guint withdrawn_source_ = 0;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  std::string theme_;

  FileDrop drop_{[this](WindowEvent& event) { report(event); }, [this] { return scale_int(); }};
};

std::function<void(const std::string&)>& geometry_journal() {
  static std::function<void(const std::string&)> journal;  // UI thread only
  return journal;
}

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
