/*
 * Simulates a desktop platform without a display: windows, trays, monitors, cookie stores and page
 * loads are plain records, and the event loop is a queue of closures that run() drains on one
 * thread until a quit code is set. HeadlessNativeWindow and HeadlessNativeTray are the handles
 * handed to the application. They change those records directly, and post engine-like answers
 * (cookie writes and reads, load completions, tray news) so these arrive later on the loop. mutex_
 * guards only the queue, the phase and the quit code; the records carry no lock of their own.
 * After run() ends, post refuses new work and handlers are dropped, while the records stay
 * readable.
 */
#include "platform/headless/headless_host.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace morvex::platform::headless {

namespace {

constexpr std::string_view kDestroyed = "the window has been destroyed";

// ASCII only; other bytes pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A cookie's domain as the store keeps it: lower case; a leading dot marks a domain cookie.
bool domain_matches(const Cookie& cookie, const Url& url) {
  // A cookie without a domain never matches. Without a leading dot, the host must equal the
  // lowered domain. With one, as in .example.com, both example.com and a.example.com match, but
  // xexample.com does not; an IP host matches only when it is exactly equal.
  auto host = url.host();
  if (!host || !cookie.domain) return false;
  std::string domain = lower(*cookie.domain);
  if (!domain.starts_with('.')) return *host == domain;
  domain.erase(0, 1);
  if (*host == domain) return true;
  if (url.host_type() != HostType::domain) return false;
  // The size check requires at least one character before the joining dot.
  return host->size() > domain.size() + 1 && host->ends_with("." + domain);
}

std::string cookie_path(const Cookie& cookie) {
  // A missing path, or one not starting with /, falls back to /.
  if (!cookie.path || !cookie.path->starts_with('/')) return "/";
  return *cookie.path;
}

// An empty or relative request path counts as /. Cookie path /docs matches /docs and /docs/a but
// not /docsx, while /docs/ matches /docs/a by prefix alone. The index is in range because request
// is then strictly longer than path.
bool path_matches(const Cookie& cookie, const Url& url) {
  std::string_view pathname = url.pathname();
  const std::string_view request =
      pathname.empty() || pathname.front() != '/' ? std::string_view("/") : pathname;
  const std::string path = cookie_path(cookie);
  if (request == path) return true;
  if (!request.starts_with(path)) return false;
  return path.ends_with('/') || request[path.size()] == '/';
}

// Identity for replacement in the store: name, domain ignoring case with a missing domain as
// empty, and normalised path.
bool same_cookie(const Cookie& a, const Cookie& b) {
  return a.name == b.name && lower(a.domain.value_or("")) == lower(b.domain.value_or("")) &&
         cookie_path(a) == cookie_path(b);
}

// Area of the window rectangle inside the monitor, in 64-bit so int32 positions plus uint32 sizes
// cannot overflow. A window at 1800,0 sized 400x300 on a 1920x1080 monitor at 0,0 overlaps 120 by
// 300, giving 36000.
std::int64_t overlap(const PhysicalPosition& pos, const PhysicalSize& size, const Monitor& m) {
  std::int64_t left = std::max<std::int64_t>(pos.x, m.position.x);
  std::int64_t top = std::max<std::int64_t>(pos.y, m.position.y);
  std::int64_t right = std::min<std::int64_t>(std::int64_t{pos.x} + size.width,
                                              std::int64_t{m.position.x} + m.size.width);
  std::int64_t bottom = std::min<std::int64_t>(std::int64_t{pos.y} + size.height,
                                               std::int64_t{m.position.y} + m.size.height);
  if (right <= left || bottom <= top) return 0;
  return (right - left) * (bottom - top);
}

// Once its record is destroyed, every call is a no-op or a kDestroyed failure. window_ shares the
// record with windows_, while host_ is a plain reference, so the handle relies on the host
// outliving it.
class HeadlessNativeWindow final : public NativeWindow {
 public:
  HeadlessNativeWindow(HeadlessHost& host, std::shared_ptr<HeadlessWindow> window)
      : host_(host), window_(std::move(window)) {}

  void show() override {
    if (gone()) return;
    state().visible = true;
    state().shown_hidden.emplace_back("show");
  }
  void hide() override {
    if (gone()) return;
    state().visible = false;
    state().focused = false;
    state().shown_hidden.emplace_back("hide");
  }
  void set_title(const std::string& title) override {
    if (!gone()) state().title = title;
  }
  void set_position(PhysicalPosition position) override {
    // When positions are unknown the request is ignored, matching outer_position's failure.
    if (gone() || !host_.options().positions_known) return;
    state().position = position;
    state().maximized = false;
  }
  void set_size(PhysicalSize outer_size) override {
    if (gone()) return;
    const auto& frame = host_.options().frame;
    // Outer becomes inner by subtracting the frame, stopping at 0 per axis. Outer is then rebuilt
    // from the clamped inner, so it can exceed the asked size: with frame 1,1,30,1 and a minimum
    // of 200x150, an asked 100x20 gives inner 200x150 and outer 202x181.
    PhysicalSize inner{
        outer_size.width > frame.left + frame.right ? outer_size.width - frame.left - frame.right
                                                    : 0,
        outer_size.height > frame.top + frame.bottom ? outer_size.height - frame.top - frame.bottom
                                                     : 0};
    if (state().min_inner_size) {
      inner.width = std::max(inner.width, state().min_inner_size->width);
      inner.height = std::max(inner.height, state().min_inner_size->height);
    }
    state().inner_size = inner;
    state().outer_size = {inner.width + frame.left + frame.right,
                          inner.height + frame.top + frame.bottom};
    state().maximized = false;
  }
  void maximize() override {
    if (gone()) return;
    // The monitor holding most of the window, else the primary; with neither, only the flags
    // change.
    auto monitor = host_.monitor_of(state());
    if (!monitor) monitor = host_.primary_monitor();
    if (monitor) {
      const auto& frame = host_.options().frame;
      state().position = monitor->work_area_position;
      state().outer_size = monitor->work_area_size;
      // Inner is the work area less the frame, floored at 0 per axis.
      state().inner_size = {monitor->work_area_size.width -
                                std::min(monitor->work_area_size.width, frame.left + frame.right),
                            monitor->work_area_size.height -
                                std::min(monitor->work_area_size.height, frame.top + frame.bottom)};
    }
    state().maximized = true;
    state().minimized = false;
  }
  void minimize() override {
    if (gone()) return;
    state().minimized = true;
    state().focused = false;
  }
  void unminimize() override {
    if (!gone()) state().minimized = false;
  }
  void set_focus() override {
    if (gone() || !state().visible) return;
    // Focus is exclusive among live windows, and a hidden window cannot take it.
    for (const auto& other : host_.live_windows()) other->state.focused = false;
    state().focused = true;
    state().minimized = false;
  }
  void destroy() override {
    if (!gone()) host_.end_window(*window_);
  }

  Result<bool> is_minimized() override {
    if (gone()) return fail(std::string(kDestroyed));
    return state().minimized;
  }
  Result<bool> is_maximized() override {
    if (gone()) return fail(std::string(kDestroyed));
    return state().maximized;
  }
  Result<bool> is_visible() override {
    if (gone()) return fail(std::string(kDestroyed));
    return state().visible;
  }
  Result<PhysicalPosition> outer_position() override {
    if (gone()) return fail(std::string(kDestroyed));
    if (!host_.options().positions_known) return fail("the display server does not tell");
    return state().position;
  }
  Result<PhysicalSize> outer_size() override {
    if (gone()) return fail(std::string(kDestroyed));
    return state().outer_size;
  }
  Result<PhysicalSize> inner_size() override {
    if (gone()) return fail(std::string(kDestroyed));
    return state().inner_size;
  }
  Result<double> scale_factor() override {
    if (gone()) return fail(std::string(kDestroyed));
    auto monitor = host_.monitor_of(state());
    if (!monitor) monitor = host_.primary_monitor();
    return monitor ? monitor->scale_factor : 1.0;
  }
  Result<std::optional<Monitor>> current_monitor() override {
    if (gone()) return fail(std::string(kDestroyed));
    return host_.monitor_of(state());
  }

  void eval(const std::string& script) override {
    if (gone()) return;
    // Every script is recorded in scripts, but page_scripts takes only those run after the load
    // finished; navigate_window clears page_scripts.
    state().scripts.push_back(script);
    if (!state().loading) state().page_scripts.push_back(script);
  }
  void navigate(const Url& url) override {
    if (gone()) return;
    // Recorded before the handler is asked, so refused navigations appear here too.
    state().navigations.push_back(url.href());
    host_.navigate_window(*window_, url);
  }
  Result<Url> url() override {
    if (gone()) return fail(std::string(kDestroyed));
    auto url = Url::parse(state().url);
    if (!url) return fail("the webview has no URL");
    return *url;
  }

  void set_cookie(const Cookie& cookie, std::function<void(Status)> done) override {
    if (gone()) return;
    // The store answers from the loop, as an engine's cookie manager does.
    host_.post([&host = host_, window = window_, cookie, done = std::move(done)] {
      if (window->state.destroyed) return;
      if (!cookie.domain || cookie.domain->empty()) {
        done(fail("the cookie has no domain"));
        return;
      }
      host.set_cookie_in_store(window->state.data_directory, cookie);
      window->state.cookies_set.push_back(cookie);
      done({});
    });
  }
  void cookies_for_url(const Url& url,
                       std::function<void(Result<std::vector<Cookie>>)> done) override {
    if (gone()) return;
    // Queued on the window; unless reads are held, they are answered at once through posted
    // closures, otherwise they wait for hold_cookie_reads(false).
    window_->held_cookie_reads.push_back({url, std::move(done)});
    if (!host_.cookie_reads_held()) host_.answer_cookie_reads();
  }

 private:
  bool gone() const { return window_->state.destroyed; }
  WindowState& state() { return window_->state; }

  HeadlessHost& host_;
  std::shared_ptr<HeadlessWindow> window_;
};

class HeadlessNativeTray final : public NativeTray {
 public:
  explicit HeadlessNativeTray(std::shared_ptr<HeadlessTray> tray) : tray_(std::move(tray)) {}
  void set_tooltip(const std::string& tooltip) override {
    tray_->state.tooltip = tooltip;
    tray_->state.tooltips_set.push_back(tooltip);
  }
  // false until the tray's shown state has been set at least once.
  bool is_visible() override { return tray_->state.shown.value_or(false); }

 private:
  std::shared_ptr<HeadlessTray> tray_;
};

}  // namespace

// One 1920x1080 monitor at the origin with scale 1.0, whose work area is 1920x1040 at the same
// origin.
Monitor default_monitor() {
  Monitor m;
  m.name = "HEADLESS-1";
  m.position = {0, 0};
  m.size = {1920, 1080};
  m.work_area_position = {0, 0};
  m.work_area_size = {1920, 1040};
  m.scale_factor = 1.0;
  return m;
}

// hold_page_loads_ starts from the options, so loads can be held from the first window on.
HeadlessHost::HeadlessHost(HeadlessOptions options)
    : options_(std::move(options)), hold_page_loads_(options_.hold_page_loads) {}

HeadlessHost::~HeadlessHost() = default;

bool HeadlessHost::is_ui_thread() const {
  // ui_thread_ is atomic so any thread may ask; it matches no thread until run starts.
  return ui_thread_.load() == std::this_thread::get_id();
}

bool HeadlessHost::loop_ended() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::ended;
}

std::size_t HeadlessHost::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// This host holds no engine objects, so a closure that can no longer run is released at once,
// outside the lock (and with it whatever may hold the host itself).
bool HeadlessHost::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Closures queue even before run starts; only the ended phase refuses them. wake_ is notified
    // under the lock so the loop's predicate sees the new entry.
    if (phase_ != Phase::ended) {
      queue_.push_back(std::move(fn));
      wake_.notify_one();
      return true;
    }
  }
  // Destroying fn here rather than under mutex_ lets its captures, such as the driver's DoneGuard,
  // run destructors that take other locks or call back into the host.
  fn = nullptr;
  return false;
}

void HeadlessHost::quit(int code) {
  // On the UI thread the code is set directly, and the loop sees it after the current closure
  // returns. From elsewhere it is posted, so everything queued earlier runs first. The first code
  // set wins.
  if (is_ui_thread()) {
    std::lock_guard lock(mutex_);
    if (!quit_code_) quit_code_ = code;
    return;
  }
  post([this, code] {
    std::lock_guard lock(mutex_);
    if (!quit_code_) quit_code_ = code;
  });
}

int HeadlessHost::run(std::function<void()> on_started) {
  {
    std::lock_guard lock(mutex_);
    // A second call, or one after the end, returns -1 at once.
    if (phase_ != Phase::not_started) return -1;
    phase_ = Phase::running;
  }
  // Set before on_started, so code run from it counts as on the UI thread.
  ui_thread_ = std::this_thread::get_id();
  if (on_started) on_started();
  on_started = nullptr;
  int code = 0;
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      // The quit code is checked before the queue, so closures still queued when it is set never
      // run.
      wake_.wait(lock, [&] { return quit_code_.has_value() || !queue_.empty(); });
      if (quit_code_) {
        code = *quit_code_;
        break;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock so the closure can post or quit.
    fn();
  }
  // Leftovers are swapped out under the lock and destroyed outside it, as in post; destroying them
  // wakes any run_on_ui still waiting on one.
  std::deque<std::function<void()>> leftover;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::ended;
    leftover.swap(queue_);
  }
  leftover.clear();
  // Nothing answers any more: waiting cookie reads fail, and the handlers (which may hold the
  // application) are released. The records stay readable.
  for (const auto& window : windows_) {
    // Held cookie reads are destroyed with their done callbacks uncalled.
    window->held_cookie_reads.clear();
    window->on_navigation = nullptr;
    window->on_new_window = nullptr;
    window->callbacks = {};
  }
  for (const auto& tray : trays_) {
    tray->on_menu = nullptr;
    tray->on_icon_event = nullptr;
    tray->on_shown = nullptr;
  }
  return code;
}

Result<std::unique_ptr<NativeWindow>> HeadlessHost::create_window(const WindowSpec& window,
                                                                  const WebviewSpec& webview,
                                                                  NativeWindowCallbacks callbacks) {
  // Only an empty label is refused; duplicate labels are kept, and window() prefers the live one.
  if (window.label.empty()) return fail("a window needs a label");
  auto record = std::make_shared<HeadlessWindow>();
  auto& state = record->state;
  state.label = window.label;
  state.webview_label = webview.label.empty() ? window.label : webview.label;
  state.title = window.title;
  state.visible = window.visible;
  state.data_directory = webview.data_directory;
  state.browser_args = webview.browser_args;
  state.init_scripts = webview.init_scripts;
  state.url = "about:blank";

  auto primary = primary_monitor();
  double scale = primary ? primary->scale_factor : 1.0;
  // Logical sizes become physical through the primary monitor's scale, rounded, with negatives
  // clamped to 0: 800 at scale 1.25 gives 1000.
  auto physical = [scale](double logical) {
    return static_cast<std::uint32_t>(std::max(0.0, std::round(logical * scale)));
  };
  state.inner_size = {physical(window.inner_size.width), physical(window.inner_size.height)};
  if (window.min_inner_size) {
    state.min_inner_size = PhysicalSize{physical(window.min_inner_size->width),
                                        physical(window.min_inner_size->height)};
    state.inner_size.width = std::max(state.inner_size.width, state.min_inner_size->width);
    state.inner_size.height = std::max(state.inner_size.height, state.min_inner_size->height);
  }
  const auto& frame = options_.frame;
  state.outer_size = {state.inner_size.width + frame.left + frame.right,
                      state.inner_size.height + frame.top + frame.bottom};
  if (primary) {
    state.position = primary->work_area_position;
    if (window.centered) {
      // Centring uses signed arithmetic, so a window wider than the work area is placed left of
      // it. A work area 1920 wide and an outer width of 1002 give x += 459.
      state.position.x += (static_cast<std::int32_t>(primary->work_area_size.width) -
                           static_cast<std::int32_t>(state.outer_size.width)) /
                          2;
      state.position.y += (static_cast<std::int32_t>(primary->work_area_size.height) -
                           static_cast<std::int32_t>(state.outer_size.height)) /
                          2;
    }
  }

  record->on_navigation = webview.on_navigation;
  record->on_new_window = webview.on_new_window;
  record->callbacks = std::move(callbacks);
  // Pushed before the first navigation, whose posted completion holds a reference to the record.
  windows_.push_back(record);

  // The start page goes through navigate_window like any other navigation; if on_navigation
  // refuses it, the URL stays about:blank.
  Url start = std::holds_alternative<AppPage>(window.url)
                  ? app_page_url(std::get<AppPage>(window.url).path)
                  : std::get<Url>(window.url);
  navigate_window(*record, start);
  return std::unique_ptr<NativeWindow>(std::make_unique<HeadlessNativeWindow>(*this, record));
}

Result<std::unique_ptr<NativeTray>> HeadlessHost::create_tray(
    const TraySpec& spec, std::function<void(const std::string&)> on_menu,
    std::function<void(const TrayIconEvent&)> on_icon_event, std::function<void(bool)> on_shown) {
  auto tray = std::make_shared<HeadlessTray>();
  tray->state.id = spec.id;
  tray->state.tooltip = spec.tooltip;
  tray->state.menu = spec.menu;
  tray->state.menu_on_left_click = spec.menu_on_left_click;
  tray->state.icon_width = spec.icon.width;
  tray->state.icon_height = spec.icon.height;
  tray->on_menu = std::move(on_menu);
  tray->on_icon_event = std::move(on_icon_event);
  tray->on_shown = std::move(on_shown);
  trays_.push_back(tray);
  // Applying the option posts on_shown, so the handler hears of it from the loop.
  if (options_.tray_shown) set_tray_shown(*tray, *options_.tray_shown);
  return std::unique_ptr<NativeTray>(std::make_unique<HeadlessNativeTray>(tray));
}

void HeadlessHost::set_tray_shown(HeadlessTray& tray, bool shown) {
  // shown starts unset, so the first call always reports; a later call with the same value does
  // nothing.
  if (tray.state.shown == shown) return;
  tray.state.shown = shown;
  // Reported from the loop, as a tray host's news arrives.
  post([tray = tray.shared_from_this(), shown] {
    if (tray->on_shown) tray->on_shown(shown);
  });
}

std::vector<Monitor> HeadlessHost::monitors() {
  return options_.monitors;
}

std::optional<Monitor> HeadlessHost::primary_monitor() {
  // An index past the list, including any index into an empty list, means no primary monitor.
  if (options_.primary_monitor >= options_.monitors.size()) return std::nullopt;
  return options_.monitors[options_.primary_monitor];
}

// A live window with the label wins at once; otherwise the last destroyed one in creation order is
// returned, or null.
std::shared_ptr<HeadlessWindow> HeadlessHost::window(std::string_view label) const {
  std::shared_ptr<HeadlessWindow> found;
  for (const auto& window : windows_) {
    if (window->state.label != label) continue;
    if (!window->state.destroyed) return window;
    found = window;
  }
  return found;
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessHost::live_windows() const {
  std::vector<std::shared_ptr<HeadlessWindow>> out;
  for (const auto& window : windows_) {
    if (!window->state.destroyed) out.push_back(window);
  }
  return out;
}

std::shared_ptr<HeadlessTray> HeadlessHost::tray(std::string_view id) const {
  for (const auto& tray : trays_) {
    if (tray->state.id == id) return tray;
  }
  return nullptr;
}

// Idempotent. The record is marked destroyed before the destroyed event, so the handler already
// sees it gone; on_event is copied because the callbacks are reset right after.
void HeadlessHost::end_window(HeadlessWindow& window) {
  if (window.state.destroyed) return;
  window.state.destroyed = true;
  window.state.visible = false;
  window.state.focused = false;
  // The webview is gone: reads it has not answered are dropped unanswered.
  auto dropped = std::move(window.held_cookie_reads);
  window.held_cookie_reads.clear();
  dropped.clear();
  auto on_event = window.callbacks.on_event;
  WindowEvent event;
  event.kind = WindowEventKind::destroyed;
  if (on_event) on_event(event);
  window.on_navigation = nullptr;
  window.on_new_window = nullptr;
  window.callbacks = {};
}

// A destroyed window counts as closed. A handler refuses by setting close_refused on the event;
// otherwise the window ends as through end_window.
bool HeadlessHost::request_close(HeadlessWindow& window) {
  if (window.state.destroyed) return true;
  auto on_event = window.callbacks.on_event;
  WindowEvent event;
  event.kind = WindowEventKind::close_requested;
  if (on_event) on_event(event);
  if (event.close_refused) return false;
  end_window(window);
  return true;
}

void HeadlessHost::hold_cookie_reads(bool hold) {
  // Releasing the hold answers every waiting read through posted closures.
  hold_cookie_reads_ = hold;
  if (!hold) answer_cookie_reads();
}

void HeadlessHost::answer_cookie_reads() {
  for (const auto& window : windows_) {
    if (window->state.destroyed || window->held_cookie_reads.empty()) continue;
    auto reads = std::move(window->held_cookie_reads);
    window->held_cookie_reads.clear();
    for (auto& read : reads) {
      // One posted closure per read, each rechecking destroyed when it runs; the store is read at
      // run time, not when the read was queued.
      post([this, window, read = std::move(read)]() mutable {
        if (window->state.destroyed) return;
        read.done(cookies_for(window->state.data_directory, read.url));
      });
    }
  }
}

std::vector<Cookie> HeadlessHost::cookie_store(const std::filesystem::path& data_directory) const {
  // Stores are keyed by the directory's string form, so two spellings of one directory are two
  // stores.
  auto it = cookie_stores_.find(data_directory.string());
  if (it == cookie_stores_.end()) return {};
  return it->second;
}

std::vector<Cookie> HeadlessHost::cookies_for(const std::filesystem::path& data_directory,
                                              const Url& url) const {
  std::vector<Cookie> out;
  // Only http and https get cookies, and secure cookies only over https.
  if (url.scheme() != "http" && url.scheme() != "https") return out;
  for (const auto& cookie : cookie_store(data_directory)) {
    if (cookie.secure && url.scheme() != "https") continue;
    if (!domain_matches(cookie, url) || !path_matches(cookie, url)) continue;
    out.push_back(cookie);
  }
  // Longer paths first; among equal paths, the older cookie first.
  std::stable_sort(out.begin(), out.end(), [](const Cookie& a, const Cookie& b) {
    return cookie_path(a).size() > cookie_path(b).size();
  });
  return out;
}

void HeadlessHost::set_cookie_in_store(const std::filesystem::path& data_directory,
                                       const Cookie& cookie) {
  // operator[] creates the store on first write; a cookie with the same name, domain and path
  // replaces the kept one in place.
  auto& store = cookie_stores_[data_directory.string()];
  for (auto& kept : store) {
    if (same_cookie(kept, cookie)) {
      kept = cookie;
      return;
    }
  }
  store.push_back(cookie);
}

std::optional<Monitor> HeadlessHost::monitor_of(const WindowState& state) const {
  const Monitor* best = nullptr;
  std::int64_t best_area = 0;
  // A strictly greater area wins, so on a tie the earlier monitor stays; a window touching no
  // monitor gets none.
  for (const auto& monitor : options_.monitors) {
    std::int64_t area = overlap(state.position, state.outer_size, monitor);
    if (area > best_area) {
      best = &monitor;
      best_area = area;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

bool HeadlessHost::navigate_window(HeadlessWindow& window, const Url& url) {
  // Returns false for a destroyed window or when on_navigation refuses, leaving the state
  // untouched.
  if (window.state.destroyed) return false;
  auto handler = window.on_navigation;
  bool allowed = !handler || handler(url);
  if (!allowed) return false;
  window.state.url = url.href();
  window.state.loading = true;
  window.state.error_page = false;
  window.state.page_scripts.clear();
  // Each navigation bumps load_serial, so a completion posted for an earlier load sees a newer
  // serial and does nothing. Navigating twice in one UI step posts serials 3 and 4, and only 4
  // finishes.
  const std::uint64_t serial = ++window.load_serial;
  // While loads are held nothing is posted; the load stays under way until finish_page_load or
  // release of the hold.
  if (!hold_page_loads_) {
    // `window` is kept alive by windows_ for the life of the host.
    post([this, &window, serial] {
      if (window.load_serial == serial) finish_page_load(window, false);
    });
  }
  return true;
}

void HeadlessHost::hold_page_loads(bool hold) {
  hold_page_loads_ = hold;
  if (hold) return;
  // Releasing ends every live window's load at once, as loaded; windows not loading are skipped
  // inside finish_page_load.
  for (const auto& window : live_windows()) finish_page_load(*window, false);
}

void HeadlessHost::finish_page_load(HeadlessWindow& window, bool failed) {
  // Only a load under way can finish, so a second call does nothing.
  if (window.state.destroyed || !window.state.loading) return;
  window.state.loading = false;
  window.state.error_page = failed;
  // Copied before the call, as with the other handlers, since the handler may end the window.
  auto on_page_load = window.callbacks.on_page_load;
  if (on_page_load) on_page_load(PageLoad{window.state.url, failed});
}

}  // namespace morvex::platform::headless
