// A tiny X tray of the test's own, as a panel's system tray runs it: it owns the tray manager
// selection of the default screen, announces itself, and embeds every icon that asks to dock
// (XEMBED), from a thread and a display connection of its own. It goes away when destroyed: its
// connection closes, so the selection is left without owner and its window is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace morvex::test {

class XTray {
 public:
  XTray();
  ~XTray();
  XTray(const XTray&) = delete;
  XTray& operator=(const XTray&) = delete;

  // Whether it became the tray manager (no other tray ran).
  bool ok();
  // How many icons it has embedded.
  int docked();

 private:
  void serve();

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable started_changed_;
  bool started_ = false;
  bool ok_ = false;
  int docked_ = 0;
};

}  // namespace morvex::test
