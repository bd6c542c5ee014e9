// The tray icon. Where a StatusNotifier watcher runs on the session bus, the icon is a
// StatusNotifierItem of our own (GDBus) with its menu exported through libdbusmenu: the host's
// Activate is a left click, ContextMenu opens the menu, and the tooltip is the item's ToolTip.
// Where no StatusNotifier host shows the item, a GtkStatusIcon serves the X trays (on an X11
// display only: elsewhere there is no X tray to dock in). A desktop with neither shows nothing.
// The X tray icon is made only once the watcher has answered that no host shows the item (or
// turned out not to run): a panel with both kinds would otherwise dock it, and take it back a
// moment later, at every start.
//
// Whether a tray shows the icon is reported to `on_shown` from the loop: first once both kinds
// have had their chance (the watcher answered the registration, or there is none; the X tray
// embedded the icon, or none runs, or it let the grace period pass), then whenever it changes, so
// that the shell can bring back a window hidden to a tray that went away.
//
// Everything here runs on the UI thread: the bus delivers the item's calls and the watcher's
// news to the main context the tray was made on.
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "gtk_internal.h"

namespace morvex::platform::gtk {

namespace {

constexpr const char* kFallbackIcon = "application-x-executable";
// How long a running X tray has to embed the icon before the icon counts as shown nowhere.
constexpr guint kEmbedGraceMs = 2000;
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GtkWidget* build_menu(const Menu& menu, std::function<void(const std::string&)>* on_menu) {
  GtkWidget* widget = gtk_menu_new();
  for (const auto& item : menu.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), "morvex-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       auto* on_menu = static_cast<std::function<void(const std::string&)>*>(data);
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(entry), "morvex-item-id"));
                       if (*on_menu && id) (*on_menu)(id);
                     }),
                     on_menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
  }
  gtk_widget_show_all(widget);
  return widget;
}

// The same menu for the StatusNotifier host, exported on the session bus at kMenuPath.
DbusmenuServer* export_menu(const Menu& menu, std::function<void(const std::string&)>* on_menu) {
  DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& item : menu.items) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
    dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), "morvex-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* entry, guint, gpointer data) {
                       auto* on_menu = static_cast<std::function<void(const std::string&)>*>(data);
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(entry), "morvex-item-id"));
                       if (*on_menu && id) (*on_menu)(id);
                     }),
                     on_menu);
    dbusmenu_menuitem_child_append(root, entry);
    g_object_unref(entry);
  }
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  return server;
}

GdkPixbuf* icon_pixbuf(const context::IconImage& icon) {
  std::size_t expected = static_cast<std::size_t>(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return nullptr;
  GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  GdkPixbuf* copy = gdk_pixbuf_copy(borrowed);
  g_object_unref(borrowed);
  return copy;
}

// The end of an asynchronous bus call: nothing when it was cancelled (its tray is gone), else its
// reply, null when the call failed.
std::optional<GVariant*> finish_call(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) return std::nullopt;
  return reply;
}

// A StatusNotifier icon: ARGB32 pixels in network byte order.
std::vector<std::uint8_t> argb_pixels(const context::IconImage& icon) {
  std::size_t expected = static_cast<std::size_t>(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return {};
  std::vector<std::uint8_t> argb(expected);
  for (std::size_t i = 0; i < expected; i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  return argb;
}

class GtkTray final : public NativeTray {
 public:
  GtkTray(std::function<void(const std::string&)> on_menu,
          std::function<void(const TrayIconEvent&)> on_icon_event,
          std::function<void(bool)> on_shown)
      : on_menu_(std::move(on_menu)),
        on_icon_event_(std::move(on_icon_event)),
        on_shown_(std::move(on_shown)) {}

  ~GtkTray() override {
    expect_ui_thread("a tray icon");
    if (report_source_ != 0) g_source_remove(report_source_);
    if (grace_source_ != 0) g_source_remove(grace_source_);
    if (cancellable_) g_cancellable_cancel(cancellable_);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (bus_) {
      for (guint subscription : subscriptions_) {
        g_dbus_connection_signal_unsubscribe(bus_, subscription);
      }
      if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    }
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (menu_server_) g_object_unref(menu_server_);
    if (bus_) g_object_unref(bus_);
    if (cancellable_) g_object_unref(cancellable_);
    if (status_icon_) {
      g_signal_handlers_disconnect_by_data(status_icon_, this);
      g_object_unref(status_icon_);
    }
    if (menu_) gtk_widget_destroy(menu_);
  }

  void build(const TraySpec& spec) {
    id_ = spec.id;
    tooltip_ = spec.tooltip;
    icon_ = spec.icon;
    menu_ = build_menu(spec.menu, &on_menu_);
    g_object_ref_sink(menu_);
    menu_on_left_click_ = spec.menu_on_left_click;
    build_item(spec);
    set_tooltip(spec.tooltip);
    update_status_icon();
  }

  void set_tooltip(const std::string& tooltip) override {
    tooltip_ = tooltip;
    if (status_icon_shown()) set_status_tooltip();
    if (object_ != 0) {
      for (const char* signal : {"NewToolTip", "NewTitle"}) {
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                      nullptr);
      }
    }
  }

  bool is_visible() override { return item_shown() || status_icon_embedded(); }

 private:
  // ---- Whether a tray shows the icon ----------------------------------------------------------

  bool item_shown() const { return item_registered_ && host_registered_; }

  // Shown; not shown; or not known while the watcher's answer or an X tray's embedding is awaited.
  std::optional<bool> shown_now() {
    if (is_visible()) return true;
    if (item_pending_ || grace_source_ != 0) return std::nullopt;
    return false;
  }

  // Reports from the loop, never inside a call of the caller's (the tray's own build included).
  void schedule_report() {
    if (report_source_ != 0) return;
    report_source_ = g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkTray*>(data);
          self->report_source_ = 0;
          auto shown = self->shown_now();
          if (shown && shown != self->reported_) {
            self->reported_ = shown;
            if (self->on_shown_) self->on_shown_(*shown);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // ---- The X tray icon ------------------------------------------------------------------------

  void build_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (GdkPixbuf* pixbuf = icon_pixbuf(icon_)) {
      status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
    } else {
      status_icon_ = gtk_status_icon_new_from_icon_name(kFallbackIcon);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(status_icon_, "activate", G_CALLBACK(on_status_activate), this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_status_popup), this);
    g_signal_connect(status_icon_, "notify::embedded",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                       static_cast<GtkTray*>(data)->follow_status_icon();
                     }),
                     this);
  }

  bool status_icon_shown() const {
    if (!status_icon_) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return gtk_status_icon_get_visible(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  bool status_icon_embedded() const {
    if (!status_icon_shown()) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return gtk_status_icon_is_embedded(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // Only a shown icon has a tooltip to change: a hidden one has no window left in the X tray,
  // and a tooltip set on it would have the toolkit ask about a window that is gone.
  void set_status_tooltip() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(status_icon_, tooltip_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // An X tray that runs gets a grace period to embed the shown icon; one that goes away (or none
  // at all) leaves the icon shown nowhere at once.
  void follow_status_icon() {
    bool awaited = false;
    if (status_icon_shown() && !status_icon_embedded()) awaited = x_tray_manager_present();
    if (!awaited) {
      if (grace_source_ != 0) g_source_remove(grace_source_);
      grace_source_ = 0;
      grace_spent_ = false;
    } else if (grace_source_ == 0 && !grace_spent_) {
      grace_source_ = g_timeout_add(
          kEmbedGraceMs,
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<GtkTray*>(data);
            self->grace_source_ = 0;
            self->grace_spent_ = true;
            self->schedule_report();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    schedule_report();
  }

  static void on_status_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    self->clicked(MouseButton::left);
    if (self->menu_on_left_click_) self->popup_menu();
  }

  static void on_status_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    self->clicked(MouseButton::right);
    self->popup_menu();
  }

  void clicked(MouseButton button) {
    if (on_icon_event_) on_icon_event_(TrayIconEvent{TrayIconEventKind::click, button, true});
  }

  // Under the pointer, from the X tray icon's own click.
  void popup_menu() { gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr); }

  // At a point of the screen that the StatusNotifier host names. The host's request comes over
  // the bus, not as an input event of ours: the pointer's press stands in as the trigger.
  void popup_menu_at(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root = gdk_screen_get_root_window(gdk_screen_get_default());
    if (!display || !root) return;
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
  }

  // The X tray icon stands in whenever no StatusNotifier host shows the item; it is made the
  // first time that is known, not while the watcher's answer is awaited.
  void update_status_icon() {
    const bool wanted = x11_display() && !item_pending_ && !item_shown();
    if (wanted != status_icon_shown()) {
      if (!status_icon_) {
        build_status_icon();  // made shown
      } else {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(status_icon_, wanted);
        G_GNUC_END_IGNORE_DEPRECATIONS
      }
      if (wanted) set_status_tooltip();
    }
    follow_status_icon();
  }

  // ---- The StatusNotifier item ----------------------------------------------------------------

  void build_item(const TraySpec& spec) {
    cancellable_ = g_cancellable_new();
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;  // no session bus: the X tray icon alone
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_item_call, on_item_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    if (object_ == 0) return;
    menu_server_ = export_menu(spec.menu, &on_menu_);
    item_pending_ = true;  // until the watcher answers, or turns out not to run

    static std::atomic<unsigned> serial{0};
    name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    owner_ = g_bus_own_name_on_connection(
        bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<GtkTray*>(data);
          self->name_owned_ = true;
          self->register_item();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<GtkTray*>(data);
          self->name_owned_ = false;
          self->item_pending_ = false;  // no name, no item: the X tray icon alone
          self->update_status_icon();
        },
        this, nullptr);
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_, kWatcherName, kWatcherInterface, signal, kWatcherPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) { static_cast<GtkTray*>(data)->ask_for_host(); },
          this, nullptr));
    }
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* self = static_cast<GtkTray*>(data);
          self->watcher_up_ = true;
          self->register_item();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<GtkTray*>(data);
          self->watcher_up_ = false;
          self->item_registered_ = false;
          self->host_registered_ = false;
          self->item_pending_ = false;
          self->update_status_icon();
        },
        this, nullptr);
  }

  // Registers the item with a watcher that has just appeared (again).
  void register_item() {
    if (!watcher_up_ || !name_owned_) return;
    item_pending_ = true;
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto finished = finish_call(source, result);
          if (!finished) return;  // the tray is gone
          auto* self = static_cast<GtkTray*>(data);
          self->item_registered_ = *finished != nullptr;
          if (*finished) g_variant_unref(*finished);
          self->ask_for_host();
        },
        this);
  }

  // Reads whether a StatusNotifier host shows the watcher's items.
  void ask_for_host() {
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto finished = finish_call(source, result);
          if (!finished) return;  // the tray is gone
          GVariant* reply = *finished;
          auto* self = static_cast<GtkTray*>(data);
          bool host = false;
          if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
              host = g_variant_get_boolean(value);
            }
            g_variant_unref(value);
            g_variant_unref(reply);
          }
          self->host_registered_ = host;
          self->item_pending_ = false;
          self->update_status_icon();
        },
        this);
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    std::string_view name = method;
    gint32 x = 0, y = 0;
    if (name != "Scroll") g_variant_get(parameters, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      self->clicked(MouseButton::left);
      if (self->menu_on_left_click_) self->popup_menu_at(x, y);
    } else if (name == "ContextMenu") {
      self->clicked(MouseButton::right);
      self->popup_menu_at(x, y);
    } else if (name == "SecondaryActivate") {
      self->clicked(MouseButton::middle);
    }
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->id_.c_str());
    // The title follows the tooltip, for hosts that show only the title.
    if (name == "Title") return g_variant_new_string(self->tooltip_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return self->pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "ToolTip") {
      GVariant* none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
      return g_variant_new("(s@a(iiay)ss)", "", none, self->tooltip_.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names, theme path and movie: none
  }

  GVariant* pixmaps() const {
    auto argb = argb_pixels(icon_);
    if (argb.empty()) return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
    GVariant* one = g_variant_new("(ii@ay)", static_cast<gint32>(icon_.width),
                                  static_cast<gint32>(icon_.height), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  std::function<void(const std::string&)> on_menu_;
  std::function<void(const TrayIconEvent&)> on_icon_event_;
  std::function<void(bool)> on_shown_;
  std::string id_;
  std::string tooltip_;
  context::IconImage icon_;
  GtkWidget* menu_ = nullptr;
  bool menu_on_left_click_ = true;
  GtkStatusIcon* status_icon_ = nullptr;

  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  std::vector<guint> subscriptions_;
  DbusmenuServer* menu_server_ = nullptr;
  std::string name_;
  bool name_owned_ = false;
  bool watcher_up_ = false;
  bool item_registered_ = false;
  bool host_registered_ = false;
  bool item_pending_ = false;  // the watcher's answer is awaited

  guint grace_source_ = 0;    // an X tray runs and has not embedded the icon yet
  bool grace_spent_ = false;  // ... and let the whole grace period pass
  guint report_source_ = 0;
  std::optional<bool> reported_;
};

}  // namespace

Result<std::unique_ptr<NativeTray>> create_gtk_tray(
    const TraySpec& spec, std::function<void(const std::string&)> on_menu,
    std::function<void(const TrayIconEvent&)> on_icon_event, std::function<void(bool)> on_shown) {
  auto tray =
      std::make_unique<GtkTray>(std::move(on_menu), std::move(on_icon_event), std::move(on_shown));
  tray->build(spec);
  return std::unique_ptr<NativeTray>(std::move(tray));
}

}  // namespace morvex::platform::gtk
