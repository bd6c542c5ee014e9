// What the GTK host asks of the X server itself. Kept apart: the X headers define names (Status,
// None, Bool) that clash with the rest of the host.
#include <string>

#include "gtk_internal.h"

// After every header of ours.
#include <gdk/gdkx.h>

namespace morvex::platform::gtk {

bool x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

bool x_tray_manager_present() {
  if (!x11_display()) return false;
  GdkDisplay* display = gdk_display_get_default();
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

bool wm_announces_frames() {
  if (!x11_display()) return false;
  GdkScreen* screen = gdk_display_get_default_screen(gdk_display_get_default());
  return gdk_x11_screen_supports_net_wm_hint(
             screen, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) != FALSE;
}

bool x_parent_is_root(GdkWindow* window) {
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
  return asked == 0 || parent == root;
}

bool x_reparent_event(GdkXEvent* event) {
  return static_cast<XEvent*>(static_cast<void*>(event))->type == ReparentNotify;
}

}  // namespace morvex::platform::gtk
