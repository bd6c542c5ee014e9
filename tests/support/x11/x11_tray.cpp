/*
 * Runs a minimal system tray for the tests on a background thread that has its own X connection.
 * The constructor starts serve() and blocks until that thread reports whether it became the tray
 * manager. After that the thread only handles events: dock requests raise the docked count, and
 * sync pings advance the seen count that sync() waits on. The shared counters and flags are
 * guarded by mutex_. stop_ is atomic, so the destructor can end the loop without taking the lock.
 */
#include "support/x11_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace morvex::test {

namespace {

constexpr long kRequestDock = 0;     // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kEmbeddedNotify = 0;  // XEMBED_EMBEDDED_NOTIFY
constexpr long kXembedVersion = 0;

}  // namespace

// Waiting here makes ok() meaningful as soon as the constructor returns, whether serve() succeeded
// or failed.
XTray::XTray() {
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  started_changed_.wait(lock, [&] { return started_; });
}

XTray::~XTray() {
  // The serve loop polls in steps of at most 50 ms, so join returns soon after stop_ is set.
  stop_ = true;
  thread_.join();
}

bool XTray::ok() {
  std::lock_guard lock(mutex_);
  return ok_;
}

int XTray::docked() {
  std::lock_guard lock(mutex_);
  return docked_;
}

bool XTray::sync() {
  long wanted = 0;
  Window manager = 0;
  {
    std::lock_guard lock(mutex_);
    // Each call gets a fresh, larger number; it is done once the tray has seen a ping with that
    // number or a later one.
    wanted = ++syncs_asked_;
    manager = static_cast<Window>(manager_);
  }
  // Without a manager window, serve() never became the tray and cannot answer.
  if (manager == 0) return false;
  // The X server hands the tray its events in the order it took the requests that made them, so
  // once this message reaches the tray, so has every dock request taken before it.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = manager;
  ping.xclient.message_type = XInternAtom(display, "MORVEX_TEST_TRAY_SYNC", False);
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = wanted;
  // With no event mask, the server delivers the message to the client that created the manager
  // window, which is the serve thread's connection. The message goes over a short-lived connection
  // of its own rather than the serve thread's.
  XSendEvent(display, manager, False, NoEventMask, &ping);
  XSync(display, False);
  XCloseDisplay(display);
  std::unique_lock lock(mutex_);
  return synced_.wait_for(lock, std::chrono::seconds(30), [&] { return syncs_seen_ >= wanted; });
}

void XTray::serve() {
  Display* display = XOpenDisplay(nullptr);
  Window manager = 0;
  if (display) {
    const int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    Atom selection = XInternAtom(display, name.c_str(), False);
    // A window off screen stands for the panel: icons are embedded in it.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    manager = XCreateWindow(display, root, -100, -100, 64, 64, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect, &attributes);
    XSelectInput(display, manager, StructureNotifyMask);
    long horizontal = 0;
    XChangeProperty(display, manager, XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&horizontal),
                    1);
    XMapWindow(display, manager);
    // Ownership is re-read afterwards rather than trusted, because another client may take the
    // selection in between.
    if (XGetSelectionOwner(display, selection) == None) {
      XSetSelectionOwner(display, selection, manager, CurrentTime);
    }
    if (XGetSelectionOwner(display, selection) == manager) {
      XEvent announce{};
      announce.xclient.type = ClientMessage;
      announce.xclient.window = root;
      announce.xclient.message_type = XInternAtom(display, "MANAGER", False);
      announce.xclient.format = 32;
      announce.xclient.data.l[0] = CurrentTime;
      announce.xclient.data.l[1] = static_cast<long>(selection);
      announce.xclient.data.l[2] = static_cast<long>(manager);
      // Broadcasting MANAGER on the root lets clients that are already waiting for a tray notice
      // this one.
      XSendEvent(display, root, False, StructureNotifyMask, &announce);
      XSync(display, False);
      std::lock_guard lock(mutex_);
      ok_ = true;
      manager_ = manager;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // This is set even when the display or the selection failed, so the constructor never blocks
    // forever.
    started_ = true;
  }
  started_changed_.notify_all();
  if (!display) return;

  const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(display, "_XEMBED", False);
  const Atom sync = XInternAtom(display, "MORVEX_TEST_TRAY_SYNC", False);
  while (!stop_) {
    // Waiting in poll() with a 50 ms timeout, instead of blocking in XNextEvent, lets the loop
    // notice stop_.
    if (XPending(display) == 0) {
      pollfd ready{ConnectionNumber(display), POLLIN, 0};
      poll(&ready, 1, 50);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == sync) {
      std::lock_guard lock(mutex_);
      // Taking the maximum means an older ping that arrives late never lowers the count a waiting
      // sync() compares against.
      syncs_seen_ = std::max(syncs_seen_, event.xclient.data.l[0]);
      synced_.notify_all();
      continue;
    }
    // For a tray opcode message, the second value is the opcode and the third is the icon's
    // window; any other message is ignored.
    if (event.type != ClientMessage || event.xclient.message_type != opcode ||
        event.xclient.data.l[1] != kRequestDock) {
      continue;
    }
    // Embedded as a socket does it: kept in the save set, so that the icon's window outlives this
    // tray, then reparented, mapped and told.
    Window icon = static_cast<Window>(event.xclient.data.l[2]);
    XAddToSaveSet(display, icon);
    XReparentWindow(display, icon, manager, 0, 0);
    XMapWindow(display, icon);
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = xembed;
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = kEmbeddedNotify;
    notify.xclient.data.l[3] = static_cast<long>(manager);
    // In the XEMBED notify, the fourth value names the embedder and the fifth is the protocol
    // version.
    notify.xclient.data.l[4] = kXembedVersion;
    XSendEvent(display, icon, False, NoEventMask, &notify);
    XSync(display, False);
    std::lock_guard lock(mutex_);
    ++docked_;
  }
  XCloseDisplay(display);
}

}  // namespace morvex::test
