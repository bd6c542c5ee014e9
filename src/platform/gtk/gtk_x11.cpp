// What the GTK host asks of the X server itself. Kept apart: the X headers define names (Status,
// None, Bool) that clash with the rest of the host.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gtk_internal.h"

// After every header of ours.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace morvex::platform::gtk {

// True only when GDK has a default display and it is an X11 one. Every X call in this file goes
// behind this check or one like it, since other backends have no X connection to reach.
bool x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

// A tray counts as present when some client owns the selection named after this screen's number,
// e.g. "_NET_SYSTEM_TRAY_S0" on screen 0. With no owner, XGetSelectionOwner gives None and the
// result is false.
bool x_tray_manager_present() {
  if (!x11_display()) return false;
  GdkDisplay* display = gdk_display_get_default();
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

namespace {

::Display* xdisplay() {
  // Callers in this file reach this only after x11_display() has held, so the default display is
  // an X11 one here.
  return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

// A property of 32-bit items, as longs; empty where it is missing or of another type.
std::vector<long> cardinals(::Window window, const char* property) {
  ::Display* display = xdisplay();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // The trap keeps an X error, such as from a window that has gone, from aborting the process. The
  // error is dropped, and a failed read returns a code other than Success, so the result stays
  // empty.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  // Reads from offset 0 and at most 4096 items. Anything past that is left unread, because 'after'
  // is not looked at.
  int read = XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 4096,
                                False, XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  if (read == Success && data && format == 32) {
    // For format 32, Xlib returns the items as C longs whatever the width of long, so they are
    // copied as longs.
    const auto* items = reinterpret_cast<const long*>(data);
    out.assign(items, items + count);
  }
  // Any buffer Xlib returned must be freed, including one whose format did not match.
  if (data) XFree(data);
  return out;
}

// Overlap of two rectangles whose right and bottom edges are exclusive; rectangles that only
// touch, or are apart, give nullopt. Example: {0,0,100,100} and {50,20,100,100} give left 50, top
// 20, right 100, bottom 100, so {50,20,50,80}.
std::optional<GeoRect> intersection(const GeoRect& a, const GeoRect& b) {
  const int left = std::max(a.x, b.x);
  const int top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width);
  const int bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return GeoRect{left, top, right - left, bottom - top};
}

// Whether the window manager lists `hint` in _NET_SUPPORTED; false off X11 and with no window
// manager.
bool wm_supports(const char* hint) {
  if (!x11_display()) return false;
  GdkScreen* screen = gdk_display_get_default_screen(gdk_display_get_default());
  return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern(hint, FALSE)) != FALSE;
}

}  // namespace

bool wm_announces_frames() {
  return wm_supports("_NET_FRAME_EXTENTS");
}

// Asks whether the window manager answers the _NET_REQUEST_FRAME_EXTENTS message that
// x11_normal_frame sends for its unmapped probe.
bool wm_tells_frames_early() {
  return wm_supports("_NET_REQUEST_FRAME_EXTENTS");
}

std::optional<GeoRect> x11_client_area(GdkWindow* window) {
  // XGetGeometry gives the size and a position relative to the parent. XTranslateCoordinates then
  // overwrites x and y with where the window's (0,0) lies on the root, so the origin is in root
  // coordinates even inside a frame.
  if (!window || !x11_display() || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  ::Display* display = xdisplay();
  const ::Window id = GDK_WINDOW_XID(window);
  ::Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  bool known = XGetGeometry(display, id, &root, &x, &y, &width, &height, &border, &depth) != 0 &&
               XTranslateCoordinates(display, id, root, 0, 0, &x, &y, &child) != 0;
  // Pop, not pop_ignored, so that a trapped X error also gives nullopt, as does either call
  // failing.
  if (gdk_x11_display_error_trap_pop(gdk_display_get_default()) != 0 || !known) {
    return std::nullopt;
  }
  return GeoRect{x, y, static_cast<int>(width), static_cast<int>(height)};
}

std::optional<FrameExtents> x11_normal_frame(std::chrono::milliseconds limit) {
  if (!x11_display()) return std::nullopt;
  ::Display* display = xdisplay();
  GdkDisplay* gdk_display = gdk_display_get_default();
  const ::Window root = DefaultRootWindow(display);
  // One trap spans creating the probe, polling it and destroying it, so errors from every step are
  // dropped together at the end.
  gdk_x11_display_error_trap_push(gdk_display);
  XSetWindowAttributes attributes{};
  // The probe is 100x100, has no attribute mask and is never mapped. It is only typed as a normal
  // window so the window manager works out its frame as for an ordinary one.
  const ::Window probe = XCreateWindow(display, root, 0, 0, 100, 100, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, 0, &attributes);
  Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  XChangeProperty(display, probe, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&normal), 1);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = probe;
  request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
  request.xclient.format = 32;
  // Sent to the root with the substructure masks, which is where window managers listen for client
  // messages; the data fields stay zero. The flush makes sure the request has left before polling
  // starts.
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(display);
  // The answer is the property set on the window, read until it is there.
  std::optional<FrameExtents> frame;
  // Polls about every millisecond until four values appear or the limit passes. With a limit of
  // zero the property is still read exactly once.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto extents = cardinals(probe, "_NET_FRAME_EXTENTS");
    if (extents.size() >= 4) {
      // The four values are passed to FrameExtents in the order _NET_FRAME_EXTENTS stores them:
      // left, right, top, bottom.
      frame = FrameExtents{static_cast<int>(extents[0]), static_cast<int>(extents[1]),
                           static_cast<int>(extents[2]), static_cast<int>(extents[3])};
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    g_usleep(1000);
  }
  // The probe is destroyed on both the found and the timed-out path, before the trap is popped.
  XDestroyWindow(display, probe);
  XFlush(display);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return frame;
}

std::optional<WmState> x11_window_state(GdkWindow* window) {
  if (!window || !x11_display() || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  ::Display* display = xdisplay();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const int read = XGetWindowProperty(display, GDK_WINDOW_XID(window),
                                      XInternAtom(display, "_NET_WM_STATE", False), 0, 1024, False,
                                      XA_ATOM, &type, &format, &count, &after, &data);
  // Unlike cardinals, an X error here gives nullopt rather than an empty list, so a caller can
  // tell an unknown state from an empty one.
  const bool failed = gdk_x11_display_error_trap_pop(gdk_display_get_default()) != 0;
  if (read != Success || failed) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::vector<Atom> atoms;
  // A missing property still reads as Success but with no data. In that case atoms stays empty and
  // all three flags come out false.
  if (data && format == 32) {
    const auto* items = reinterpret_cast<const Atom*>(data);
    atoms.assign(items, items + count);
  }
  if (data) XFree(data);
  auto has = [&](const char* name) {
    return std::find(atoms.begin(), atoms.end(), XInternAtom(display, name, False)) != atoms.end();
  };
  // Maximized needs both the vertical and the horizontal flag; either one alone reports not
  // maximized.
  return WmState{has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ"),
                 has("_NET_WM_STATE_FULLSCREEN"), has("_NET_WM_STATE_HIDDEN")};
}

// XMoveWindow places the window in the coordinates of its current X parent, and any X error is
// dropped.
void x11_move(GdkWindow* window, GeoPoint corner) {
  if (!window || !x11_display() || !GDK_IS_X11_WINDOW(window)) return;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XMoveWindow(xdisplay(), GDK_WINDOW_XID(window), corner.x, corner.y);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
}

std::optional<GeoRect> x11_work_area(const GeoRect& monitor, bool primary) {
  if (!x11_display()) return std::nullopt;
  const ::Window root = DefaultRootWindow(xdisplay());
  auto desktop = cardinals(root, "_NET_CURRENT_DESKTOP");
  // With no _NET_CURRENT_DESKTOP on the root, desktop 0 is assumed.
  const long current = desktop.empty() ? 0 : desktop[0];
  // Per monitor, where the window manager says (GNOME's); else the desktop's one rectangle, which
  // only the primary monitor is taken to share (the desktop's panels are there).
  auto per_monitor = cardinals(root, ("_GTK_WORKAREAS_D" + std::to_string(current)).c_str());
  // Walks the list in groups of four (x, y, width, height) and ignores a trailing partial group.
  // The first area that overlaps the monitor wins, clipped to it. Example: for monitor
  // {1920,0,1920,1080} and areas {0,32,1920,1048}, {1920,0,1920,1080}, the first only touches the
  // monitor at x 1920 and gives nothing, so the second returns the whole monitor.
  for (std::size_t i = 0; i + 4 <= per_monitor.size(); i += 4) {
    const GeoRect area{static_cast<int>(per_monitor[i]), static_cast<int>(per_monitor[i + 1]),
                       static_cast<int>(per_monitor[i + 2]), static_cast<int>(per_monitor[i + 3])};
    if (auto inside = intersection(monitor, area)) return inside;
  }
  // If a per-monitor list exists but nothing in it overlaps, or the monitor is not the primary
  // one, the whole monitor is returned.
  if (!per_monitor.empty() || !primary) return monitor;
  auto areas = cardinals(root, "_NET_WORKAREA");
  // A negative desktop index is clamped to 0. Desktop 2 reads items 8 to 11.
  const std::size_t at = static_cast<std::size_t>(std::max(0L, current)) * 4;
  if (at + 4 > areas.size()) return monitor;
  const GeoRect area{static_cast<int>(areas[at]), static_cast<int>(areas[at + 1]),
                     static_cast<int>(areas[at + 2]), static_cast<int>(areas[at + 3])};
  return intersection(monitor, area).value_or(monitor);
}

bool x_parent_is_root(GdkWindow* window) {
  // With no X11 display or no window, the window is reported as sitting directly under the root.
  if (!x11_display() || !window) return true;
  GdkDisplay* display = gdk_window_get_display(window);
  ::Window root = None;
  ::Window parent = None;
  ::Window* children = nullptr;
  unsigned count = 0;
  gdk_x11_display_error_trap_push(display);
  const Status asked = XQueryTree(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window), &root,
                                  &parent, &children, &count);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (children) XFree(children);
  // A failed query also counts as root-parented, so false means the server confirmed a parent
  // other than the root.
  return asked == 0 || parent == root;
}

bool x_reparent_event(GdkXEvent* event) {
  // A GdkXEvent is the raw XEvent, so it is cast through void*.
  return static_cast<XEvent*>(static_cast<void*>(event))->type == ReparentNotify;
}

bool x_reparented_into_frame(GdkXEvent* event, GdkWindow* window) {
  const auto* x_event = static_cast<XEvent*>(static_cast<void*>(event));
  if (x_event->type != ReparentNotify || !GDK_IS_X11_WINDOW(window)) return false;
  const XReparentEvent& reparent = x_event->xreparent;
  // True only when this window was reparented into something other than its screen's root window.
  // A move back to the root gives false.
  return reparent.window == GDK_WINDOW_XID(window) &&
         reparent.parent !=
             GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(window)));
}

std::optional<GeoRect> x_configure_event(GdkXEvent* event, GdkWindow* window) {
  const auto* x_event = static_cast<XEvent*>(static_cast<void*>(event));
  if (x_event->type != ConfigureNotify || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  const XConfigureEvent& configure = x_event->xconfigure;
  if (configure.window != GDK_WINDOW_XID(window)) return std::nullopt;
  // A synthetic ConfigureNotify (send_event set) carries root coordinates under ICCCM. A real one
  // carries a position relative to the parent, so in that case the origin is asked of the server
  // and the size is taken from the event.
  if (configure.send_event) {
    return GeoRect{configure.x, configure.y, configure.width, configure.height};
  }
  auto area = x11_client_area(window);
  // If that query fails, the whole event is dropped rather than returned half-filled.
  if (!area) return std::nullopt;
  return GeoRect{area->x, area->y, configure.width, configure.height};
}

}  // namespace morvex::platform::gtk
