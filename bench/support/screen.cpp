/*
 * Holds one Xlib display connection behind a pimpl, so no X name reaches the header. The
 * constructor opens the display and the destructor closes it. Callers must test operator bool
 * first, because find_window and shows_colour use the display pointer without checking it.
 */
#include "support/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace morvex::bench {

struct Screen::Connection {
  Display* display = nullptr;
};

Screen::Screen() : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(nullptr);
  // A window that goes away between two requests is no reason to end the benchmark.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

Screen::~Screen() {
  if (connection_->display) XCloseDisplay(connection_->display);
}

Screen::operator bool() const {
  return connection_->display != nullptr;
}

std::optional<unsigned long> Screen::find_window(const std::string& title) {
  Display* display = connection_->display;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree gives only the root's direct children, so a window inside a window manager's frame
  // is not among them.
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return std::nullopt;
  }
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width < 200) continue;
    char* name = nullptr;
    // XFetchName reads WM_NAME; a window without one is passed over.
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

bool Screen::shows_colour(unsigned long window, unsigned long rgb) {
  Display* display = connection_->display;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 40 ||
      attributes.height < 40) {
    return false;
  }
  // The 40-pixel minimum keeps every sampled point inside the window: for a height of 100, rows 10
  // and 89.
  for (int y : {10, attributes.height - 11}) {
    XImage* image = XGetImage(display, window, 0, y, static_cast<unsigned>(attributes.width), 1,
                              AllPlanes, ZPixmap);
    if (!image) return false;
    bool shown = true;
    for (int x : {10, attributes.width / 2, attributes.width - 11}) {
      // The mask keeps the low 24 bits of the pixel value before comparing it with the 0xRRGGBB
      // value.
      shown = shown && (XGetPixel(image, x, 0) & 0xffffff) == rgb;
    }
    XDestroyImage(image);
    if (!shown) return false;
  }
  return true;
}

}  // namespace morvex::bench
