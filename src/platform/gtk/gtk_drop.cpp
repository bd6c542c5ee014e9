// Drops of outside files on a window's webview: the drag's events as the window reports them.
#include "gtk_drop.h"

#include <string_view>
#include <utility>
#include <vector>

namespace morvex::platform::gtk {

// `report` takes every event this object makes. `scale` is asked again for each position, so a
// change of the window's scale counts from the next event on.
FileDrop::FileDrop(std::function<void(WindowEvent&)> report, std::function<int()> scale)
    : report_(std::move(report)), scale_(std::move(scale)) {}

// Detaching first removes the idle leave and the signal handlers that point at this object, so
// none of them can run after it is gone.
FileDrop::~FileDrop() {
  detach();
  if (uri_targets_) gtk_target_list_unref(uri_targets_);
}

// The target list is made once and kept across attachments. All four handlers get this object as
// their data, which is how `detach` finds them again.
void FileDrop::attach(WebKitWebView* view) {
  view_ = view;
  static const GtkTargetEntry kUriList[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  if (!uri_targets_) uri_targets_ = gtk_target_list_new(kUriList, 1);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
}

// The pending idle leave holds this object as well, so it is removed along with the handlers.
void FileDrop::detach() {
  if (leave_source_ != 0) g_source_remove(leave_source_);
  leave_source_ = 0;
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
}

void FileDrop::report(WindowEventKind kind) {
  WindowEvent event;
  event.kind = kind;
  report_(event);
}

// The next outside motion starts a new drag and reads the drag's list again. Callers remove a
// pending idle leave themselves before calling this.
void FileDrop::end_drag() {
  drag_active_ = false;
  drag_entered_ = false;
  drop_pending_ = false;
  drag_has_files_.reset();
}

// A drag that began in this very widget is the page's own. An outside drag counts only when it
// offers `text/uri-list`.
bool FileDrop::is_outside_file_drag(GtkWidget* widget, GdkDragContext* context) const {
  if (gtk_drag_get_source_widget(context) == widget) return false;  // a drag inside the page
  return gtk_drag_dest_find_target(widget, context, uri_targets_) != GDK_NONE;
}

// GTK gives widget coordinates in logical pixels. With scale 2, a motion at (10, 5) becomes (20,
// 10).
PhysicalPosition FileDrop::drag_position(int x, int y) const {
  int scale = scale_();
  return {x * scale, y * scale};
}

gboolean FileDrop::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  guint time, gpointer data) {
  auto* self = static_cast<FileDrop*>(data);
  // On a drag's first motion the list is asked for at once. The answer comes to `on_drag_data`
  // with no drop pending, where it sets the status and reports the entry.
  if (!self->drag_active_) {
    if (!self->is_outside_file_drag(widget, context)) return FALSE;  // WebKit's own drag
    self->drag_active_ = true;
    self->drag_entered_ = false;
    self->drop_pending_ = false;
    self->drag_has_files_.reset();
    gtk_drag_get_data(widget, context,
                      gtk_drag_dest_find_target(widget, context, self->uri_targets_), time);
  }
  // A motion after a leave means the pointer came back, so the leave waiting in idle is dropped
  // and no `drag_left` is reported.
  if (self->leave_source_ != 0) {
    g_source_remove(self->leave_source_);
    self->leave_source_ = 0;
  }
  // `drag_over` is only reported once `drag_entered` has been, that is, once the list has shown
  // files.
  if (self->drag_entered_) {
    WindowEvent event;
    event.kind = WindowEventKind::drag_over;
    event.position = self->drag_position(x, y);
    self->report_(event);
  }
  // Only local files can be dropped; until the drag's list has been read nothing can.
  gdk_drag_status(context,
                  self->drag_has_files_.value_or(false) ? GDK_ACTION_COPY : GdkDragAction(0), time);
  // Returning TRUE claims the motion for this object instead of the webview.
  return TRUE;
}

void FileDrop::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<FileDrop*>(data);
  if (!self->drag_active_) return;
  // Stopping the emission keeps the webview's own handler from getting the leave of a drag that it
  // never handled.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before a drop; only a leave that no drop follows is one.
  if (self->leave_source_ == 0) {
    // By the time the idle runs, a drop that follows has already set `drop_pending_`, so the leave
    // is ignored.
    self->leave_source_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<FileDrop*>(data);
          self->leave_source_ = 0;
          if (self->drop_pending_) return G_SOURCE_REMOVE;
          bool entered = self->drag_entered_;
          self->drag_active_ = false;
          self->drag_entered_ = false;
          if (entered) self->report(WindowEventKind::drag_left);
          return G_SOURCE_REMOVE;
        },
        self);
  }
}

gboolean FileDrop::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                guint time, gpointer data) {
  auto* self = static_cast<FileDrop*>(data);
  if (!self->drag_active_) return FALSE;
  // This cancels the leave GTK sent just before the drop.
  if (self->leave_source_ != 0) {
    g_source_remove(self->leave_source_);
    self->leave_source_ = 0;
  }
  // Only a list already read and found without files refuses the drop here. A list not read yet
  // (nullopt) is asked for again below.
  if (self->drag_has_files_ == false) {
    self->end_drag();
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  // The drop is completed in `on_drag_data`, which then sees `drop_pending_`. The position is kept
  // from here for that report.
  self->drop_pending_ = true;
  self->drop_position_ = self->drag_position(x, y);
  gtk_drag_get_data(widget, context, gtk_drag_dest_find_target(widget, context, self->uri_targets_),
                    time);
  return TRUE;
}

void FileDrop::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                            GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<FileDrop*>(data);
  // When no drag is active, data from the page's own drag goes on to the webview.
  if (!self->drag_active_) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::filesystem::path> paths;
  const guchar* bytes = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  // A missing or empty selection gives no paths, so it counts as a drag without files.
  if (bytes && length > 0) {
    paths = paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  }
  const bool has_files = !paths.empty();
  WindowEvent event;
  event.paths = std::move(paths);
  if (self->drop_pending_) {
    self->end_drag();
    gtk_drag_finish(context, has_files, FALSE, time);
    if (!has_files) return;  // a drag of links or other addresses is no drop of files
    event.kind = WindowEventKind::drag_dropped;
    event.position = self->drop_position_;
    self->report_(event);
    return;
  }
  // This answers the first request: the status covers the motions still waiting, and
  // `drag_entered` is reported once per drag.
  self->drag_has_files_ = has_files;
  gdk_drag_status(context, has_files ? GDK_ACTION_COPY : GdkDragAction(0), time);
  if (has_files && !self->drag_entered_) {
    self->drag_entered_ = true;
    event.kind = WindowEventKind::drag_entered;
    event.position = self->drag_position(x, y);
    self->report_(event);
  }
}

}  // namespace morvex::platform::gtk
