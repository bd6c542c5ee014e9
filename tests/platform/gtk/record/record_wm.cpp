// Records what a window manager tells a window of the GTK host, in the order it tells it, as the
// fixtures of the geometry tracker's tests (tests/platform/geometry/<window manager>.txt). Not a
// test: scripts/record-wm-fixtures runs it under each window manager when their orders of events
// must be captured anew (after a change to what the tracker asks of the toolkit).
//
// Each scenario makes a fresh window of the host and drives it as the shell does (through the
// window's own operations) and as a user does (through the window manager). The file holds the
// tracker's own journal (every report, request, burst and command) and, once the window manager
// has been quiet after each step, a line with what the X server shows:
//   truth X Y W H maximized|normal|iconic @MS     the outer frame by _NET_FRAME_EXTENTS, and how
//   truth withdrawn @MS
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gtk/gtk_driver.h"
#include "platform/gtk/gtk_internal.h"
#include "support/x11_probe.h"

namespace {

using namespace std::chrono_literals;
using morvex::platform::NativeWindow;
using morvex::platform::PhysicalPosition;
using morvex::platform::PhysicalSize;
using morvex::test::GtkDriver;
using morvex::test::XProbe;
using morvex::test::XWindow;

class Recorder {
 public:
  explicit Recorder(const char* path) : out_(path) {}
  bool ok() { return out_.good() && x_.ok() && x_.window_manager(); }

  // The journal of every window made from now on, and the lines of the recorder itself.
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    out_ << text << "\n";
    out_.flush();
    last_ = std::chrono::steady_clock::now();
  }

  // Once the window manager has been quiet for a while: what the X server shows.
  void truth(std::optional<XWindow> id) {
    for (;;) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mutex_);
      if (std::chrono::steady_clock::now() - last_ > 900ms) break;
    }
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    const std::string at = " @" + std::to_string(now);
    auto state = id ? x_.wm_state(*id) : std::nullopt;
    auto frame = id ? x_.frame(*id) : std::nullopt;
    if (!id || !x_.managed(*id) || !state || *state == 0 || !frame) {
      line("truth withdrawn" + at);
      return;
    }
    const char* how = *state == 3 ? "iconic" : x_.maximized(*id) ? "maximized" : "normal";
    line("truth " + std::to_string(frame->x) + " " + std::to_string(frame->y) + " " +
         std::to_string(frame->width) + " " + std::to_string(frame->height) + " " + how + at);
  }

  XProbe& x() { return x_; }

 private:
  std::ofstream out_;
  XProbe x_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

morvex::platform::WindowSpec main_like(const std::string& title) {
  morvex::platform::WindowSpec spec;
  spec.label = title;
  spec.url = *morvex::Url::parse("about:blank");
  spec.title = title;
  spec.inner_size = {480, 360};
  spec.min_inner_size = morvex::platform::LogicalSize{320, 240};
  spec.visible = false;
  spec.centered = true;
  return spec;
}

// One scenario: a fresh window, its X id once the window manager lists it, and the steps.
class Scenario {
 public:
  Scenario(Recorder& r, GtkDriver& d, const std::string& name, const std::filesystem::path& dir)
      : r_(r), d_(d) {
    r_.line("scenario " + name);
    title_ = "Recorded " + std::to_string(++count_);
    window_ =
        d_.window(main_like(title_), morvex::test::plain_webview(title_, dir), d_.callbacks());
  }

  ~Scenario() { d_.destroy_window(window_); }

  // The shell's own operations, on the UI thread.
  void ui(const std::function<void(NativeWindow&)>& step) {
    (void)d_.ui([&] {
      step(*window_);
      return 0;
    });
  }
  void place(int x, int y, unsigned width, unsigned height) {
    ui([&](NativeWindow& w) {
      w.set_position(PhysicalPosition{x, y});
      w.set_size(PhysicalSize{width, height});
    });
  }
  void show() {
    ui([](NativeWindow& w) { w.show(); });
    d_.wait_until([&] {
      id_ = r_.x().client_titled(::getpid(), title_);
      return id_.has_value();
    });
  }
  // A user's request through the window manager, noted as a comment.
  void user(const std::string& what, const std::function<void(XWindow)>& act) {
    r_.line("# user " + what);
    if (id_) act(*id_);
  }
  void truth() { r_.truth(id_); }

 private:
  static inline int count_ = 0;
  Recorder& r_;
  GtkDriver& d_;
  std::string title_;
  NativeWindow* window_ = nullptr;
  std::optional<XWindow> id_;
};

void record(Recorder& r, GtkDriver& d, const std::filesystem::path& dir) {
  XProbe& x = r.x();
  {
    Scenario s(r, d, "shown normal; maximised and back; moved and resized; moved by the user", dir);
    s.place(150, 90, 902, 625);
    s.show();
    s.truth();
    s.user("maximize", [&](XWindow id) { x.maximize(id, true); });
    s.truth();
    s.user("unmaximize", [&](XWindow id) { x.maximize(id, false); });
    s.truth();
    s.place(230, 140, 800, 560);
    s.truth();
    s.user("move 260 170", [&](XWindow id) { x.move(id, 260, 170); });
    s.truth();
  }
  {
    Scenario s(r, d, "shown maximised; back to the normal rectangle", dir);
    s.place(150, 90, 902, 625);
    s.ui([](NativeWindow& w) { w.maximize(); });
    s.show();
    s.truth();
    s.user("unmaximize", [&](XWindow id) { x.maximize(id, false); });
    s.truth();
  }
  {
    Scenario s(r, d, "hidden while maximised; shown; back to the normal rectangle", dir);
    s.place(150, 90, 902, 625);
    s.show();
    s.truth();
    s.user("maximize", [&](XWindow id) { x.maximize(id, true); });
    s.truth();
    s.ui([](NativeWindow& w) { w.hide(); });
    s.truth();
    s.ui([](NativeWindow& w) { w.show(); });
    s.truth();
    s.user("unmaximize", [&](XWindow id) { x.maximize(id, false); });
    s.truth();
  }
  {
    Scenario s(r, d, "minimised by the user, hidden to the tray, shown again", dir);
    s.place(150, 90, 902, 625);
    s.show();
    s.truth();
    s.user("minimize", [&](XWindow id) { x.minimize(id); });
    s.truth();
    s.ui([](NativeWindow& w) { w.hide(); });
    s.truth();
    s.ui([](NativeWindow& w) {
      w.show();
      w.unminimize();
      w.set_focus();
    });
    s.truth();
  }
  {
    Scenario s(r, d, "shown; a maximised record restored on screen; back to its rectangle", dir);
    s.show();
    s.truth();
    s.place(150, 90, 902, 625);
    s.ui([](NativeWindow& w) { w.maximize(); });
    s.truth();
    s.user("unmaximize", [&](XWindow id) { x.maximize(id, false); });
    s.truth();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_wm FILE  (under an X display with a window manager)\n");
    return 2;
  }
  Recorder recorder(argv[1]);
  if (!recorder.ok()) {
    std::fprintf(stderr,
                 "record_wm: needs a writable file and an X display with a window manager\n");
    return 1;
  }
  morvex::platform::gtk::geometry_journal() = [&](const std::string& text) { recorder.line(text); };
  auto dir = morvex::test::fresh_dir("record-wm");
  GtkDriver driver;
  driver.run([&](GtkDriver& d) { record(recorder, d, dir); });
  std::filesystem::remove_all(dir);
  return 0;
}
