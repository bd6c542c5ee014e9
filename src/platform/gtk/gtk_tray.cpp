// The tray icon: a StatusNotifier item through Ayatana AppIndicator where the build has it (which
// itself falls back to an X tray icon when the desktop runs no StatusNotifier host), otherwise a
// GtkStatusIcon. A desktop without any tray shows nothing and the shell runs on.
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "gtk_internal.h"

#if MORVEX_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace morvex::platform::gtk {

namespace {

constexpr const char* kFallbackIcon = "application-x-executable";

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

class GtkTray final : public NativeTray {
 public:
  GtkTray(std::function<void(const std::string&)> on_menu,
          std::function<void(const TrayIconEvent&)> on_icon_event)
      : on_menu_(std::move(on_menu)), on_icon_event_(std::move(on_icon_event)) {}

  ~GtkTray() override {
    expect_ui_thread("a tray icon");
#if MORVEX_HAVE_APPINDICATOR
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
#else
    if (status_icon_) {
      g_signal_handlers_disconnect_by_data(status_icon_, this);
      g_object_unref(status_icon_);
    }
#endif
    if (menu_) gtk_widget_destroy(menu_);
    std::error_code ignored;
    if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ignored);
  }

  void build(const TraySpec& spec) {
    menu_ = build_menu(spec.menu, &on_menu_);
    g_object_ref_sink(menu_);
    menu_on_left_click_ = spec.menu_on_left_click;
#if MORVEX_HAVE_APPINDICATOR
    std::string icon_name = write_icon(spec);
    // The icon goes by its absolute file name. An icon theme path of our own would make the
    // indicator walk the toolkit's search-path array past its end when it falls back to an X tray
    // icon (that array has a length, not a terminating null).
    indicator_ = app_indicator_new(spec.id.c_str(), icon_name.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_full(indicator_, icon_name.c_str(), spec.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    set_tooltip(spec.tooltip);
#else
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (GdkPixbuf* pixbuf = icon_pixbuf(spec.icon)) {
      status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
    } else {
      status_icon_ = gtk_status_icon_new_from_icon_name(kFallbackIcon);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(status_icon_, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_popup), this);
    set_tooltip(spec.tooltip);
#endif
  }

  void set_tooltip(const std::string& tooltip) override {
#if MORVEX_HAVE_APPINDICATOR
    app_indicator_set_title(indicator_, tooltip.c_str());
#else
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(status_icon_, tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
#endif
  }

 private:
#if MORVEX_HAVE_APPINDICATOR
  // A StatusNotifier item names its icon; the image goes to a private folder of the user's
  // runtime directory as a PNG. Without an image, a themed icon stands in.
  std::string write_icon(const TraySpec& spec) {
    GdkPixbuf* pixbuf = icon_pixbuf(spec.icon);
    if (!pixbuf) return kFallbackIcon;
    static std::atomic<unsigned> serial{0};
    auto dir = std::filesystem::path(g_get_user_runtime_dir()) /
               ("morvex-tray-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::string name = "morvex-tray-icon";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    bool saved = false;
    if (!error) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      auto file = dir / (name + ".png");
      saved = !error && gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(pixbuf);
    if (!saved) {
      std::filesystem::remove_all(dir, error);
      return kFallbackIcon;
    }
    icon_dir_ = dir;
    return (dir / (name + ".png")).string();
  }

  AppIndicator* indicator_ = nullptr;
#else
  static void on_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    if (self->on_icon_event_) self->on_icon_event_(TrayIconEvent{});
    if (self->menu_on_left_click_) gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
  }

  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    if (self->on_icon_event_) {
      self->on_icon_event_(TrayIconEvent{TrayIconEventKind::click, MouseButton::right, true});
    }
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
  }

  GtkStatusIcon* status_icon_ = nullptr;
#endif

  std::function<void(const std::string&)> on_menu_;
  std::function<void(const TrayIconEvent&)> on_icon_event_;
  GtkWidget* menu_ = nullptr;
  bool menu_on_left_click_ = true;
  std::filesystem::path icon_dir_;
};

}  // namespace

Result<std::unique_ptr<NativeTray>> create_gtk_tray(
    const TraySpec& spec, std::function<void(const std::string&)> on_menu,
    std::function<void(const TrayIconEvent&)> on_icon_event) {
  auto tray = std::make_unique<GtkTray>(std::move(on_menu), std::move(on_icon_event));
  tray->build(spec);
  return std::unique_ptr<NativeTray>(std::move(tray));
}

}  // namespace morvex::platform::gtk
