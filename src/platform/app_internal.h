// The records behind the handles of app.h, shared by the common layer's source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/native.h"

namespace morvex::platform::detail {

inline constexpr std::string_view kLoopGone = "the UI event loop is gone";
inline constexpr std::string_view kWindowGone = "the window has been destroyed";
inline constexpr std::string_view kNoAnswer = "the window gave no answer";

// The UI loop as the handles see it: the host kind and whether the loop runs.
struct Loop {
  enum class Phase { not_started, running, ended };

  std::shared_ptr<NativeHost> host;
  std::atomic<Phase> phase{Phase::not_started};

  bool on_ui_thread() const { return host->is_ui_thread(); }
  bool running() const { return phase.load() == Phase::running; }
  bool post(std::function<void()> fn) const { return host->post(std::move(fn)); }
};

// One answer awaited by a blocked thread.
template <class T>
class AnswerSlot {
 public:
  void set(Result<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_.emplace(std::move(value));
    ready_.notify_all();
  }
  Result<T> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<T>> value_;
};

// The answering end of a slot. Shared by the closures that may answer; when the last of them is
// destroyed without answering (a closure dropped unrun, a callback the engine never called), the
// waiter is woken with `unanswered`.
template <class T>
class Answerer {
 public:
  Answerer(std::shared_ptr<AnswerSlot<T>> slot, std::string_view unanswered)
      : slot_(std::move(slot)), unanswered_(unanswered) {}
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;
  ~Answerer() { slot_->set(fail(std::string(unanswered_))); }

  void answer(Result<T> value) const { slot_->set(std::move(value)); }

 private:
  std::shared_ptr<AnswerSlot<T>> slot_;
  std::string_view unanswered_;
};

// Runs `fn` on the UI thread and gives its answer: inline there, otherwise posted and awaited.
template <class T>
Result<T> ui_query(const Loop& loop, std::function<Result<T>()> fn) {
  if (loop.on_ui_thread()) {
    if (!loop.running()) return fail(std::string(kLoopGone));
    return fn();
  }
  auto slot = std::make_shared<AnswerSlot<T>>();
  auto answerer = std::make_shared<Answerer<T>>(slot, kLoopGone);
  if (!loop.post([answerer, fn = std::move(fn)] { answerer->answer(fn()); })) {
    return fail(std::string(kLoopGone));
  }
  answerer.reset();
  return slot->wait();
}

// Lets the UI thread release `value` (what a handle holds of the engine) when the caller is on
// another thread; on the UI thread the caller's frame releases it.
template <class T>
void release_on_ui_thread(const Loop& loop, T& value) {
  if (!value || loop.on_ui_thread()) return;
  loop.post([held = std::make_shared<T>(std::move(value))] {});
}

struct WindowRecord {
  WindowRecord() = default;
  WindowRecord(const WindowRecord&) = delete;
  WindowRecord& operator=(const WindowRecord&) = delete;
  ~WindowRecord() {
    if (loop) release_on_ui_thread(*loop, native);
  }

  std::string label;
  std::string webview_label;
  std::shared_ptr<Loop> loop;
  // Set on the UI thread when the destroyed event arrives; read anywhere.
  std::atomic<bool> destroyed{false};
  // UI thread only. Released from the loop after the destroyed event (never inside a call of
  // its own), or when the loop has ended.
  std::unique_ptr<NativeWindow> native;

  std::mutex handlers_mutex;
  std::vector<std::shared_ptr<WindowEventHandler>> handlers;
};

struct TrayRecord {
  TrayRecord() = default;
  TrayRecord(const TrayRecord&) = delete;
  TrayRecord& operator=(const TrayRecord&) = delete;
  ~TrayRecord() {
    if (loop) release_on_ui_thread(*loop, native);
  }

  std::string id;
  std::shared_ptr<Loop> loop;
  std::unique_ptr<NativeTray> native;  // UI thread only
};

struct AppCore {
  std::shared_ptr<Loop> loop;
  std::shared_ptr<const context::AppContext> context;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  InvokeDispatcher dispatcher;  // UI thread
  SetupHook setup;              // UI thread, once

  std::mutex registry_mutex;
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<TrayRecord>, std::less<>> trays;

  std::shared_ptr<void> find_state(std::type_index type) const {
    for (const auto& [key, value] : states) {
      if (key == type) return value;
    }
    return nullptr;
  }
};

struct InvokeState {
  InvokeState() = default;
  InvokeState(const InvokeState&) = delete;
  InvokeState& operator=(const InvokeState&) = delete;
  // A call dropped unanswered off the UI thread: its delivery holds the engine's reply.
  ~InvokeState() {
    if (core) release_on_ui_thread(*core->loop, deliver);
  }

  std::string command;
  Json arguments;
  std::shared_ptr<WindowRecord> window;
  std::shared_ptr<AppCore> core;
  std::function<void(Result<Json>)> deliver;  // UI thread, at most once
  std::atomic<bool> answered{false};
};

// The invoke path: the access check, then the host's own commands or the dispatcher. UI thread.
void handle_page_call(const std::shared_ptr<AppCore>& core,
                      const std::shared_ptr<WindowRecord>& window, PageCall call);

// Creates a window with its webview. UI thread.
Result<Window> create_window_now(const std::shared_ptr<AppCore>& core, WindowSpec window,
                                 WebviewSpec webview);

// Creates a tray icon. UI thread.
Result<TrayIcon> create_tray_now(const std::shared_ptr<AppCore>& core, TraySpec spec);

}  // namespace morvex::platform::detail
