// The application: building it on a host kind, the loop with its one-shot setup hook, the window
// and tray registries, and the tray icon handles.
#include <utility>

#include "base/fatal.h"
#include "platform/app_internal.h"

namespace morvex::platform {

using detail::AppCore;
using detail::kLoopGone;

// ---- App --------------------------------------------------------------------------------------

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

bool App::is_ui_thread() const {
  return core_->loop->on_ui_thread();
}

// The lookup runs under registry_mutex. The returned handle shares the record, so it stays usable
// after the lock is released.
std::optional<Window> App::find_window(std::string_view label) const {
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(it->second);
}

// A snapshot taken at the time of the call. It comes in label order, since the registry is an
// ordered map keyed by label.
std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->registry_mutex);
  std::vector<Window> out;
  for (const auto& [label, record] : core_->windows) out.emplace_back(record);
  return out;
}

std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->trays.find(id);
  if (it == core_->trays.end()) return std::nullopt;
  return TrayIcon(it->second);
}

void App::exit(int code) const {
  core_->loop->host->quit(code);
}

// On the UI thread `fn` runs inline only while loop.running() holds; otherwise it fails with
// kLoopGone without running. Setup-hook calls run inline, because run() sets the running phase
// before the hook. From any other thread, the post decides the outcome.
Status App::run_on_ui_thread(std::function<void()> fn) const {
  const auto& loop = *core_->loop;
  if (loop.on_ui_thread()) {
    if (!loop.running()) return fail(std::string(kLoopGone));
    fn();
    return {};
  }
  if (!loop.post(std::move(fn))) return fail(std::string(kLoopGone));
  return {};
}

// Always posts, even on the UI thread, so `fn` never runs inside its caller.
Status App::queue_on_ui_thread(std::function<void()> fn) const {
  if (!core_->loop->post(std::move(fn))) return fail(std::string(kLoopGone));
  return {};
}

// The closure holds its own copy of the core, so the AppCore stays alive while the query waits or
// runs inline.
Result<Window> App::build_webview_window(WindowSpec window, WebviewSpec webview) const {
  auto core = core_;
  return detail::ui_query<Window>(
      *core->loop, [core, window = std::move(window), webview = std::move(webview)]() {
        return detail::create_window_now(core, window, webview);
      });
}

Result<TrayIcon> App::build_tray_icon(TraySpec spec) const {
  auto core = core_;
  return detail::ui_query<TrayIcon>(*core->loop, [core, spec = std::move(spec)]() {
    return detail::create_tray_now(core, spec);
  });
}

const context::AppContext& App::context() const {
  return *core_->context;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  return core_->find_state(type);
}

// ---- Tray -------------------------------------------------------------------------------------

Result<MenuItem> new_menu_item(std::string id, std::string text, bool enabled) {
  return MenuItem{std::move(id), std::move(text), enabled};
}

Result<Menu> new_menu(std::vector<MenuItem> items) {
  return Menu{std::move(items)};
}

TrayIcon::TrayIcon(std::shared_ptr<detail::TrayRecord> record) : record_(std::move(record)) {}

const std::string& TrayIcon::id() const {
  return record_->id;
}

// Follows run_on_ui_thread's pattern. The posted closure holds the record, and both paths check
// `native` because release_after_loop resets it.
Status TrayIcon::set_tooltip(std::string tooltip) const {
  const auto& loop = *record_->loop;
  if (loop.on_ui_thread()) {
    if (!loop.running()) return fail(std::string(kLoopGone));
    if (record_->native) record_->native->set_tooltip(tooltip);
    return {};
  }
  bool posted = loop.post([record = record_, tooltip = std::move(tooltip)] {
    if (record->native) record->native->set_tooltip(tooltip);
  });
  if (!posted) return fail(std::string(kLoopGone));
  return {};
}

// A tray whose native side has been released answers "the tray icon is gone" instead of a
// visibility.
Result<bool> TrayIcon::is_visible() const {
  return detail::ui_query<bool>(*record_->loop, [record = record_]() -> Result<bool> {
    if (!record->native) return fail("the tray icon is gone");
    return record->native->is_visible();
  });
}

namespace detail {

Result<TrayIcon> create_tray_now(const std::shared_ptr<AppCore>& core, TraySpec spec) {
  {
    std::lock_guard lock(core->registry_mutex);
    // A duplicate id is rejected before any native icon is made.
    if (core->trays.contains(spec.id)) {
      return fail("a tray icon with the id `" + spec.id + "` already exists");
    }
  }
  // The callbacks hold only a weak core, so the native tray that keeps them does not keep the
  // AppCore alive. Once the core is gone, menu, icon and shown events are dropped.
  std::weak_ptr<AppCore> weak_core = core;
  std::function<void(const std::string&)> on_menu;
  if (spec.on_menu) {
    on_menu = [weak_core, handler = spec.on_menu](const std::string& item_id) {
      if (auto core = weak_core.lock()) handler(App(core), item_id);
    };
  }
  std::function<void(const TrayIconEvent&)> on_icon_event;
  if (spec.on_icon_event) {
    on_icon_event = [weak_core, handler = spec.on_icon_event](const TrayIconEvent& event) {
      if (auto core = weak_core.lock()) handler(App(core), event);
    };
  }
  std::function<void(bool)> on_shown;
  if (spec.on_shown) {
    on_shown = [weak_core, handler = spec.on_shown](bool shown) {
      if (auto core = weak_core.lock()) handler(App(core), shown);
    };
  }
  auto native = core->loop->host->create_tray(spec, std::move(on_menu), std::move(on_icon_event),
                                              std::move(on_shown));
  if (!native) return fail(native.error());
  // A host that reports success but returns a null icon is treated as a failure.
  if (!*native) return fail("the host made no tray icon");
  auto record = std::make_shared<TrayRecord>();
  record->id = spec.id;
  record->loop = core->loop;
  record->native = std::move(*native);
  {
    std::lock_guard lock(core->registry_mutex);
    core->trays.emplace(record->id, record);
  }
  return TrayIcon(record);
}

}  // namespace detail

// ---- Builder and loop -------------------------------------------------------------------------

AppBuilder& AppBuilder::invoke_handler(InvokeDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// A null host is rejected. The states, the dispatcher and the setup hook are moved out of the
// builder, and the context is shared as a const object.
Result<App> AppBuilder::build(std::shared_ptr<NativeHost> host, context::AppContext context) {
  if (!host) return fail("no host to build the application on");
  auto core = std::make_shared<AppCore>();
  core->loop = std::make_shared<detail::Loop>();
  core->loop->host = std::move(host);
  core->context = std::make_shared<const context::AppContext>(std::move(context));
  core->states = std::move(states_);
  core->dispatcher = std::move(dispatcher_);
  core->setup = std::move(setup_);
  return App(core);
}

namespace {

// After the loop: every native window and tray icon is released on this (the UI) thread, and the
// handlers and callbacks that may hold the application are dropped.
void release_after_loop(AppCore& core) {
  std::map<std::string, std::shared_ptr<detail::WindowRecord>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<detail::TrayRecord>, std::less<>> trays;
  {
    // The registries are emptied under the lock, so find_window and tray_by_id give none from here
    // on. The releases below run with the lock released.
    std::lock_guard lock(core.registry_mutex);
    windows.swap(core.windows);
    trays.swap(core.trays);
  }
  for (auto& [label, record] : windows) {
    // Each window is marked destroyed before its handlers and native side go. Its handlers are
    // swapped out under handlers_mutex and destroyed after that mutex is released.
    record->destroyed = true;
    std::vector<std::shared_ptr<WindowEventHandler>> handlers;
    {
      std::lock_guard lock(record->handlers_mutex);
      handlers.swap(record->handlers);
    }
    handlers.clear();
    record->native.reset();
  }
  for (auto& [id, record] : trays) record->native.reset();
  core.dispatcher = nullptr;
  core.setup = nullptr;
}

}  // namespace

int run(const App& app) {
  auto core = app.core();
  auto& loop = *core->loop;
  // The start callback sets the running phase first, so the hook's UI calls run inline. The hook
  // is moved out and setup cleared, so it runs at most once. A failed status is fatal.
  int code = loop.host->run([core] {
    core->loop->phase = detail::Loop::Phase::running;
    auto hook = std::move(core->setup);
    core->setup = nullptr;
    if (!hook) return;
    auto status = hook(App(core));
    if (!status) {
      fatal("Failed to setup app: error encountered during setup hook: " + status.error());
    }
  });
  // Marks the loop ended once the host's loop returns, then releases every native object here, on
  // the UI thread.
  loop.phase = detail::Loop::Phase::ended;
  release_after_loop(*core);
  return code;
}

}  // namespace morvex::platform
