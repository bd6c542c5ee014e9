// One WebKit web context per user-data folder: website data and cookies kept in that folder, the
// proxy of the browser arguments, the host's own scheme for embedded pages, and downloads.
#include <libsoup/soup.h>

#include "gtk_internal.h"
#include "platform/process.h"

namespace morvex::platform::gtk {

namespace {

std::string path_text(const std::filesystem::path& path) {
  return path.string();
}

// Answers a request of the host's scheme with the page's status, headers and body; the body bytes
// are copied into a GBytes and read back through a memory stream, so `page` need not outlive the
// request.
void finish_with(WebKitURISchemeRequest* request, const PageResponse& page) {
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // Each reference is dropped as soon as the next object holds it: the stream keeps the bytes and
  // the response keeps the stream.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  if (!page.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // Replacing instead of appending leaves a single Content-Type, so `page.content_type` wins over
  // any Content-Type entry in `page.headers`; an empty one leaves those entries as they are.
  if (!page.content_type.empty()) {
    soup_message_headers_replace(headers, "Content-Type", page.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The answer to every scheme request that cannot be served.
PageResponse not_found() {
  return PageResponse{404, "text/plain", {}, "not found"};
}

}  // namespace

std::shared_ptr<Engine> Engine::create(const std::filesystem::path& data_directory,
                                       const BrowserArgs& args) {
  auto engine = std::make_shared<Engine>();
  // The cookie database opens inside the folder, so it must exist before the first webview.
  (void)create_directories_private(data_directory);
  // The cache sits inside the user-data folder, so everything the context stores stays under one
  // directory per engine.
  auto cache = data_directory / "cache";
  engine->data_manager_ =
      webkit_website_data_manager_new("base-data-directory", path_text(data_directory).c_str(),
                                      "base-cache-directory", path_text(cache).c_str(), nullptr);
  if (args.proxy_server) {
    // The pointers point into `args.proxy_bypass`, which must outlive the call; the list is
    // null-terminated as the proxy-settings API expects, so an empty bypass list is just the
    // terminator.
    std::vector<const char*> ignore;
    for (const auto& host : args.proxy_bypass) ignore.push_back(host.c_str());
    ignore.push_back(nullptr);
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(args.proxy_server->c_str(), ignore.data());
    webkit_website_data_manager_set_network_proxy_settings(engine->data_manager_,
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  engine->context_ = webkit_web_context_new_with_website_data_manager(engine->data_manager_);

  WebKitCookieManager* cookies = engine->cookies();
  auto cookie_file = data_directory / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(cookies, path_text(cookie_file).c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  std::string scheme(kAppScheme);
  // The handler holds a heap weak_ptr, so the context keeps no strong reference to its own engine;
  // the destroy notify deletes that weak_ptr when the context drops the scheme.
  webkit_web_context_register_uri_scheme(
      engine->context_, scheme.c_str(), on_scheme_request, new std::weak_ptr<Engine>(engine),
      [](gpointer data) { delete static_cast<std::weak_ptr<Engine>*>(data); });
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(engine->context_), scheme.c_str());

  // The handler id is kept so the destructor can disconnect it before the context is released.
  engine->download_handler_ =
      g_signal_connect(engine->context_, "download-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         route_download(download);
                       }),
                       nullptr);
  return engine;
}

// The context goes first, while the data manager it was made with is still held.
Engine::~Engine() {
  expect_ui_thread("a web context");
  if (context_) {
    g_signal_handler_disconnect(context_, download_handler_);
    g_object_unref(context_);
  }
  if (data_manager_) g_object_unref(data_manager_);
}

WebKitCookieManager* Engine::cookies() const {
  return webkit_website_data_manager_get_cookie_manager(data_manager_);
}

void Engine::set_page_server(std::function<PageResponse(std::string_view path)> server) {
  page_server_ = std::move(server);
}

// Any failure gives 404: an engine already destroyed, no page server set yet, an unreadable URI,
// or a host other than kAppHost. The server is handed only the URL's pathname.
void Engine::on_scheme_request(WebKitURISchemeRequest* request, gpointer weak_engine) {
  auto engine = static_cast<std::weak_ptr<Engine>*>(weak_engine)->lock();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto url = uri ? Url::parse(uri) : std::nullopt;
  if (!engine || !engine->page_server_ || !url || url->host() != std::string(kAppHost)) {
    finish_with(request, not_found());
    return;
  }
  finish_with(request, engine->page_server_(url->pathname()));
}

}  // namespace morvex::platform::gtk
