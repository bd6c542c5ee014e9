/*
 * Runs one GTK window holding one WebKit view and can wire the page's script messages to a
 * back-end process started with pipes. A page call passes from a message handler (direct
 * benchDesktop/benchHost, or through the relay) to start_desktop_call, which asks the cookie
 * manager for the page's cookies. on_cookies then writes one JSON request line with a fresh id and
 * parks the reply handle in g_program.waiting. Reply lines are read either by a GLib fd watch on
 * the UI thread or by a detached thread that forwards each one to the UI thread through an idle
 * callback, and both routes end in answer_call, which resolves and releases the parked reply.
 */
#include "support/bare_webkit.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "context/assets.h"
#include "context/page_api.h"
#include "platform/gtk/gtk_internal.h"

namespace morvex::bench {

namespace {

// Process-wide state of the one window: the view, the cookie store, both pipe ends to the
// back-end, the partial reply text, and the reply handles of calls still waiting, keyed by the id
// sent with their request.
struct Program {
  WebKitWebView* view = nullptr;
  WebKitCookieManager* cookies = nullptr;
  int to_backend = -1;
  int from_backend = -1;
  // Bytes read past the last newline, kept until the rest of their line arrives; used only when
  // the UI thread does the reading, since the reader thread keeps its own buffer.
  std::string unread;
  // Starts at 1 and grows by one per request, so each waiting call gets its own key.
  std::uint64_t next_id = 1;
  // Each entry holds the reference taken in start_desktop_call, released in answer_call when the
  // matching reply comes; a call whose reply never comes stays here.
  std::map<std::uint64_t, WebKitScriptMessageReply*> waiting;
  // Set from the options before any handler can run; decides whether send_reply puts the relay's
  // mark in front of the text.
  bool relay = false;
};
Program g_program;

// A reply goes back as a text in the reply's failure slot, the way the shell answers: a JavaScript
// value made in a context of our own would be released against the wrong virtual machine. Through
// the shell's relay the text carries the mark that the relay takes off.
void send_reply(WebKitScriptMessageReply* reply, const std::string& text) {
  if (!g_program.relay) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return;
  }
  const std::string marked = std::string(platform::gtk::kPageReplyMark) + text;
  webkit_script_message_reply_return_error_message(reply, marked.c_str());
}

// Loops because one write may take only part of the bytes; any result of zero or less ends the
// process with status 3.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote <= 0) {
      std::fprintf(stderr, "bare: the back-end no longer reads its input\n");
      std::exit(3);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// ---- benchDesktop: page URL, cookies, one line to the back-end and its reply ----

struct Call {
  // A reference of its own, taken when the call starts and released once the page is answered.
  WebKitScriptMessageReply* reply;
  // The page URL when the call started, or an empty text when the view had none; its cookies are
  // the ones asked for.
  std::string url;
  Json message;
};

void on_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the Call allocated in start_desktop_call, so it is freed on every path out.
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  GList* list =
      webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  // No request goes out on failure, so the page is answered here and the call's reference is
  // released here too.
  if (error) {
    send_reply(call->reply, R"({"ok":false,"error":"no cookies"})");
    webkit_script_message_reply_unref(call->reply);
    g_error_free(error);
    return;
  }
  Json cookies = Json::object();
  // Cookies sharing a name overwrite each other; the later one in the list wins.
  for (GList* item = list; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    cookies[soup_cookie_get_name(cookie)] = soup_cookie_get_value(cookie);
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));

  const std::uint64_t id = g_program.next_id++;
  Json request = Json::object();
  request["method"] = "desktop";
  request["origin"] = call->url;
  // A missing command becomes an empty text and a missing payload null, so the request always
  // carries both keys.
  request["command"] = call->message.value("command", "");
  request["payload"] = call->message.value("payload", Json(nullptr));
  request["cookies"] = std::move(cookies);
  request["id"] = id;
  auto line = to_json_text(request);
  // A request that cannot be made into text ends the process with status 3.
  if (!line) std::exit(3);
  line->push_back('\n');
  g_program.waiting[id] = call->reply;
  write_all(g_program.to_backend, *line);
}

// Parses the value's string form as JSON; a null string is parsed as an empty text, and anything
// that is not a JSON object gives no message.
std::optional<Json> message_of(JSCValue* value) {
  char* text = jsc_value_to_string(value);
  auto message = parse_json(text ? text : "");
  g_free(text);
  if (!message || !message->is_object()) return std::nullopt;
  return std::move(*message);
}

// `message` is {"command","payload"}.
void start_desktop_call(WebKitScriptMessageReply* reply, Json message) {
  // The view may have no URI yet, before anything loads.
  const char* uri = webkit_web_view_get_uri(g_program.view);
  // The reply outlives this signal handler, so it is referenced here; that reference travels with
  // the Call to on_cookies.
  auto* call = new Call{webkit_script_message_reply_ref(reply), uri ? uri : "", std::move(message)};
  webkit_cookie_manager_get_cookies(g_program.cookies, call->url.c_str(), nullptr, on_cookies,
                                    call);
}

// Returns TRUE on both paths, telling WebKit this handler answers the reply, at once or later.
gboolean on_desktop_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer) {
  auto message = message_of(value);
  if (!message) {
    send_reply(reply, R"({"ok":false,"error":"not a desktop call"})");
    return TRUE;
  }
  start_desktop_call(reply, std::move(*message));
  return TRUE;
}

// Answers the call that waits for a reply; on the UI thread.
void answer_call(std::uint64_t id, Json result) {
  // An id that is not waiting, unknown or answered already, is dropped without a word.
  auto waiting = g_program.waiting.find(id);
  if (waiting == g_program.waiting.end()) return;
  Json answer = Json::object();
  answer["ok"] = true;
  answer["value"] = std::move(result);
  auto text = to_json_text(answer);
  // When the answer cannot be made into text, the page still gets a reply: the text null.
  send_reply(waiting->second, text ? *text : "null");
  webkit_script_message_reply_unref(waiting->second);
  g_program.waiting.erase(waiting);
}

// Reads what the back-end wrote and calls `each` with every whole reply in it, in order; false
// when its output has ended.
template <class Each>
bool read_replies(int fd, std::string& unread, Each each) {
  // One read of at most 64 KiB per call; on the UI thread each wake of the watch reads once.
  char buffer[65536];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  // End of file or a real error means the output has ended; EAGAIN (nothing there on the
  // non-blocking pipe) and EINTR only mean nothing was read this time.
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (got < 0) return true;
  unread.append(buffer, static_cast<std::size_t>(got));
  std::size_t start = 0;
  // Example: unread "A\nB\nC" yields A and B, start ends at 4, and "C" stays for the next read.
  for (std::size_t end; (end = unread.find('\n', start)) != std::string::npos; start = end + 1) {
    auto reply = parse_json(std::string_view(unread).substr(start, end - start));
    // A line that is not a JSON object, or has no usable id, is skipped, so its call stays
    // waiting.
    if (!reply || !reply->is_object()) continue;
    auto id = json_request_id(reply->value("id", Json(nullptr)));
    if (id) each(*id, reply->value("result", Json(nullptr)));
  }
  unread.erase(0, start);
  return true;
}

// Ends the program at once, from whichever thread reads.
[[noreturn]] void backend_output_ended() {
  std::fprintf(stderr, "bare: the back-end's output ended\n");
  // std::_Exit runs no atexit handlers or static destructors, so the reader thread can end the
  // process while the UI thread still uses g_program and GTK.
  std::_Exit(3);
}

// The UI thread reads the back-end's reply lines as they come.
gboolean on_backend_output(gint fd, GIOCondition, gpointer) {
  // Stops only when the back-end's output ends, and then the whole process ends.
  if (!read_replies(fd, g_program.unread, answer_call)) backend_output_ended();
  return G_SOURCE_CONTINUE;
}

// Or a thread of its own reads them, as the shell's session does, and hands each reply to the UI
// thread.
void read_on_a_thread(int fd) {
  // Detached, it holds only a copy of fd and its own buffer; it blocks in read, since the pipe
  // stays blocking in this mode.
  std::thread([fd] {
    std::string unread;
    while (read_replies(fd, unread, [](std::uint64_t id, Json result) {
      struct Reply {
        std::uint64_t id;
        Json result;
      };
      // Each reply is boxed on the heap and posted to the UI thread as an idle callback at default
      // priority; the callback takes ownership, so answer_call always runs on the UI thread.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) {
            std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
            answer_call(reply->id, std::move(reply->result));
            return G_SOURCE_REMOVE;
          },
          new Reply{id, std::move(result)}, nullptr);
    })) {
    }
    // Reached once read_replies reports the end of the output.
    backend_output_ended();
  }).detach();
}

// ---- benchHost: answered at once ----

gboolean on_host_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply,
                         gpointer) {
  // Refuses without looking at the message.
  send_reply(reply, R"({"ok":false,"error":"refused"})");
  return TRUE;
}

// ---- The shell's relay: {"id","cmd","args"} from the page API object ----

// "desktop_command" goes on as a benchDesktop call with the arguments; anything else is
// answered at once as a benchHost call.
gboolean on_relayed_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer) {
  auto message = message_of(value);
  // A message that is not a JSON object, or a cmd other than desktop_command, gets the refusal;
  // missing args become an empty object.
  if (message && message->value("cmd", "") == "desktop_command") {
    start_desktop_call(reply, message->value("args", Json::object()));
  } else {
    send_reply(reply, R"({"ok":false,"error":"refused"})");
  }
  return TRUE;
}

// Starts the back-end in backend_dir with pipes to its standard input and output; its standard
// error stays this process's.
void start_backend(const BareOptions& options) {
  std::string program = options.backend.string();
  std::string dir = options.backend_dir.string();
  // The spawn call takes non-const char pointers, hence the writable program text and the cast.
  char* argv[] = {program.data(), const_cast<char*>("--native-host"), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(dir.c_str(), argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                nullptr, &g_program.to_backend, &g_program.from_backend, nullptr,
                                &error)) {
    std::fprintf(stderr, "bare: cannot start the back-end: %s\n", error->message);
    std::exit(3);
  }
  // With a reader thread the pipe is left blocking and no watch is added.
  if (options.reader_thread) {
    read_on_a_thread(g_program.from_backend);
    return;
  }
  ::fcntl(g_program.from_backend, F_SETFL, ::fcntl(g_program.from_backend, F_GETFL) | O_NONBLOCK);
  g_unix_fd_add(g_program.from_backend, G_IO_IN, on_backend_output, nullptr);
}

// ---- The start page on the host's own scheme ----

void serve_start_page(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // An unknown path is answered with an empty body, not an error.
  auto asset = context::embedded_asset_table().find_asset(path);
  GBytes* bytes = asset ? g_bytes_new(asset->data(), asset->size()) : g_bytes_new(nullptr, 0);
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference on the bytes, so this one can go at once.
  g_bytes_unref(bytes);
  // Only paths ending in .js are served as JavaScript; every other path, asset or not, as HTML.
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                   path.ends_with(".js") ? "text/javascript" : "text/html");
  g_object_unref(stream);
}

// Three quarters of the primary monitor's work area, centred: the shell's first placement.
void place(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // No primary monitor: the first one, when there is any.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) {
    // No monitor at all: a fixed 1120 by 860, placed wherever the window manager puts it.
    gtk_window_set_default_size(window, 1120, 860);
    return;
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // Example: a 1920 by 1080 work area at (0, 0) gives 1440 by 810, moved to (240, 135).
  const int width = static_cast<int>(std::lround(area.width * 0.75));
  const int height = static_cast<int>(std::lround(area.height * 0.75));
  gtk_window_set_default_size(window, width, height);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

}  // namespace

// Sets up storage, handlers and scripts, then the window, then starts the load and runs the main
// loop until the window is destroyed; always gives 0.
int run_bare_webkit(int argc, char** argv, const BareOptions& options) {
  gtk_init(&argc, &argv);
  const std::string data = options.data_dir.string();
  const std::string cache = (options.data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_program.cookies = webkit_website_data_manager_get_cookie_manager(manager);
  webkit_cookie_manager_set_persistent_storage(g_program.cookies,
                                               (data + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  if (options.serve_start_page) {
    webkit_web_context_register_uri_scheme(context, "morvex", serve_start_page, nullptr, nullptr);
    // Marks the scheme secure, so the engine treats the start page's origin as a secure one.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "morvex");
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Must be set before any message can arrive, since send_reply reads it.
  g_program.relay = options.relay;
  // Without a back-end no message handler is registered in either mode, so nothing from the page
  // is answered.
  if (!options.backend.empty() && options.relay) {
    start_backend(options);
    using namespace platform::gtk;
    // The handler lives in the relay's own script world, not the page's.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler,
                                                                           kIpcWorld);
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
                     G_CALLBACK(on_relayed_message), nullptr);
    // Two scripts, top frame only, at document start: the relay script in the IPC world and the
    // page API bundle in the page's own world (a null world).
    for (auto [source, world] : {std::pair{relay_script(), kIpcWorld},
                                 std::pair{context::page_api_bundle(), (const char*)nullptr}}) {
      // A std::string gives the NUL-terminated text the WebKit call takes.
      const std::string text(source);
      WebKitUserScript* script =
          world ? webkit_user_script_new_for_world(
                      text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                         nullptr);
      webkit_user_content_manager_add_script(content, script);
      // The content manager keeps its own reference, so this one can be dropped.
      webkit_user_script_unref(script);
    }
  } else if (!options.backend.empty()) {
    start_backend(options);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchDesktop",
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchHost",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::benchDesktop",
                     G_CALLBACK(on_desktop_message), nullptr);
    g_signal_connect(content, "script-message-with-reply-received::benchHost",
                     G_CALLBACK(on_host_message), nullptr);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Morvex Agent");
  place(GTK_WINDOW(window));
  g_program.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_program.view));
  // Closing the window quits the main loop, which lets run_bare_webkit return.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);

  // The cookie is added first, and the page loads only once the add completes, so the first
  // request already carries it.
  if (options.cookie_name) {
    SoupCookie* cookie = soup_cookie_new(options.cookie_name->c_str(), options.cookie_value.c_str(),
                                         "127.0.0.1", "/", -1);
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    // The callback is a lambda with no captures, so the URL reaches it through a heap copy that
    // the callback owns and frees.
    auto* url = new std::string(options.url);
    webkit_cookie_manager_add_cookie(
        g_program.cookies, cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::string> url(static_cast<std::string*>(data));
          // The page loads whether or not the add succeeded.
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          webkit_web_view_load_uri(g_program.view, url->c_str());
        },
        url);
    soup_cookie_free(cookie);
  } else {
    webkit_web_view_load_uri(g_program.view, options.url.c_str());
  }
  gtk_main();
  return 0;
}

}  // namespace morvex::bench
