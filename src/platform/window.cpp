// Window handles: posted operations and blocking queries on top of the native window, and the
// creation of a window with its webview.
#include <utility>

#include "platform/app_internal.h"

namespace morvex::platform {

using detail::kLoopGone;
using detail::kNoAnswer;
using detail::kWindowGone;
using detail::WindowRecord;

namespace {

// A posted window operation: at once on the UI thread (unless `always_queue`), else queued.
Status post_to_window(const std::shared_ptr<WindowRecord>& record,
                      std::function<void(NativeWindow&)> op, bool always_queue = false) {
  // A destroyed window fails at once, without using the loop.
  if (record->destroyed) return fail(std::string(kWindowGone));
  const auto& loop = *record->loop;
  // On the UI thread the op runs inline, checked now. From another thread it is posted and checked
  // again when it runs. If the window is gone by then, the op is skipped silently after success
  // was already returned.
  if (!always_queue && loop.on_ui_thread()) {
    if (!loop.running()) return fail(std::string(kLoopGone));
    if (!record->native) return fail(std::string(kWindowGone));
    op(*record->native);
    return {};
  }
  // The task holds the record, keeping the destroyed flag readable even after every Window handle
  // is dropped.
  bool posted = loop.post([record, op = std::move(op)] {
    if (!record->destroyed && record->native) op(*record->native);
  });
  if (!posted) return fail(std::string(kLoopGone));
  return {};
}

template <class T>
Result<T> query_window(const std::shared_ptr<WindowRecord>& record,
                       std::function<Result<T>(NativeWindow&)> fn) {
  if (record->destroyed) return fail(std::string(kWindowGone));
  // The check inside runs where the native window is used, so a window destroyed between the outer
  // check and the query still yields kWindowGone.
  return detail::ui_query<T>(*record->loop, [record, fn = std::move(fn)]() -> Result<T> {
    if (record->destroyed || !record->native) return fail(std::string(kWindowGone));
    return fn(*record->native);
  });
}

// Runs a native operation that answers through a completion callback, and waits for it. Never
// on the UI thread: the answer comes from the loop.
template <class T>
Result<T> await_window(const std::shared_ptr<WindowRecord>& record, std::string_view what,
                       std::function<void(NativeWindow&, std::function<void(Result<T>)>)> start) {
  if (record->destroyed) return fail(std::string(kWindowGone));
  const auto& loop = *record->loop;
  // The answer can only come from the loop, so waiting here would block the very thread that must
  // run `start`; the call is refused.
  if (loop.on_ui_thread()) {
    return fail(std::string(what) + " cannot wait on the UI thread");
  }
  auto slot = std::make_shared<detail::AnswerSlot<T>>();
  auto answerer = std::make_shared<detail::Answerer<T>>(slot, kNoAnswer);
  bool posted = loop.post([record, answerer, start = std::move(start)] {
    if (record->destroyed || !record->native) {
      answerer->answer(fail(std::string(kWindowGone)));
      return;
    }
    start(*record->native, [answerer](Result<T>&& value) { answerer->answer(std::move(value)); });
  });
  // After this, only the posted task and the native completion callback hold the answerer.
  answerer.reset();
  if (!posted) return fail(std::string(kLoopGone));
  return slot->wait();
}

}  // namespace

Window::Window(std::shared_ptr<detail::WindowRecord> record) : record_(std::move(record)) {}

const std::string& Window::label() const {
  return record_->label;
}

bool Window::is_destroyed() const {
  return record_->destroyed;
}

// As with every post_to_window operation, success means the op was run or accepted, not that it
// took effect.
Status Window::show() const {
  return post_to_window(record_, [](NativeWindow& w) { w.show(); });
}

Status Window::hide() const {
  return post_to_window(record_, [](NativeWindow& w) { w.hide(); });
}

Status Window::set_title(std::string title) const {
  return post_to_window(record_,
                        [title = std::move(title)](NativeWindow& w) { w.set_title(title); });
}

Status Window::set_position(PhysicalPosition position) const {
  return post_to_window(record_, [position](NativeWindow& w) { w.set_position(position); });
}

Status Window::set_size(PhysicalSize outer_size) const {
  return post_to_window(record_, [outer_size](NativeWindow& w) { w.set_size(outer_size); });
}

Status Window::maximize() const {
  return post_to_window(record_, [](NativeWindow& w) { w.maximize(); });
}

Status Window::minimize() const {
  return post_to_window(record_, [](NativeWindow& w) { w.minimize(); });
}

Status Window::unminimize() const {
  return post_to_window(record_, [](NativeWindow& w) { w.unminimize(); });
}

Status Window::set_focus() const {
  return post_to_window(record_, [](NativeWindow& w) { w.set_focus(); });
}

Status Window::destroy() const {
  // Queued even on the UI thread, so the native destroy runs in a later loop task, never inside
  // the current one, such as an event handler of this window.
  return post_to_window(
      record_, [](NativeWindow& w) { w.destroy(); }, /*always_queue=*/true);
}

Result<bool> Window::is_minimized() const {
  return query_window<bool>(record_, [](NativeWindow& w) { return w.is_minimized(); });
}

Result<bool> Window::is_maximized() const {
  return query_window<bool>(record_, [](NativeWindow& w) { return w.is_maximized(); });
}

Result<bool> Window::is_visible() const {
  return query_window<bool>(record_, [](NativeWindow& w) { return w.is_visible(); });
}

Result<PhysicalPosition> Window::outer_position() const {
  return query_window<PhysicalPosition>(record_,
                                        [](NativeWindow& w) { return w.outer_position(); });
}

Result<PhysicalSize> Window::outer_size() const {
  return query_window<PhysicalSize>(record_, [](NativeWindow& w) { return w.outer_size(); });
}

Result<bool> Window::keeps_normal_rect() const {
  return query_window<bool>(record_, [](NativeWindow& w) { return w.keeps_normal_rect(); });
}

Result<PhysicalSize> Window::inner_size() const {
  return query_window<PhysicalSize>(record_, [](NativeWindow& w) { return w.inner_size(); });
}

Result<double> Window::scale_factor() const {
  return query_window<double>(record_, [](NativeWindow& w) { return w.scale_factor(); });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
  return query_window<std::optional<Monitor>>(record_,
                                              [](NativeWindow& w) { return w.current_monitor(); });
}

// The answer comes from the host, not the window. Going through query_window still runs it on the
// UI thread and fails once the window is destroyed.
Result<std::optional<Monitor>> Window::primary_monitor() const {
  auto host = record_->loop->host;
  return query_window<std::optional<Monitor>>(
      record_,
      [host](NativeWindow&) -> Result<std::optional<Monitor>> { return host->primary_monitor(); });
}

Result<std::vector<Monitor>> Window::available_monitors() const {
  auto host = record_->loop->host;
  return query_window<std::vector<Monitor>>(
      record_, [host](NativeWindow&) -> Result<std::vector<Monitor>> { return host->monitors(); });
}

Status Window::eval(std::string script) const {
  return post_to_window(record_, [script = std::move(script)](NativeWindow& w) { w.eval(script); });
}

Status Window::navigate(Url url) const {
  return post_to_window(record_, [url = std::move(url)](NativeWindow& w) { w.navigate(url); });
}

Result<Url> Window::url() const {
  return query_window<Url>(record_, [](NativeWindow& w) { return w.url(); });
}

Status Window::set_cookie(Cookie cookie) const {
  // A failing Status from the native call becomes the error. The `true` only marks success.
  auto outcome = await_window<bool>(
      record_, "set_cookie",
      [cookie = std::move(cookie)](NativeWindow& w, std::function<void(Result<bool>)> done) {
        w.set_cookie(cookie, [done = std::move(done)](Status status) {
          if (status) {
            done(true);
          } else {
            done(fail(status.error()));
          }
        });
      });
  if (!outcome) return fail(outcome.error());
  return {};
}

Result<std::vector<Cookie>> Window::cookies_for_url(const Url& url) const {
  // A blocking wrapper around read_cookies. It is refused on the UI thread because the answer
  // needs the loop, and the wait ends because CookieAnswer always answers once.
  if (record_->loop->on_ui_thread()) {
    return fail("cookies_for_url cannot wait on the UI thread");
  }
  auto slot = std::make_shared<detail::AnswerSlot<std::vector<Cookie>>>();
  read_cookies(url, [slot](Result<std::vector<Cookie>> cookies) { slot->set(std::move(cookies)); });
  return slot->wait();
}

namespace {

// The one answer of a cookie read. Whoever holds the last reference without having answered (a
// webview that went first drops its read unanswered) answers with a failure.
class CookieAnswer {
 public:
  CookieAnswer(std::shared_ptr<WindowRecord> record, Window::CookiesDone done)
      : record_(std::move(record)), done_(std::move(done)) {}
  CookieAnswer(const CookieAnswer&) = delete;
  CookieAnswer& operator=(const CookieAnswer&) = delete;
  // If nobody answered, the last holder's release reports kWindowGone. A later give finds done_
  // already null and does nothing.
  ~CookieAnswer() { give(fail(std::string(kWindowGone))); }

  void give(Result<std::vector<Cookie>> cookies) {
    // Taking the callback out first makes every later give, the destructor's included, a no-op.
    auto done = std::exchange(done_, nullptr);
    if (!done) return;
    // A webview destroyed before the answer came has no cookies to speak of any more.
    if (record_->destroyed) cookies = fail(std::string(kWindowGone));
    done(std::move(cookies));
  }

 private:
  std::shared_ptr<WindowRecord> record_;
  Window::CookiesDone done_;
};

}  // namespace

void Window::read_cookies(const Url& url, CookiesDone done) const {
  auto answer = std::make_shared<CookieAnswer>(record_, std::move(done));
  const auto& loop = *record_->loop;
  auto start = [record = record_, answer, url] {
    if (record->destroyed || !record->native) return;  // the answer's last holder fails it
    record->native->cookies_for_url(
        url, [answer](Result<std::vector<Cookie>> cookies) { answer->give(std::move(cookies)); });
  };
  // On the UI thread the read starts inline. If the loop no longer runs, `start` and `answer` are
  // both released on return, and the destructor reports the failure.
  if (loop.on_ui_thread()) {
    if (loop.running()) start();
    return;
  }
  // A failed post answers with kLoopGone now, so the destructor's later give does nothing.
  if (!loop.post(std::move(start))) {
    answer->give(fail(std::string(kLoopGone)));
  }
}

void Window::on_window_event(WindowEventHandler handler) const {
  // Handlers added after destruction are dropped. Each is stored behind a shared pointer so
  // deliver_event can copy the list and call handlers outside the lock.
  if (!handler || record_->destroyed) return;
  std::lock_guard lock(record_->handlers_mutex);
  record_->handlers.push_back(std::make_shared<WindowEventHandler>(std::move(handler)));
}

namespace detail {

namespace {

// Delivers one native event to the window's handlers. UI thread.
void deliver_event(const std::shared_ptr<AppCore>& core,
                   const std::shared_ptr<WindowRecord>& record, WindowEvent& event) {
  bool destroyed = event.kind == WindowEventKind::destroyed;
  if (destroyed) {
    // The exchange lets only the first destroyed event through; a repeat returns here.
    if (record->destroyed.exchange(true)) return;
    if (core) {
      std::lock_guard lock(core->registry_mutex);
      auto it = core->windows.find(record->label);
      // The entry is erased only if it still points at this record, so another window registered
      // under the same label is kept.
      if (it != core->windows.end() && it->second == record) core->windows.erase(it);
    }
  } else if (record->destroyed) {
    return;
  }
  std::vector<std::shared_ptr<WindowEventHandler>> handlers;
  {
    std::lock_guard lock(record->handlers_mutex);
    // Handlers are called on a copy, outside the lock, so a handler can register handlers without
    // deadlock. A handler added during this event is not called for it.
    handlers = record->handlers;
  }
  for (const auto& handler : handlers) (*handler)(event);
  // After the destroyed event, the stored list and both copies are cleared here, so whatever the
  // handlers capture is released on the UI thread.
  if (destroyed) {
    std::vector<std::shared_ptr<WindowEventHandler>> released;
    {
      std::lock_guard lock(record->handlers_mutex);
      released.swap(record->handlers);
    }
    handlers.clear();
    released.clear();
    // The native window may be reporting from inside one of its own calls: release it later.
    record->loop->post([record] { record->native.reset(); });
  }
}

}  // namespace

Result<Window> create_window_now(const std::shared_ptr<AppCore>& core, WindowSpec window,
                                 WebviewSpec webview) {
  {
    std::lock_guard lock(core->registry_mutex);
    if (core->windows.contains(window.label)) {
      return fail("a window with the label `" + window.label + "` already exists");
    }
  }
  auto record = std::make_shared<WindowRecord>();
  record->label = window.label;
  // An empty webview label falls back to the window label.
  record->webview_label = webview.label.empty() ? window.label : webview.label;
  record->loop = core->loop;

  // The global API scripts go first, in their order, ahead of the webview's own init scripts.
  if (core->context->global_api_scripts) {
    std::vector<InitScript> scripts;
    for (const auto& source : *core->context->global_api_scripts) {
      scripts.push_back(InitScript{source, true});
    }
    for (auto& script : webview.init_scripts) scripts.push_back(std::move(script));
    webview.init_scripts = std::move(scripts);
  }

  // Callbacks capture only weak references, so they keep neither the record nor the core alive.
  // Events arriving after the record is gone are dropped; a missing core still lets events reach
  // handlers.
  std::weak_ptr<WindowRecord> weak_record = record;
  std::weak_ptr<AppCore> weak_core = core;
  NativeWindowCallbacks callbacks;
  callbacks.on_event = [weak_record, weak_core](WindowEvent& event) {
    if (auto record = weak_record.lock()) deliver_event(weak_core.lock(), record, event);
  };
  callbacks.on_page_call = [weak_record, weak_core](PageCall call) {
    auto record = weak_record.lock();
    auto core = weak_core.lock();
    if (!record || !core) return;
    handle_page_call(core, record, std::move(call));
  };
  if (webview.on_download) {
    callbacks.on_download = [weak_record, weak_loop = std::weak_ptr<Loop>(core->loop),
                             label = record->label, webview_label = record->webview_label,
                             handler = std::move(webview.on_download)](DownloadEvent& event) {
      if (auto record = weak_record.lock()) return handler(Window(record), event);
      // A download may outlive its window; the handler still decides it and learns of its end, as
      // if the window were open, with a handle of the window as it is now: destroyed.
      auto loop = weak_loop.lock();
      // With the loop gone no handle can be built, and the download handler is not asked; false is
      // returned.
      if (!loop) return false;
      auto gone = std::make_shared<WindowRecord>();
      gone->label = label;
      gone->webview_label = webview_label;
      gone->loop = std::move(loop);
      gone->destroyed = true;
      return handler(Window(std::move(gone)), event);
    };
    // The moved-from handler is cleared, so the spec given to the host carries none; only the
    // callbacks do.
    webview.on_download = nullptr;
  }
  if (webview.on_page_load) {
    callbacks.on_page_load = [weak_record,
                              handler = std::move(webview.on_page_load)](const PageLoad& load) {
      auto record = weak_record.lock();
      if (!record || record->destroyed) return;
      handler(Window(record), load);
    };
    webview.on_page_load = nullptr;
  }
  // Captures the context itself, not the core, so pages can still be served without the core.
  callbacks.serve_page = [context = core->context](std::string_view path) {
    return serve_app_page(*context, path);
  };

  auto native = core->loop->host->create_window(window, webview, std::move(callbacks));
  if (!native) return fail(native.error());
  // A success that holds no window is treated as a failure.
  if (!*native) return fail("the host made no window");
  record->native = std::move(*native);
  // A destroyed event fired during create_window has already run deliver_event, so such a window
  // is returned as a handle but never registered.
  if (!record->destroyed) {
    std::lock_guard lock(core->registry_mutex);
    core->windows.emplace(record->label, record);
  }
  return Window(record);
}

}  // namespace detail

}  // namespace morvex::platform
