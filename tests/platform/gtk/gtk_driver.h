// Drives the GTK host in a test: the UI loop runs on the test's main thread, the test's steps on a
// worker thread that hands work to the UI thread and waits for pages to report back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <unistd.h>

#include "platform/gtk/gtk_host.h"

namespace morvex::test {

using namespace std::chrono_literals;

// Hang guard of every wait: a hung engine fails the test instead of blocking the suite.
inline constexpr auto kHangGuard = 25s;

struct SeenCall {
  std::string command;
  Json arguments;
  std::string page_url;
};

class GtkDriver {
 public:
  GtkDriver() { host_ = platform::make_gtk_host("test_gtk"); }

  platform::NativeHost& host() { return *host_; }
  const std::shared_ptr<platform::NativeHost>& host_ptr() { return host_; }

  // Runs the steps on a worker thread while the loop runs here. Windows made through window()
  // are destroyed on the UI thread when the steps end.
  void run(std::function<void(GtkDriver&)> steps) {
    std::thread worker([&] {
      steps(*this);
      (void)ui([this] {
        windows_.clear();
        return 0;
      });
      host_->quit(0);
    });
    guint guard = g_timeout_add_seconds(
        60,
        [](gpointer host) -> gboolean {
          ADD_FAILURE() << "the UI loop hung";
          static_cast<platform::NativeHost*>(host)->quit(99);
          return G_SOURCE_REMOVE;
        },
        host_.get());
    host_->run({});
    worker.join();
    g_source_remove(guard);
  }

  // Runs `fn` on the UI thread and gives its result (a failed test step when the loop is gone).
  template <class F>
  auto ui(F fn) -> std::optional<decltype(fn())> {
    using T = decltype(fn());
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto answer = task->get_future();
    if (!host_->post([task] { (*task)(); })) {
      ADD_FAILURE() << "post refused";
      return std::nullopt;
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {
      ADD_FAILURE() << "the UI loop dropped a step";
      return std::nullopt;
    }
  }

  // The callbacks of a test window: events and page calls are recorded; a call is answered by
  // `responder` when it gives an answer, "report" calls with null.
  platform::NativeWindowCallbacks callbacks(
      std::function<platform::PageResponse(std::string_view)> serve_page = {}) {
    platform::NativeWindowCallbacks callbacks;
    callbacks.on_event = [this](platform::WindowEvent& event) {
      std::lock_guard lock(mutex_);
      if (event.kind == platform::WindowEventKind::close_requested && refuse_close_) {
        event.refuse_close();
      }
      events_.push_back(event);
      changed_.notify_all();
    };
    callbacks.on_page_call = [this](platform::PageCall call) {
      std::optional<Result<Json>> answer;
      if (call.command == "report") {
        answer = Json(nullptr);
      } else if (responder) {
        answer = responder(call);
      }
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({{call.command, call.arguments, call.page_url}, false});
        changed_.notify_all();
      }
      if (answer) call.answer(std::move(*answer));
    };
    callbacks.on_download = [this](platform::DownloadEvent& event) {
      return on_download ? on_download(event) : true;
    };
    callbacks.serve_page = std::move(serve_page);
    return callbacks;
  }

  // Creates a window on the UI thread; it lives until the steps end (or destroy_window).
  platform::NativeWindow* window(platform::WindowSpec window, platform::WebviewSpec webview,
                                 platform::NativeWindowCallbacks callbacks) {
    auto made = ui([&]() -> platform::NativeWindow* {
      auto created = host_->create_window(window, webview, std::move(callbacks));
      if (!created) {
        ADD_FAILURE() << created.error();
        return nullptr;
      }
      windows_.push_back(std::move(*created));
      return windows_.back().get();
    });
    return made.value_or(nullptr);
  }

  // Destroys a window made through window(), on the UI thread.
  void destroy_window(platform::NativeWindow* window) {
    (void)ui([&] {
      std::erase_if(windows_, [&](const auto& made) { return made.get() == window; });
      return 0;
    });
  }

  // The first recorded call of `command` not taken before, waiting for it.
  std::optional<SeenCall> wait_call(std::string_view command) {
    std::unique_lock lock(mutex_);
    std::optional<SeenCall> found;
    bool ok = changed_.wait_for(lock, kHangGuard, [&] {
      for (auto& [call, taken] : calls_) {
        if (call.command == command && !taken) {
          found = call;
          taken = true;
          return true;
        }
      }
      return false;
    });
    if (!ok) ADD_FAILURE() << "no page call " << command;
    return found;
  }

  std::vector<SeenCall> calls() {
    std::lock_guard lock(mutex_);
    std::vector<SeenCall> out;
    for (const auto& entry : calls_) out.push_back(entry.first);
    return out;
  }

  bool wait_event(platform::WindowEventKind kind) {
    std::unique_lock lock(mutex_);
    bool ok = changed_.wait_for(lock, kHangGuard, [&] {
      for (const auto& event : events_) {
        if (event.kind == kind) return true;
      }
      return false;
    });
    if (!ok) ADD_FAILURE() << "no window event " << static_cast<int>(kind);
    return ok;
  }

  int count_events(platform::WindowEventKind kind) {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& event : events_) count += event.kind == kind ? 1 : 0;
    return count;
  }

  // The last event of this kind, if any.
  std::optional<platform::WindowEvent> last_event(platform::WindowEventKind kind) {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == kind) return *it;
    }
    return std::nullopt;
  }

  // The paths of the last drop.
  std::vector<std::filesystem::path> dropped_paths() {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == platform::WindowEventKind::drag_dropped) return it->paths;
    }
    return {};
  }

  // Waits until `done` holds, re-checked whenever something is recorded or every 50 ms.
  bool wait_until(std::function<bool()> done) {
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 50ms);
    }
    ADD_FAILURE() << "a condition never held";
    return false;
  }

  void notify() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  void refuse_close(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_close_ = refuse;
  }

  std::function<std::optional<Result<Json>>(const platform::PageCall&)> responder;
  std::function<bool(platform::DownloadEvent&)> on_download;

 private:
  std::shared_ptr<platform::NativeHost> host_;
  std::vector<std::unique_ptr<platform::NativeWindow>> windows_;  // UI thread
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<SeenCall, bool>> calls_;  // with whether wait_call took it
  std::vector<platform::WindowEvent> events_;
  bool refuse_close_ = false;
};

// The toplevel window with this title, or null.
inline GtkWindow* find_toplevel(std::string_view title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = all; item; item = item->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
    if (text && title == text) found = GTK_WINDOW(item->data);
  }
  g_list_free(all);
  return found;
}

// A fresh private folder for one test's user data.
inline std::filesystem::path fresh_dir(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("morvex-gtk-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The shell's browser arguments, as every webview gets them.
inline constexpr std::string_view kBrowserArgs =
    "--disable-background-networking --disable-sync --no-first-run "
    "--proxy-server=http://127.0.0.1:1 "
    "--proxy-bypass-list=127.0.0.1;ipc.morvex.localhost;app.morvex.localhost";

// A webview with those arguments and nothing else.
inline platform::WebviewSpec plain_webview(const std::string& label,
                                           const std::filesystem::path& dir) {
  platform::WebviewSpec spec;
  spec.label = label;
  spec.data_directory = dir;
  spec.browser_args = std::string(kBrowserArgs);
  return spec;
}

}  // namespace morvex::test
