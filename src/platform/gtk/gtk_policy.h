// What a window's webview may open: the navigation handler judges every navigation, of frames
// too; the new-window handler judges window.open and links to other windows, whose allowed ones
// open as popups of their own. UI thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "gtk_internal.h"

namespace morvex::platform::gtk {

class WebViewPolicy {
 public:
  WebViewPolicy(std::shared_ptr<Engine> engine, NavigationHandler on_navigation,
                NewWindowHandler on_new_window);
  ~WebViewPolicy();
  WebViewPolicy(const WebViewPolicy&) = delete;
  WebViewPolicy& operator=(const WebViewPolicy&) = delete;

  // Answers the navigation and new-window questions of `view`.
  void attach(WebKitWebView* view);
  // Lets go of the webview's questions; the popups stay until close_popups().
  void detach();
  // Closes every popup still open.
  void close_popups();

 private:
  static std::optional<Url> action_url(WebKitNavigationAction* action);
  NewWindowDecision ask_new_window(std::optional<Url> url);
  void open_popup(const Url& url);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);

  std::shared_ptr<Engine> engine_;
  NavigationHandler on_navigation_;
  NewWindowHandler on_new_window_;
  WebKitWebView* view_ = nullptr;
  std::vector<GtkWidget*> popups_;
};

}  // namespace morvex::platform::gtk
