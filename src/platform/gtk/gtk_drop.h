// Files dragged in from outside onto a window's webview: they are the window's, not the page's
// (the webview would otherwise open a dropped file as a page). UI thread only.
#pragma once

#include <functional>
#include <optional>

#include "gtk_internal.h"

namespace morvex::platform::gtk {

class FileDrop {
 public:
  // `report` gets the drag's entered / over / left / dropped events; `scale` is the window's
  // scale factor, which turns the drag's logical positions into physical ones.
  FileDrop(std::function<void(WindowEvent&)> report, std::function<int()> scale);
  ~FileDrop();
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;

  // Takes the drags of outside files over `view`; WebKit keeps its own drags inside the page.
  void attach(WebKitWebView* view);
  // Lets go of the webview (its signals, a pending leave); nothing is reported from then on.
  void detach();

 private:
  void end_drag();
  bool is_outside_file_drag(GtkWidget* widget, GdkDragContext* context) const;
  PhysicalPosition drag_position(int x, int y) const;
  void report(WindowEventKind kind);

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer data);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer data);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* selection, guint, guint time, gpointer data);

  std::function<void(WindowEvent&)> report_;
  std::function<int()> scale_;
  WebKitWebView* view_ = nullptr;
  GtkTargetList* uri_targets_ = nullptr;

  bool drag_active_ = false;
  bool drag_entered_ = false;
  bool drop_pending_ = false;
  std::optional<bool> drag_has_files_;  // whether the drag carries local files, once read
  PhysicalPosition drop_position_;
  guint leave_source_ = 0;
};

}  // namespace morvex::platform::gtk
