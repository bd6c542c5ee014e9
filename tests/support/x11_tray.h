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
  // Waits until the tray has handled every request the X server took before this call, from any
  // client: what docked() then says counts every icon that asked to dock by then. False when the
  // tray did not get there in time.
  bool sync();

 private:
  void serve();

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable started_changed_;
  bool started_ = false;
  bool ok_ = false;
  int docked_ = 0;
  unsigned long manager_ = 0;  // the tray's window, once it runs
  long syncs_asked_ = 0;
  long syncs_seen_ = 0;
  std::condition_variable synced_;
};

}  // namespace morvex::test
