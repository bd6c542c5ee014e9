// A private session bus for one test process and, on it, a StatusNotifier watcher that a tray host
// has registered with, as a desktop's panel would run them. The bus's address goes into this
// process's environment (DBUS_SESSION_BUS_ADDRESS), so the code under test and the programs it
// starts use it: make the bus before anything in the process connects to a session bus.
//
// The watcher answers on a thread of its own; the test talks to the registered items from its own
// thread: it activates them, reads their properties and clicks their exported menu.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvex::test {

class SessionBus {
 public:
  SessionBus() {
    GError* error = nullptr;
    daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--session",
                               "--nofork", "--print-address=1", nullptr);
    if (!daemon_) {
      ADD_FAILURE() << "dbus-daemon: " << error->message;
      g_error_free(error);
      return;
    }
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    g_object_unref(out);
    if (!line) {
      ADD_FAILURE() << "dbus-daemon printed no address";
      return;
    }
    address_ = line;
    g_free(line);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~SessionBus() {
    if (!daemon_) return;
    g_subprocess_force_exit(daemon_);
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_object_unref(daemon_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  GSubprocess* daemon_ = nullptr;
  std::string address_;
};

// One StatusNotifier item as the watcher knows it.
struct SniItem {
  std::string service;
  std::string path;
};

class SniWatcher {
 public:
  // The watcher on `bus`, with a host registered.
  explicit SniWatcher(const SessionBus& bus) {
    thread_ = std::thread([this, address = bus.address()] { serve(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
    if (!connection_) ADD_FAILURE() << "the watcher could not connect to its bus";
  }

  ~SniWatcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // The first item registered, waiting for it (a hang guard only).
  std::optional<SniItem> wait_item(std::chrono::seconds limit = std::chrono::seconds(25)) {
    return wait_items(1, limit);
  }
  // The `count`th item registered (a shell started again registers one more), waiting for it.
  std::optional<SniItem> wait_items(std::size_t count,
                                    std::chrono::seconds limit = std::chrono::seconds(25)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return items_.size() >= count; })) {
      ADD_FAILURE() << "no StatusNotifier item " << count << " registered";
      return std::nullopt;
    }
    return items_[count - 1];
  }

  // Calls a method of the item's interface and waits for the reply; false when it fails.
  bool call(const SniItem& item, const char* method, GVariant* parameters) {
    return call_sync(item.service, item.path, "org.kde.StatusNotifierItem", method, parameters);
  }

  // A property of the item (a new reference), or null.
  GVariant* property(const SniItem& item, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // The text of the ToolTip's title, or none.
  std::optional<std::string> tooltip(const SniItem& item) {
    GVariant* value = property(item, "ToolTip");
    if (!value) return std::nullopt;
    std::optional<std::string> title;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      GVariant* text = g_variant_get_child_value(value, 2);
      title = g_variant_get_string(text, nullptr);
      g_variant_unref(text);
    }
    g_variant_unref(value);
    return title;
  }

  // The items of the exported menu, as (id, label) in order.
  std::vector<std::pair<int, std::string>> menu(const SniItem& item) {
    std::vector<std::pair<int, std::string>> found;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.service.c_str(), menu_path(item).c_str(), "com.canonical.dbusmenu",
        "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return found;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* properties = nullptr;
      GVariant* grandchildren = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
      const char* label = nullptr;
      g_variant_lookup(properties, "label", "&s", &label);
      found.emplace_back(id, label ? label : "");
      g_variant_unref(properties);
      g_variant_unref(grandchildren);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return found;
  }

  // Clicks a menu item as the host does when the user chooses it.
  bool click_menu(const SniItem& item, int id) {
    return call_sync(item.service, menu_path(item), "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

  // How often the item announced a new tooltip.
  int tooltip_signals() {
    std::lock_guard lock(mutex_);
    return tooltip_signals_;
  }

  // Whether the watcher has told anybody (an item) that a host shows its items.
  bool host_told() {
    std::lock_guard lock(mutex_);
    return host_told_;
  }

  // The tray host leaves (a panel drops its tray) or registers again, and the watcher says so.
  void set_host(bool registered) {
    {
      std::lock_guard lock(mutex_);
      host_ = registered;
    }
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
        nullptr);
  }

 private:
  bool call_sync(const std::string& service, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(),
                                                  interface, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  std::string menu_path(const SniItem& item) {
    GVariant* value = property(item, "Menu");
    std::string path = value ? g_variant_get_string(value, nullptr) : "/";
    if (value) g_variant_unref(value);
    return path;
  }

  static constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint object = 0;
    guint owner = 0;
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
      object =
          g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      g_dbus_connection_signal_subscribe(
          connection_, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) {
            auto* self = static_cast<SniWatcher*>(data);
            std::lock_guard lock(self->mutex_);
            ++self->tooltip_signals_;
            self->changed_.notify_all();
          },
          this, nullptr);
      // Only once the name is ours is the watcher there for the items.
      owner = g_bus_own_name_on_connection(
          connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<SniWatcher*>(data)->set_started();
          },
          +[](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<SniWatcher*>(data)->set_started();
          },
          this, nullptr);
    } else {
      set_started();
    }
    g_main_loop_run(loop_);
    if (owner != 0) g_bus_unown_name(owner);
    if (object != 0) g_dbus_connection_unregister_object(connection_, object);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void set_started() {
    std::lock_guard lock(mutex_);
    started_ = true;
    changed_.notify_all();
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<SniWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      SniItem item =
          service[0] == '/' ? SniItem{sender, service} : SniItem{service, "/StatusNotifierItem"};
      std::lock_guard lock(self->mutex_);
      self->items_.push_back(std::move(item));
      self->changed_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<SniWatcher*>(data);
    std::string_view name = property;
    if (name == "IsStatusNotifierHostRegistered") {
      std::lock_guard lock(self->mutex_);
      self->host_told_ = true;
      return g_variant_new_boolean(self->host_);
    }
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    std::vector<const char*> services;
    std::lock_guard lock(self->mutex_);
    for (const auto& item : self->items_) services.push_back(item.service.c_str());
    return g_variant_new_strv(services.data(), static_cast<gssize>(services.size()));
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::vector<SniItem> items_;
  int tooltip_signals_ = 0;
  bool host_told_ = false;
  bool host_ = true;
};

}  // namespace morvex::test
