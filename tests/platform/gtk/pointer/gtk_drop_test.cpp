// Files dragged onto a window reach the window's events with their paths, and the webview does not
// open them; a drag without local files is refused: real drags under the X server, the pointer
// moved by xdotool.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/page_api.h"
#include "platform/gtk/gtk_driver.h"

namespace morvex::platform {
namespace {

using test::GtkDriver;

// What the drag source offers, and what it learnt at the end of its drag.
struct Source {
  std::vector<const char*> uris;  // null-terminated
  std::mutex mutex;
  bool ended = false;
  bool failed = false;
};

void offer(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer source) {
  gtk_selection_data_set_uris(data, const_cast<char**>(static_cast<Source*>(source)->uris.data()));
}

// Only local files are a drop: a drag of files reaches the window's events with their paths and
// the webview stays on its page; a drag of links alone is refused at the window (the source
// learns that nothing took it) and reaches no event.
TEST(GtkDrop, DroppedFilesReachTheWindowAndADragOfLinksIsRefused) {
  if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  GtkDriver driver;
  auto dir = test::fresh_dir("drop");
  auto serve = [](std::string_view) {
    return PageResponse{
        200, "text/html", {}, "<!doctype html><title>drop</title><body>drop</body>"};
  };
  driver.run([&](GtkDriver& d) {
    WindowSpec window;
    window.label = "main";
    window.title = "Drop target";
    window.inner_size = {300, 300};
    WebviewSpec webview;
    webview.label = "main";
    webview.data_directory = dir;
    webview.init_scripts.push_back({std::string(context::page_api_bundle()), true});
    auto* target = d.window(window, webview, d.callbacks(serve));
    ASSERT_NE(target, nullptr);
    // Both windows sit in the screen's bottom-right corner, away from the windows that other
    // tests running at the same time open at the top left or in the middle.
    auto screen = d.ui([] {
      GdkRectangle area;
      gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
      return area;
    });
    ASSERT_TRUE(screen);
    const int left = screen->x + screen->width - 420, top = screen->y + screen->height - 320;
    (void)d.ui([&] {
      target->set_position({left + 110, top});
      return 0;
    });
    auto url_before = d.ui([&] { return target->url(); });
    ASSERT_TRUE(url_before && *url_before);
    d.wait_until([&] {
      auto position = d.ui([&] { return target->outer_position(); });
      return position && *position && (**position).x == left + 110;
    });
    auto at = [&](int x, int y) {
      return " mousemove " + std::to_string(left + x) + " " + std::to_string(top + y);
    };
    const std::string drag = "xdotool" + at(50, 50) + " sleep 0.3 mousedown 1 sleep 0.2" +
                             at(70, 70) + " sleep 0.2" + at(150, 100) + " sleep 0.2" +
                             at(260, 150) + " sleep 0.3" + at(300, 160) + " sleep 0.3 mouseup 1";

    // Drags from a small window that offers `uris` as a text/uri-list, and waits for its end.
    auto drag_from = [&](Source& source) {
      (void)d.ui([&] {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "Drag source");
        gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
        gtk_window_move(GTK_WINDOW(window), left, top);
        GtkWidget* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(window), box);
        static const GtkTargetEntry kUris[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, kUris, 1, GDK_ACTION_COPY);
        g_signal_connect(box, "drag-data-get", G_CALLBACK(offer), &source);
        g_signal_connect(box, "drag-failed",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer data) {
                           auto* source = static_cast<Source*>(data);
                           std::lock_guard lock(source->mutex);
                           source->failed = true;
                           return FALSE;
                         }),
                         &source);
        g_signal_connect(box, "drag-end",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer data) {
                           auto* source = static_cast<Source*>(data);
                           std::lock_guard lock(source->mutex);
                           source->ended = true;
                         }),
                         &source);
        gtk_widget_show_all(window);
        return 0;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // mapped before the press
      ASSERT_EQ(std::system(drag.c_str()), 0);
      ASSERT_TRUE(d.wait_until([&] {
        std::lock_guard lock(source.mutex);
        return source.ended;
      }));
      (void)d.ui([&] {
        if (GtkWindow* window = test::find_toplevel("Drag source")) {
          gtk_widget_destroy(GTK_WIDGET(window));
        }
        return 0;
      });
    };

    Source links;
    links.uris = {"https://example.com/page", "mailto:someone@example.com", nullptr};
    drag_from(links);
    (void)d.ui([] { return 0; });
    EXPECT_TRUE(links.failed);
    EXPECT_EQ(d.count_events(WindowEventKind::drag_entered), 0);
    EXPECT_EQ(d.count_events(WindowEventKind::drag_dropped), 0);

    Source files;
    files.uris = {"file:///tmp/morvex%20drop/a.txt", "https://example.com/x", "file:///tmp/%FF.bin",
                  nullptr};
    drag_from(files);
    ASSERT_TRUE(d.wait_event(WindowEventKind::drag_dropped));
    EXPECT_FALSE(files.failed);
    EXPECT_GE(d.count_events(WindowEventKind::drag_entered), 1);
    auto dropped = d.dropped_paths();
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0], std::filesystem::path("/tmp/morvex drop/a.txt"));
    EXPECT_EQ(dropped[1].string(), std::string("/tmp/\xFF.bin"));
    auto url_after = d.ui([&] { return target->url(); });
    ASSERT_TRUE(url_after && *url_after);
    EXPECT_EQ((*url_after)->href(), (*url_before)->href());
  });
}

}  // namespace
}  // namespace morvex::platform
