// What the X server and its window manager say about the windows of a test, through a display
// connection of the test's own (not the toolkit's): frames, the window manager's state and client
// list, and the requests a user makes through the window manager (move, resize, maximise, minimise,
// close).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace morvex::test {

using XWindow = unsigned long;  // an X window id

struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const XRect&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const XRect& rect) {
  return out << rect.width << "x" << rect.height << "+" << rect.x << "+" << rect.y;
}

class XProbe {
 public:
  XProbe();
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  bool ok() const { return display_ != nullptr; }

  // Whether a window manager runs (it names itself on the root window).
  bool window_manager();
  // Whether the window manager lists this hint as supported (_NET_SUPPORTED).
  bool supports(const char* hint);

  // The window manager's client list: the managed windows that are not withdrawn.
  std::vector<XWindow> clients();
  bool managed(XWindow window);
  // The clients of a process, in the order the window manager lists them.
  std::vector<XWindow> clients_of(long pid);
  // The managed window of this process with this title.
  std::optional<XWindow> client_titled(long pid, const std::string& title);

  // WM_STATE: 0 withdrawn, 1 normal, 3 iconic; none when the property is absent.
  std::optional<long> wm_state(XWindow window);

  // The outer frame in root coordinates: the client's area and the frame extents the window
  // manager announces around it.
  std::optional<XRect> frame(XWindow window);
  // The client area in root coordinates.
  std::optional<XRect> client(XWindow window);
  // The desktop's work area (the whole screen where the window manager sets none).
  std::optional<XRect> work_area();

  // The scale GTK counts by in the processes of the test (GDK_SCALE): its logical pixels are this
  // many of the X server's.
  static int scale();
  // The outer rectangle the window takes when asked for `want`: at a scale above 1 its client
  // area comes in whole logical pixels, so a width or height between two of them is the one below.
  std::optional<XRect> reachable(XWindow window, XRect want);
  // A panel along the screen's bottom edge, `height` pixels high, which the window manager keeps
  // out of the work area; it stays until the probe goes.
  void add_panel(int height);

  // The user moves the window: its frame's top-left corner goes to (x, y).
  void move(XWindow window, int x, int y);
  // The user moves the window and gives its client area this size: the frame's top-left corner
  // goes to (x, y).
  void move_resize(XWindow window, int x, int y, int client_width, int client_height);
  // The user maximises the window, or makes it normal again.
  void maximize(XWindow window, bool on);
  // Whether the window manager shows the window maximised both ways (_NET_WM_STATE).
  bool maximized(XWindow window);
  // The user minimises the window.
  void minimize(XWindow window);
  // The window's parent while it is not the root: the window manager's frame window.
  std::optional<XWindow> frame_window(XWindow window);
  // From now on, notes when the window is put on the root (a window manager letting go of it).
  void watch_reparenting(XWindow window);
  // Whether the window has been put on the root since watched, waiting up to `limit_ms`.
  bool put_on_root(XWindow window, int limit_ms);
  // Tells the window manager that the window is withdrawn (the synthetic UnmapNotify a client
  // sends with its unmap), as a withdrawal that reaches it late does: it lets go of the window.
  void withdrawal_notice(XWindow window);
  // The user presses the window's close button: the window manager asks the client to close.
  void close(XWindow window);

 private:
  std::vector<long> cardinals(XWindow window, const char* property, unsigned long type);
  void send_to_root(XWindow window, const char* message, std::vector<long> data);

  void* display_;
  XWindow panel_ = 0;
};

}  // namespace morvex::test
