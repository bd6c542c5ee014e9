/*
 * Drives a headless host from a test thread: it runs the application's loop on a thread of its
 * own, and turns each test action into a closure run on the UI thread through run_on_ui. run_on_ui
 * posts the closure and blocks until it has run or been dropped. Each action looks up its window
 * or tray inside that closure, changes the recorded state as a user, system or engine would, then
 * calls the application's handler. A missing target is reported as a failure once control is back
 * on the test thread. PendingAnswer carries a page's invoke reply across threads under its own
 * mutex, counting deliveries and noting where the reply was released.
 */
#include "platform/headless/driver.h"

#include <algorithm>
#include <utility>

namespace morvex::platform::headless {

namespace {

// Message shared by every failed lookup by window label; label main gives: no window labelled
// `main`.
std::string no_window(const std::string& label) {
  return "no window labelled `" + label + "`";
}

// Wakes the waiter when the closure that holds it is destroyed, run or not.
struct DoneSignal {
  std::mutex mutex;
  std::condition_variable cv;
  // done turns true in DoneGuard's destructor, while ran turns true only when the posted closure
  // actually executed; done without ran means the closure was dropped unrun.
  bool done = false;
  bool ran = false;
};

// Held only through a shared_ptr copied into the posted closure, so its destructor runs when the
// host destroys that closure, whether after running it or when dropping it at the loop's end.
struct DoneGuard {
  explicit DoneGuard(std::shared_ptr<DoneSignal> signal) : signal(std::move(signal)) {}
  DoneGuard(const DoneGuard&) = delete;
  DoneGuard& operator=(const DoneGuard&) = delete;
  ~DoneGuard() {
    // Set under the signal's mutex so the waiter's predicate cannot miss the change between its
    // check and its wait.
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->cv.notify_all();
  }
  std::shared_ptr<DoneSignal> signal;
};

}  // namespace

// ---- PendingAnswer ----------------------------------------------------------------------------

PendingAnswer::PendingAnswer() : state_(std::make_shared<State>()) {}

// Blocks until deliver has stored an outcome or the timeout passes; the stored outcome is copied
// out, so repeated waits return the same first answer.
Result<Json> PendingAnswer::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->ready.wait_for(lock, timeout, [&] { return state_->outcome.has_value(); })) {
    return fail("no answer");
  }
  return *state_->outcome;
}

bool PendingAnswer::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->outcome.has_value();
}

int PendingAnswer::deliveries() const {
  std::lock_guard lock(state_->mutex);
  return state_->deliveries;
}

bool PendingAnswer::released_off_ui_thread() const {
  std::lock_guard lock(state_->mutex);
  return state_->released_off_ui_thread;
}

// Called from Release's destructor in invoke; once set, the flag stays true.
void PendingAnswer::note_release(bool on_ui_thread) const {
  std::lock_guard lock(state_->mutex);
  if (!on_ui_thread) state_->released_off_ui_thread = true;
}

// Counts every call but keeps only the first outcome: a second delivery raises deliveries to 2
// while wait still returns the first answer.
void PendingAnswer::deliver(Result<Json> outcome) const {
  std::lock_guard lock(state_->mutex);
  ++state_->deliveries;
  if (!state_->outcome) state_->outcome.emplace(std::move(outcome));
  state_->ready.notify_all();
}

// ---- The loop ---------------------------------------------------------------------------------

Driver::Driver(HeadlessOptions options)
    : host_(std::make_shared<HeadlessHost>(std::move(options))) {}

// quit(0) is posted behind what is already queued; the loop stops at its next check, and closures
// queued after the quit are dropped unrun.
Driver::~Driver() {
  if (thread_.joinable()) {
    host_->quit(0);
    thread_.join();
  }
}

// app_ keeps a copy for the driver until join resets it, while the thread owns the moved one. The
// exit code is stored under mutex_ and ended_ notified so a run_on_ui waiting after the loop's end
// can proceed. The closing sync queues an empty closure even before the loop runs, because post
// refuses only after the end; start returns once the loop has taken it.
void Driver::start(App app) {
  app_ = app;
  thread_ = std::thread([this, app = std::move(app)] {
    int code = platform::run(app);
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    ended_.notify_all();
  });
  (void)sync();
}

// quit keeps only the first code asked for; if the loop already ended, only join runs and gives
// the code run returned.
int Driver::stop(int code) {
  if (thread_.joinable()) host_->quit(code);
  return join();
}

// -1 when the thread never stored a code, such as a join before start.
int Driver::join() {
  if (thread_.joinable()) thread_.join();
  app_.reset();
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(-1);
}

// All three checks are needed: the thread stays joinable after run returns until join, and
// loop_ended turns true before the exit code is stored.
bool Driver::running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && !exit_code_ && !host_->loop_ended();
}

// Three paths. On the UI thread, fn runs inline, so calls made from handlers do not deadlock.
// After the loop's end, fn runs on this thread once run() has returned. Otherwise fn is posted and
// this thread blocks until it finishes.
Status Driver::run_on_ui(std::function<void()> fn) {
  if (host_->is_ui_thread()) {
    fn();
    return {};
  }
  if (host_->loop_ended()) {
    // Nothing runs on a UI thread any more: once run() is back, read the records here.
    std::unique_lock lock(mutex_);
    // loop_ended turns true inside run before run returns; waiting for exit_code_ keeps fn off the
    // records while the loop thread is still clearing handlers.
    ended_.wait(lock, [&] { return exit_code_.has_value(); });
    lock.unlock();
    fn();
    return {};
  }
  auto signal = std::make_shared<DoneSignal>();
  auto guard = std::make_shared<DoneGuard>(signal);
  // fn is captured by reference; this frame outlives the closure's run because the wait below ends
  // only after the closure is destroyed.
  bool posted = host_->post([guard, &fn] {
    fn();
    guard->signal->ran = true;
  });
  // Drops this frame's reference so the closure holds the only one; the guard then signals exactly
  // when the host destroys the closure.
  guard.reset();
  // post has already destroyed the closure, and the guard with it, so there is nothing to wait
  // for.
  if (!posted) return fail("the UI event loop is gone");  // the host keeps the closure unrun
  std::unique_lock lock(signal->mutex);
  signal->cv.wait(lock, [&] { return signal->done; });
  // done without ran: the loop ended while the closure was still queued, and it was dropped.
  if (!signal->ran) return fail("the UI event loop is gone");
  return {};
}

Status Driver::sync() {
  return run_on_ui([] {});
}

// ---- Pages ------------------------------------------------------------------------------------

PendingAnswer Driver::invoke(const std::string& label, const std::string& page_url,
                             const std::string& command, Json args) {
  // A failure found on the UI thread is stored in failure and delivered after run_on_ui returns,
  // so the PendingAnswer comes back already ready.
  PendingAnswer pending;
  std::optional<std::string> failure;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    // A window without on_page_call counts as missing, like a destroyed one.
    if (!window || window->state.destroyed || !window->callbacks.on_page_call) {
      failure = no_window(label);
      return;
    }
    PageCall call;
    call.command = command;
    call.arguments = std::move(args);
    call.page_url = page_url;
    // The answer stands for the engine's reply: it notes where it is released.
    struct Release {
      std::weak_ptr<HeadlessHost> host;
      PendingAnswer pending;
      ~Release() {
        auto host_now = host.lock();
        pending.note_release(!host_now || host_now->is_ui_thread());
      }
    };
    // Release lives as long as the last copy of call.answer, and records whether the thread
    // destroying that copy was the UI thread; a host that no longer exists counts as the UI
    // thread.
    auto release = std::make_shared<Release>();
    release->host = host_;
    release->pending = pending;
    call.answer = [pending, release](Result<Json> outcome) { pending.deliver(std::move(outcome)); };
    // Copied before the call so the handler stays alive even if the call ends the window and
    // resets its callbacks.
    auto on_page_call = window->callbacks.on_page_call;
    on_page_call(std::move(call));
  });
  // A dead loop and a missing window both reach the page as a failed answer, counted as one
  // delivery.
  if (!status) failure = status.error();
  if (failure) pending.deliver(fail(*failure));
  return pending;
}

PendingAnswer Driver::invoke_here(const std::string& label, const std::string& command, Json args) {
  // Uses the recorded url, which may belong to a destroyed window; invoke then fails it as
  // missing.
  auto state = window(label);
  if (!state) {
    PendingAnswer pending;
    pending.deliver(fail(state.error()));
    return pending;
  }
  return invoke(label, state->url, command, std::move(args));
}

Result<PageResponse> Driver::load_app_page(const std::string& label, const std::string& path) {
  // serve_page is copied out and called on the test thread after the UI closure returns, not on
  // the UI thread.
  std::function<PageResponse(std::string_view)> serve;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (window && !window->state.destroyed) serve = window->callbacks.serve_page;
  });
  if (!status) return fail(status.error());
  if (!serve) return fail(no_window(label));
  return serve(path);
}

// ---- The user and the system ------------------------------------------------------------------

namespace {

// Delivers `event` to the window's handlers (UI thread).
void deliver(HeadlessWindow& window, WindowEvent& event) {
  // Copied first because a handler that ends the window resets callbacks, which would otherwise
  // destroy the function while it runs.
  auto on_event = window.callbacks.on_event;
  if (on_event) on_event(event);
}

}  // namespace

// closed stays empty when no live window has the label; otherwise it carries the host's verdict,
// false when a handler set close_refused.
Result<bool> Driver::request_close(const std::string& label) {
  std::optional<bool> closed;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (window && !window->state.destroyed) closed = host_->request_close(*window);
  });
  if (!status) return fail(status.error());
  if (!closed) return fail(no_window(label));
  return *closed;
}

Status Driver::end_window(const std::string& label) {
  bool found = false;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (!window || window->state.destroyed) return;
    found = true;
    host_->end_window(*window);
  });
  if (!status) return status;
  if (!found) return fail(no_window(label));
  return {};
}

// State changes before the handlers see the event, so a handler reading the window sees the new
// values. For resized with inner 800x600 and a frame of left 1, right 1, top 30, bottom 1, outer
// becomes 802x631. Unlike resize, no minimum-size clamp applies here.
Status Driver::fire_event(const std::string& label, WindowEvent event) {
  bool found = false;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (!window || window->state.destroyed) return;
    found = true;
    switch (event.kind) {
      case WindowEventKind::moved:
        window->state.position = event.position;
        break;
      case WindowEventKind::resized: {
        const auto& frame = host_->options().frame;
        window->state.inner_size = event.size;
        window->state.outer_size = {event.size.width + frame.left + frame.right,
                                    event.size.height + frame.top + frame.bottom};
        break;
      }
      case WindowEventKind::focus_changed:
        window->state.focused = event.focused;
        break;
      case WindowEventKind::minimized:
        window->state.minimized = true;
        window->state.focused = false;
        break;
      // Other kinds only reach the handler; the recorded state is untouched.
      default:
        break;
    }
    deliver(*window, event);
  });
  if (!status) return status;
  if (!found) return fail(no_window(label));
  return {};
}

Status Driver::move(const std::string& label, PhysicalPosition position) {
  WindowEvent event;
  event.kind = WindowEventKind::moved;
  event.position = position;
  return fire_event(label, std::move(event));
}

// Each axis is raised to the minimum separately: a minimum of 400x300 and an asked size of 200x500
// give 400x500, and the event carries the clamped size. It also clears maximized.
Status Driver::resize(const std::string& label, PhysicalSize inner_size) {
  bool found = false;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (!window || window->state.destroyed) return;
    found = true;
    auto& state = window->state;
    if (state.min_inner_size) {
      inner_size.width = std::max(inner_size.width, state.min_inner_size->width);
      inner_size.height = std::max(inner_size.height, state.min_inner_size->height);
    }
    const auto& frame = host_->options().frame;
    state.inner_size = inner_size;
    state.outer_size = {inner_size.width + frame.left + frame.right,
                        inner_size.height + frame.top + frame.bottom};
    state.maximized = false;
    WindowEvent event;
    event.kind = WindowEventKind::resized;
    event.size = inner_size;
    deliver(*window, event);
  });
  if (!status) return status;
  if (!found) return fail(no_window(label));
  return {};
}

Status Driver::focus(const std::string& label, bool focused) {
  WindowEvent event;
  event.kind = WindowEventKind::focus_changed;
  event.focused = focused;
  return fire_event(label, std::move(event));
}

Status Driver::minimize(const std::string& label) {
  WindowEvent event;
  event.kind = WindowEventKind::minimized;
  return fire_event(label, std::move(event));
}

Status Driver::drop_files(const std::string& label, std::vector<std::filesystem::path> paths,
                          PhysicalPosition position) {
  bool found = false;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (!window || window->state.destroyed) return;
    found = true;
    WindowEvent entered;
    entered.kind = WindowEventKind::drag_entered;
    // paths is copied into the first event and moved only into the last; drag_over carries none.
    entered.paths = paths;
    entered.position = position;
    deliver(*window, entered);
    // A drag_entered handler may end the window; the later events are then skipped.
    if (window->state.destroyed) return;
    WindowEvent over;
    over.kind = WindowEventKind::drag_over;
    over.position = position;
    deliver(*window, over);
    if (window->state.destroyed) return;
    WindowEvent dropped;
    dropped.kind = WindowEventKind::drag_dropped;
    dropped.paths = std::move(paths);
    dropped.position = position;
    deliver(*window, dropped);
  });
  if (!status) return status;
  if (!found) return fail(no_window(label));
  return {};
}

// ---- The webview's questions ------------------------------------------------------------------

Result<bool> Driver::page_navigation(const std::string& label, const std::string& url) {
  std::optional<bool> allowed;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (!window || window->state.destroyed) return;
    // For an unreadable target, no load starts and loading keeps its value; only state.url
    // changes.
    auto parsed = Url::parse(url);
    if (!parsed) {
      // A target the parser cannot read goes ahead unasked.
      window->state.url = url;
      allowed = true;
      return;
    }
    // navigate_window returns false when on_navigation refuses, leaving the URL unchanged.
    allowed = host_->navigate_window(*window, *parsed);
  });
  if (!status) return fail(status.error());
  if (!allowed) return fail(no_window(label));
  return *allowed;
}

Result<NewWindowDecision> Driver::new_window_request(const std::string& label,
                                                     NewWindowRequest request) {
  std::optional<NewWindowDecision> decision;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (!window || window->state.destroyed) return;
    auto handler = window->on_new_window;
    // A window with no on_new_window handler allows every request.
    decision = handler ? handler(request) : NewWindowDecision::allow;
  });
  if (!status) return fail(status.error());
  if (!decision) return fail(no_window(label));
  return *decision;
}

Result<DownloadAnswer> Driver::download_requested(const std::string& label, const std::string& url,
                                                  std::filesystem::path suggested) {
  std::optional<DownloadAnswer> answer;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (!window || window->state.destroyed) return;
    auto parsed = Url::parse(url);
    if (!parsed) {
      // A URL the parser cannot read cancels the download unasked.
      answer = DownloadAnswer{false, suggested};
      return;
    }
    auto handler = window->callbacks.on_download;
    // With no on_download handler, the download goes ahead to the suggested path.
    if (!handler) {
      answer = DownloadAnswer{true, suggested};
      return;
    }
    // The handler receives the event by reference and may rewrite destination; the answer reads it
    // back from the variant.
    DownloadEvent event =
        DownloadRequested{*parsed, suggested, host_->options().download_name_reserve,
                          host_->options().download_working_suffixes};
    bool allowed = handler(event);
    answer = DownloadAnswer{allowed, std::get<DownloadRequested>(event).destination};
  });
  if (!status) return fail(status.error());
  if (!answer) return fail(no_window(label));
  return *answer;
}

Status Driver::download_finished(const std::string& label, const std::string& url,
                                 std::optional<std::filesystem::path> path, bool success,
                                 std::string error) {
  // The URL is checked before touching the UI thread, so an unparsable one fails even for a
  // missing window.
  auto parsed = Url::parse(url);
  if (!parsed) return fail("the download URL does not parse");
  bool found = false;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    if (!window || window->state.destroyed) return;
    found = true;
    auto handler = window->callbacks.on_download;
    // A window without on_download still counts as found; the handler's return value is ignored
    // for a finished download.
    if (!handler) return;
    DownloadEvent event = DownloadFinished{*parsed, path, success, std::move(error)};
    (void)handler(event);
  });
  if (!status) return status;
  if (!found) return fail(no_window(label));
  return {};
}

// ---- What the application did -----------------------------------------------------------------

Result<WindowState> Driver::window(const std::string& label) {
  std::optional<WindowState> state;
  auto status = run_on_ui([&] {
    // host_->window falls back to the last destroyed window with the label, so this also reads the
    // records of closed windows.
    if (auto window = host_->window(label)) state = window->state;
  });
  if (!status) return fail(status.error());
  if (!state) return fail(no_window(label));
  return *state;
}

std::vector<std::string> Driver::window_labels() {
  // A dead loop leaves the list empty rather than failing.
  std::vector<std::string> labels;
  (void)run_on_ui([&] {
    // Destroyed windows are left out.
    for (const auto& window : host_->live_windows()) labels.push_back(window->state.label);
  });
  return labels;
}

Result<TrayState> Driver::tray(const std::string& id) {
  std::optional<TrayState> state;
  auto status = run_on_ui([&] {
    if (auto tray = host_->tray(id)) state = tray->state;
  });
  if (!status) return fail(status.error());
  if (!state) return fail("no tray icon `" + id + "`");
  return *state;
}

Status Driver::click_tray_menu(const std::string& id, const std::string& item_id) {
  std::optional<std::string> failure;
  auto status = run_on_ui([&] {
    auto tray = host_->tray(id);
    if (!tray) {
      failure = "no tray icon `" + id + "`";
      return;
    }
    const auto& items = tray->state.menu.items;
    auto item = std::find_if(items.begin(), items.end(),
                             [&](const MenuItem& i) { return i.id == item_id; });
    // A missing item and a disabled item fail alike, and on_menu is not called.
    if (item == items.end() || !item->enabled) {
      failure = "no enabled menu item `" + item_id + "`";
      return;
    }
    // Copied before the call, as with window handlers.
    auto on_menu = tray->on_menu;
    if (on_menu) on_menu(item_id);
  });
  if (!status) return status;
  if (failure) return fail(*failure);
  return {};
}

Status Driver::tray_icon_event(const std::string& id, TrayIconEvent event) {
  bool found = false;
  auto status = run_on_ui([&] {
    auto tray = host_->tray(id);
    if (!tray) return;
    found = true;
    auto on_icon_event = tray->on_icon_event;
    if (on_icon_event) on_icon_event(event);
  });
  if (!status) return status;
  if (!found) return fail("no tray icon `" + id + "`");
  return {};
}

Status Driver::set_tray_shown(const std::string& id, bool shown) {
  bool found = false;
  auto status = run_on_ui([&] {
    auto tray = host_->tray(id);
    if (!tray) return;
    found = true;
    // set_tray_shown reports through a posted closure, so on_shown runs after this call returns;
    // an unchanged value reports nothing.
    host_->set_tray_shown(*tray, shown);
  });
  if (!status) return status;
  if (!found) return fail("no tray icon `" + id + "`");
  return {};
}

// An unknown data directory, or a dead loop, gives an empty list.
std::vector<Cookie> Driver::cookie_store(const std::filesystem::path& data_directory) {
  std::vector<Cookie> cookies;
  (void)run_on_ui([&] { cookies = host_->cookie_store(data_directory); });
  return cookies;
}

Status Driver::hold_cookie_reads(bool hold) {
  return run_on_ui([&] { host_->hold_cookie_reads(hold); });
}

Status Driver::hold_page_loads(bool hold) {
  return run_on_ui([&] { host_->hold_page_loads(hold); });
}

Status Driver::finish_page_load(const std::string& label, bool failed) {
  bool found = false;
  auto status = run_on_ui([&] {
    auto window = host_->window(label);
    // Only a window whose load is still under way counts; an idle window fails with the load
    // message.
    if (!window || window->state.destroyed || !window->state.loading) return;
    found = true;
    host_->finish_page_load(*window, failed);
  });
  if (!status) return status;
  if (!found) return fail("no load under way in the webview `" + label + "`");
  return {};
}

// Counts reads held for the live window, else for the last destroyed one, whose list end_window
// has emptied; zero when no window has the label.
std::size_t Driver::waiting_cookie_reads(const std::string& label) {
  std::size_t count = 0;
  (void)run_on_ui([&] {
    if (auto window = host_->window(label)) count = window->held_cookie_reads.size();
  });
  return count;
}

}  // namespace morvex::platform::headless
