// Navigation and new-window decisions of a window's webview, and the popups it is allowed.
#include "gtk_policy.h"

#include <utility>

namespace morvex::platform::gtk {

WebViewPolicy::WebViewPolicy(std::shared_ptr<Engine> engine, NavigationHandler on_navigation,
                             NewWindowHandler on_new_window)
    : engine_(std::move(engine)),
      on_navigation_(std::move(on_navigation)),
      on_new_window_(std::move(on_new_window)) {}

WebViewPolicy::~WebViewPolicy() {
  detach();
  close_popups();
}

void WebViewPolicy::attach(WebKitWebView* view) {
  view_ = view;
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
}

void WebViewPolicy::detach() {
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
}

std::optional<Url> WebViewPolicy::action_url(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return std::nullopt;
  return Url::parse(uri);
}

NewWindowDecision WebViewPolicy::ask_new_window(std::optional<Url> url) {
  if (!on_new_window_) return NewWindowDecision::deny;
  NewWindowRequest request{std::move(url), std::string()};
  return on_new_window_(request);
}

gboolean WebViewPolicy::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebViewPolicy*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine's default
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  auto url = action_url(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (self->ask_new_window(url) == NewWindowDecision::allow && url) self->open_popup(*url);
    return TRUE;
  }
  // WebKitGTK asks about the navigations of every frame without saying which frame, so the
  // handler judges frame loads too. A srcdoc frame's document can only be a frame's and
  // inherits its parent's origin: it goes ahead unasked. A target the URL parser cannot read
  // is refused: no handler could judge it.
  bool allowed =
      url && (url->href() == "about:srcdoc" || !self->on_navigation_ || self->on_navigation_(*url));
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// window.open(): the engine's own new webview would share this webview's user content, and
// with it the IPC handler, so an allowed window is opened as a popup of its own instead and
// the page gets no window object back.
GtkWidget* WebViewPolicy::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WebViewPolicy*>(data);
  auto url = action_url(action);
  if (self->ask_new_window(url) == NewWindowDecision::allow && url) self->open_popup(*url);
  return nullptr;
}

// A window that the new-window handler allowed: a webview of the same engine without IPC or
// init scripts, under the same navigation handler, opening no windows itself. It closes with
// its opener's window at the latest.
void WebViewPolicy::open_popup(const Url& url) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine_->context(),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  auto* judge = new NavigationHandler(on_navigation_);
  g_signal_connect_data(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto& judge = *static_cast<NavigationHandler*>(data);
        auto url = action_url(webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && url &&
                       (url->href() == "about:srcdoc" || !judge || judge(*url));
        if (allowed) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }),
      judge, [](gpointer data, GClosure*) { delete static_cast<NavigationHandler*>(data); },
      GConnectFlags(0));
  GtkWidget* popup = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(popup), 800, 600);
  gtk_container_add(GTK_CONTAINER(popup), GTK_WIDGET(view));
  g_signal_connect(popup, "destroy", G_CALLBACK(+[](GtkWidget* popup, gpointer data) {
                     std::erase(static_cast<WebViewPolicy*>(data)->popups_, popup);
                   }),
                   this);
  popups_.push_back(popup);
  gtk_widget_show_all(popup);
  webkit_web_view_load_uri(view, url.href().c_str());
}

void WebViewPolicy::close_popups() {
  auto popups = std::move(popups_);
  popups_.clear();
  for (GtkWidget* popup : popups) {
    g_signal_handlers_disconnect_by_data(popup, this);
    gtk_widget_destroy(popup);
  }
}

}  // namespace morvex::platform::gtk
