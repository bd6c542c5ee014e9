/*
 * Answers questions about windows and sends window-manager requests for the tests, over one X
 * display connection opened on construction and closed on destruction. Most queries go through
 * cardinals(), which reads a 32-bit window property as a list of longs; most user actions go
 * through send_to_root(), which posts a client message to the root window where the window manager
 * picks it up. frame() is built on client() and the announced frame extents, and reachable() on
 * both. A panel made by add_panel() lives in panel_ until the destructor destroys it, before the
 * connection closes.
 */
#include "support/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace morvex::test {

namespace {

// The header keeps the display as void*, so each Xlib call casts it back here.
Display* as_display(void* display) {
  return static_cast<Display*>(display);
}

}  // namespace

// Every use below assumes the connection opened; callers are expected to check ok() first.
#define DPY as_display(display_)

XProbe::XProbe() : display_(XOpenDisplay(nullptr)) {}

// The panel window must go before XCloseDisplay, since its id is only valid on this connection.
XProbe::~XProbe() {
  if (!display_) return;
  if (panel_) XDestroyWindow(DPY, panel_);
  XCloseDisplay(DPY);
}

// An unset, non-numeric, zero or negative GDK_SCALE all give 1, so callers can always divide or
// take a remainder by the result.
int XProbe::scale() {
  const char* text = std::getenv("GDK_SCALE");
  const int scale = text ? std::atoi(text) : 1;
  return scale > 1 ? scale : 1;
}

// Rounds each dimension down so that the client area is a whole number of scale steps. For
// example, at scale 2 with a frame 810 wide around a client 800 wide, the decorations are 10, and
// a wanted width of 805 gives (805 - 10) % 2 = 1, so 804, whose client area of 794 is 397 logical
// pixels.
std::optional<XRect> XProbe::reachable(XWindow window, XRect want) {
  auto outer = frame(window);
  auto inside = client(window);
  if (!outer || !inside) return std::nullopt;
  const int step = scale();
  want.width -= (want.width - (outer->width - inside->width)) % step;
  want.height -= (want.height - (outer->height - inside->height)) % step;
  return want;
}

// Covers the full screen width at the bottom edge and tags the window as a dock, so that the
// window manager reserves the strip instead of managing it as a client.
void XProbe::add_panel(int height) {
  const int screen_width = DisplayWidth(DPY, DefaultScreen(DPY));
  const int screen_height = DisplayHeight(DPY, DefaultScreen(DPY));
  XSetWindowAttributes attributes{};
  panel_ = XCreateWindow(DPY, DefaultRootWindow(DPY), 0, screen_height - height, screen_width,
                         height, 0, CopyFromParent, InputOutput, CopyFromParent, 0, &attributes);
  Atom dock = XInternAtom(DPY, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(DPY, panel_, XInternAtom(DPY, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
  // left, right, top, bottom; then the start and end of each strip along its edge.
  long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen_width - 1};
  XChangeProperty(DPY, panel_, XInternAtom(DPY, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
  // The older _NET_WM_STRUT property takes only the first four values (left, right, top, bottom)
  // of the same array.
  XChangeProperty(DPY, panel_, XInternAtom(DPY, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut), 4);
  XMapWindow(DPY, panel_);
  XFlush(DPY);
}

// The property's presence on the root is the only test; the window it names is not checked.
bool XProbe::window_manager() {
  return !cardinals(DefaultRootWindow(DPY), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

bool XProbe::supports(const char* hint) {
  auto hints = cardinals(DefaultRootWindow(DPY), "_NET_SUPPORTED", XA_ATOM);
  // The atom is widened to long because cardinals() returns longs.
  return std::find(hints.begin(), hints.end(), static_cast<long>(XInternAtom(DPY, hint, False))) !=
         hints.end();
}

std::vector<XWindow> XProbe::clients() {
  std::vector<XWindow> out;
  for (long id : cardinals(DefaultRootWindow(DPY), "_NET_CLIENT_LIST", XA_WINDOW)) {
    out.push_back(static_cast<XWindow>(id));
  }
  return out;
}

bool XProbe::managed(XWindow window) {
  for (XWindow client : clients()) {
    if (client == window) return true;
  }
  return false;
}

// A client without _NET_WM_PID is never counted as belonging to any process.
std::vector<XWindow> XProbe::clients_of(long pid) {
  std::vector<XWindow> out;
  for (XWindow client : clients()) {
    auto owner = cardinals(client, "_NET_WM_PID", XA_CARDINAL);
    if (!owner.empty() && owner[0] == pid) out.push_back(client);
  }
  return out;
}

std::optional<XWindow> XProbe::client_titled(long pid, const std::string& title) {
  for (XWindow client : clients_of(pid)) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    // The title is read as UTF8_STRING, up to 1024 32-bit units; a window whose property is
    // missing or of another type gets an empty name.
    if (XGetWindowProperty(DPY, client, XInternAtom(DPY, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(DPY, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      name.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    if (name == title) return client;
  }
  return std::nullopt;
}

std::optional<long> XProbe::wm_state(XWindow window) {
  auto state = cardinals(window, "WM_STATE", XInternAtom(DPY, "WM_STATE", False));
  if (state.empty()) return std::nullopt;
  return state[0];
}

// The extents are ordered left, right, top, bottom, and anything but exactly four values counts as
// no decoration. For example, a client at (100, 50) sized 800x600 with extents {2, 2, 30, 2} gives
// a frame at (98, 20) sized 804x632.
std::optional<XRect> XProbe::frame(XWindow window) {
  auto inside = client(window);
  if (!inside) return std::nullopt;
  auto extents = cardinals(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (extents.size() != 4) extents = {0, 0, 0, 0};  // left, right, top, bottom
  return XRect{inside->x - static_cast<int>(extents[0]), inside->y - static_cast<int>(extents[2]),
               inside->width + static_cast<int>(extents[0] + extents[1]),
               inside->height + static_cast<int>(extents[2] + extents[3])};
}

std::optional<XRect> XProbe::client(XWindow window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(DPY, window, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // Translating the window's own origin to root coordinates gives its position on screen, whatever
  // its parent is.
  if (!XTranslateCoordinates(DPY, window, DefaultRootWindow(DPY), 0, 0, &x, &y, &child)) {
    return std::nullopt;
  }
  return XRect{x, y, attributes.width, attributes.height};
}

std::optional<XRect> XProbe::work_area() {
  auto area = cardinals(DefaultRootWindow(DPY), "_NET_WORKAREA", XA_CARDINAL);
  // A window manager that sets no work area (kwin_x11 without panels) leaves the whole screen.
  if (area.size() < 4) {
    return XRect{0, 0, DisplayWidth(DPY, DefaultScreen(DPY)),
                 DisplayHeight(DPY, DefaultScreen(DPY))};
  }
  // _NET_WORKAREA holds one x, y, width, height group per desktop; only the first group is read.
  return XRect{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
               static_cast<int>(area[3])};
}

void XProbe::move(XWindow window, int x, int y) {
  // North-west gravity, x and y given, asked for by a pager (the user's own action).
  send_to_root(window, "_NET_MOVERESIZE_WINDOW",
               {NorthWestGravity | (1 << 8) | (1 << 9) | (2 << 12), x, y, 0, 0});
}

void XProbe::move_resize(XWindow window, int x, int y, int client_width, int client_height) {
  // Unlike move(), all four of x, y, width and height are marked as given, and the size is that of
  // the client area, not the frame.
  send_to_root(window, "_NET_MOVERESIZE_WINDOW",
               {NorthWestGravity | (0xf << 8) | (2 << 12), x, y, client_width, client_height});
}

void XProbe::maximize(XWindow window, bool on) {
  // The first value asks to add (1) or remove (0) both maximised states at once; the fourth marks
  // the source as a pager, as in move().
  send_to_root(
      window, "_NET_WM_STATE",
      {on ? 1 : 0, static_cast<long>(XInternAtom(DPY, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
       static_cast<long>(XInternAtom(DPY, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 2, 0});
}

bool XProbe::maximized(XWindow window) {
  auto state = cardinals(window, "_NET_WM_STATE", XA_ATOM);
  auto has = [&](const char* name) {
    long atom = static_cast<long>(XInternAtom(DPY, name, False));
    return std::find(state.begin(), state.end(), atom) != state.end();
  };
  return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

void XProbe::minimize(XWindow window) {
  XIconifyWindow(DPY, window, DefaultScreen(DPY));
  XFlush(DPY);
}

std::optional<XWindow> XProbe::frame_window(XWindow window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(DPY, window, &root, &parent, &children, &count)) return std::nullopt;
  if (children) XFree(children);
  // A window still parented directly by the root has no frame window.
  if (parent == root) return std::nullopt;
  return parent;
}

void XProbe::watch_reparenting(XWindow window) {
  // Without this selection the server never delivers the ReparentNotify events that put_on_root()
  // looks for.
  XSelectInput(DPY, window, StructureNotifyMask);
  XSync(DPY, False);
}

// Each round drains the queued ReparentNotify events for this window and then sleeps 1 ms, so the
// limit counts sleeps, roughly milliseconds. Reparentings to anything other than the root are
// consumed and discarded.
bool XProbe::put_on_root(XWindow window, int limit_ms) {
  for (int waited = 0; waited <= limit_ms; ++waited) {
    XEvent event;
    while (XCheckTypedWindowEvent(DPY, window, ReparentNotify, &event)) {
      if (event.xreparent.parent == DefaultRootWindow(DPY)) return true;
    }
    usleep(1000);
  }
  return false;
}

void XProbe::withdrawal_notice(XWindow window) {
  XEvent event{};
  event.xunmap.type = UnmapNotify;
  event.xunmap.send_event = True;
  event.xunmap.display = DPY;
  event.xunmap.event = DefaultRootWindow(DPY);
  event.xunmap.window = window;
  event.xunmap.from_configure = False;
  // Sent to the root with the substructure masks, the form ICCCM prescribes for a client's
  // synthetic unmap, so that the window manager receives it.
  XSendEvent(DPY, DefaultRootWindow(DPY), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(DPY);
}

void XProbe::close(XWindow window) {
  // The data is a timestamp followed by the pager source indication.
  send_to_root(window, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0, 0, 0});
}

// Returns an empty list when the property is absent, has a different type or is not 32-bit, and
// reads at most 1024 items.
std::vector<long> XProbe::cardinals(XWindow window, const char* property, unsigned long type) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(DPY, window, XInternAtom(DPY, property, False), 0, 1024, False, type,
                         &actual, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<long*>(data);  // 32-bit items arrive as longs
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

// A client message carries at most five longs, so any values beyond five are dropped, and missing
// ones stay zero.
void XProbe::send_to_root(XWindow window, const char* message, std::vector<long> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(DPY, message, False);
  event.xclient.format = 32;
  for (std::size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(DPY, DefaultRootWindow(DPY), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(DPY);
}

#undef DPY

}  // namespace morvex::test
