// The GTK host's UI loop: a GMainLoop on the default main context of the main thread, a FIFO queue
// of posted closures drained from one source of its own, and the factories of windows and tray
// icons.
#include "platform/gtk/gtk_host.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/fatal.h"
#include "gtk_download.h"
#include "gtk_internal.h"

namespace morvex::platform {

namespace gtk {

namespace {

std::int32_t to_physical(int logical, int scale) {
  return logical * scale;
}
std::uint32_t to_physical_size(int logical, int scale) {
  return static_cast<std::uint32_t>(std::max(0, logical) * scale);
}

}  // namespace

namespace {

// The thread that initialised the toolkit; it runs the loop.
std::atomic<std::thread::id> g_ui_thread;

}  // namespace

bool on_ui_thread() {
  return std::this_thread::get_id() == g_ui_thread.load();
}

void expect_ui_thread(std::string_view what) {
  if (!on_ui_thread()) fatal("an engine object was used off the UI thread", std::string(what));
}

Monitor describe_monitor(GdkMonitor* monitor) {
  Monitor out;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  out.position = {to_physical(area.x, scale), to_physical(area.y, scale)};
  out.size = {to_physical_size(area.width, scale), to_physical_size(area.height, scale)};
  const GeoRect whole{out.position.x, out.position.y, static_cast<int>(out.size.width),
                      static_cast<int>(out.size.height)};
  gdk_monitor_get_workarea(monitor, &area);
  GeoRect work{area.x * scale, area.y * scale, std::max(0, area.width) * scale,
               std::max(0, area.height) * scale};
  // GDK's work area is the window manager's divided by the scale, the remainder dropped: the
  // window manager's own is taken where it is the same area, so that a window flush with its edge
  // still fits in it.
  if (auto exact = x11_work_area(whole, gdk_monitor_is_primary(monitor) != FALSE)) {
    auto near = [scale](int a, int b) { return std::abs(a - b) < 2 * scale; };
    if (near(exact->x, work.x) && near(exact->y, work.y) &&
        near(exact->x + exact->width, work.x + work.width) &&
        near(exact->y + exact->height, work.y + work.height)) {
      work = *exact;
    }
  }
  out.work_area_position = {work.x, work.y};
  out.work_area_size = {static_cast<std::uint32_t>(work.width),
                        static_cast<std::uint32_t>(work.height)};
  out.scale_factor = scale;
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  return out;
}

GdkMonitor* primary_gdk_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

namespace {

class GtkHost final : public NativeHost {
 public:
  GtkHost() : loop_(g_main_loop_new(nullptr, FALSE)) {
    // Posted closures are taken by a source that watches no descriptor: it is ready while the
    // queue has work, and a poster on another thread wakes the loop with the context's own
    // wake-up. A source with a descriptor would cost the loop an extra turn after each round, as
    // the loop takes the descriptor out of its poll set and back in around the dispatch.
    static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
    drain_source_ = g_source_new(&funcs, sizeof(DrainSource));
    reinterpret_cast<DrainSource*>(drain_source_)->host = this;
    g_source_attach(drain_source_, nullptr);
  }

  ~GtkHost() override {
    g_source_destroy(drain_source_);
    g_source_unref(drain_source_);
    // The engines normally went with the loop. What is still here off the UI thread (closures
    // posted after the loop had ended, or to a loop that never ran) is never released.
    if (!on_ui_thread()) {
      new std::deque<std::function<void()>>(std::move(queue_));
      new std::deque<std::function<void()>>(std::move(kept_));
      new std::map<std::filesystem::path, std::shared_ptr<Engine>>(std::move(engines_));
    }
    g_main_loop_unref(loop_);
  }

  bool is_ui_thread() const override { return on_ui_thread(); }

  // A closure that can no longer run is never released on the poster's thread (it may hold engine
  // objects): it is kept for the UI thread to release when the loop has ended.
  bool post(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    if (closed_) {
      if (on_ui_thread()) {
        lock.unlock();
        fn = nullptr;
      } else {
        kept_.push_back(std::move(fn));
      }
      return false;
    }
    queue_.push_back(std::move(fn));
    const bool wake = !work_pending_.exchange(true);
    lock.unlock();
    // On the UI thread the loop looks at the source before it next waits.
    if (wake && !on_ui_thread()) g_main_context_wakeup(nullptr);
    return true;
  }

  void quit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      exit_code_ = code;
    }
    // What is still queued is released by the UI thread when the loop has ended (run()). A loop
    // that has not begun yet stops as soon as it begins.
    g_idle_add_full(G_PRIORITY_HIGH, stop_loop, g_main_loop_ref(loop_),
                    reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_main_loop_quit(loop_);
  }

  int run(std::function<void()> on_started) override {
    g_ui_thread.store(std::this_thread::get_id());
    struct Start {
      GtkHost* host;
      std::function<void()> fn;
    };
    auto* start = new Start{this, std::move(on_started)};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* start = static_cast<Start*>(data);
          if (!start->host->closed() && start->fn) start->fn();
          return G_SOURCE_REMOVE;
        },
        start, [](gpointer data) { delete static_cast<Start*>(data); });
    g_main_loop_run(loop_);
    end_running_downloads();
    release_unrun();
    // The windows that use an engine are released after this, on this thread too.
    engines_.clear();
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& window,
                                                      const WebviewSpec& webview,
                                                      NativeWindowCallbacks callbacks) override {
    auto engine = engine_for(webview);
    if (callbacks.serve_page) engine->set_page_server(callbacks.serve_page);
    return create_gtk_window(std::move(engine), window, webview, std::move(callbacks));
  }

  Result<std::unique_ptr<NativeTray>> create_tray(
      const TraySpec& spec, std::function<void(const std::string&)> on_menu,
      std::function<void(const TrayIconEvent&)> on_icon_event,
      std::function<void(bool)> on_shown) override {
    return create_gtk_tray(spec, std::move(on_menu), std::move(on_icon_event), std::move(on_shown));
  }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      out.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    }
    return out;
  }

  std::optional<Monitor> primary_monitor() override {
    GdkMonitor* monitor = primary_gdk_monitor();
    if (!monitor) return std::nullopt;
    return describe_monitor(monitor);
  }

 private:
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Releases, on the UI thread, every closure that will not run; releasing one may post more.
  void release_unrun() {
    for (;;) {
      std::deque<std::function<void()>> unrun;
      {
        std::lock_guard lock(mutex_);
        unrun.swap(queue_);
        for (auto& fn : kept_) unrun.push_back(std::move(fn));
        kept_.clear();
      }
      if (unrun.empty()) return;
      unrun.clear();
    }
  }

  static gboolean stop_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  struct DrainSource {
    GSource base;
    GtkHost* host;
  };

  static bool has_work(GSource* source) {
    return reinterpret_cast<DrainSource*>(source)->host->work_pending_.load();
  }
  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return has_work(source);
  }
  static gboolean check(GSource* source) { return has_work(source); }

  // Runs what was queued so far, in order; closures queued meanwhile get the next round. The
  // pending mark is taken with the batch: a closure queued after it marks the source again.
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* self = reinterpret_cast<DrainSource*>(source)->host;
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->queue_);
      self->work_pending_ = false;
    }
    while (!batch.empty()) {
      auto fn = std::move(batch.front());
      batch.pop_front();
      if (self->closed()) break;  // the rest is destroyed unrun
      fn();
    }
    return G_SOURCE_CONTINUE;
  }

  std::shared_ptr<Engine> engine_for(const WebviewSpec& webview) {
    auto key = webview.data_directory.lexically_normal();
    auto& engine = engines_[key];
    if (!engine) engine = Engine::create(key, parse_browser_args(webview.browser_args));
    return engine;
  }

  GMainLoop* loop_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  // Posted after the loop was closed, off the UI thread: released by the UI thread, or never.
  std::deque<std::function<void()>> kept_;
  GSource* drain_source_ = nullptr;
  // The queue has work the source has not taken yet (changed under mutex_).
  std::atomic<bool> work_pending_ = false;
  bool closed_ = false;
  int exit_code_ = 0;
  // One engine per user-data folder: webviews that share the folder share cookies and storage.
  std::map<std::filesystem::path, std::shared_ptr<Engine>> engines_;
};

}  // namespace

}  // namespace gtk

std::shared_ptr<NativeHost> make_gtk_host(const char* program_name) {
  // Window placement needs a display server that lets programs place their windows: X11 first
  // (XWayland on a Wayland session), any other backend where X11 is not there.
  gtk::g_ui_thread.store(std::this_thread::get_id());
  gdk_set_allowed_backends("x11,*");
  // The toolkit sees no option of ours: a value that looks like one of its own options
  // ("--display") stays the shell's.
  std::string name = program_name != nullptr ? program_name : "";
  char* args[] = {name.data(), nullptr};
  int argc = 1;
  char** argv = args;
  if (!gtk_init_check(&argc, &argv))
    fatal("Morvex Agent 窗口未能启动", "no display could be opened");
  return std::make_shared<gtk::GtkHost>();
}

}  // namespace morvex::platform
