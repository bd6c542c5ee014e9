// Real pages on the GTK host: the invoke path, frames, init scripts, the CSP header of the host's
// own scheme, cookies, the proxy, and the navigation, new-window and download questions.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <set>
#include <sstream>

#include "context/page_api.h"
#include "platform/gtk/gtk_driver.h"
#include "platform/gtk/loopback_server.h"
#include "platform/process.h"
#include "shell/policy.h"
#include "support/backend_fixture.h"

namespace morvex::platform {
namespace {

using test::GtkDriver;
using test::HttpReply;
using test::LoopbackServer;

constexpr std::string_view kAppIndex = "morvex://app.morvex.localhost/index.html";

// Builds a page responder that looks the request path up in a copy of the map held by the closure.
// Keys need their leading slash, as in "/index.html". Any path not in the map gets a 404
// text/plain reply with body "missing".
std::function<PageResponse(std::string_view)> app_pages(std::map<std::string, PageResponse> pages) {
  return [pages = std::move(pages)](std::string_view path) {
    auto found = pages.find(std::string(path));
    if (found == pages.end()) return PageResponse{404, "text/plain", {}, "missing"};
    return found->second;
  };
}

// A 200 text/html reply. The optional headers let a test send extra response headers, as the CSP
// test does with Content-Security-Policy.
PageResponse html(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return PageResponse{200, "text/html", std::move(headers), std::move(body)};
}

// Every window here is labelled "main", visible, and 480 by 360. The title matters for the
// snapshot test, which finds the toplevel window by it.
WindowSpec shown_window(WindowUrl url, std::string title = "Page") {
  WindowSpec spec;
  spec.label = "main";
  spec.url = std::move(url);
  spec.title = std::move(title);
  spec.inner_size = {480, 360};
  spec.visible = true;
  return spec;
}

// The page API bundle is always the first init script, with its flag set to true. Extra scripts
// follow in the order given. The init-script test shows that flag true keeps a script in the top
// frame, while false runs it in every frame.
WebviewSpec page_webview(const std::filesystem::path& dir, std::vector<InitScript> extra = {}) {
  WebviewSpec spec;
  spec.label = "main";
  spec.data_directory = dir;
  spec.browser_args = std::string(test::kBrowserArgs);
  spec.init_scripts.push_back({std::string(context::page_api_bundle()), true});
  for (auto& script : extra) spec.init_scripts.push_back(std::move(script));
  return spec;
}

// Waits for an asynchronous completion handed to the UI thread.
template <class T>
std::optional<T> await(std::future<T>& future) {
  // The wait is bounded by kHangGuard, so a completion that never arrives fails the test instead
  // of hanging it. Callers get nullopt in that case and must check the optional before using the
  // value.
  if (future.wait_for(test::kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    return std::nullopt;
  }
  return future.get();
}

// The page makes four invokes and reports their results. The echo result comes back wrapped. The
// refusal rejects with the bare message string, a call with no arguments arrives as an empty
// object, and an explicit null stays null. The test then writes a PNG of the window.
TEST(GtkPages, InvokeAnswersAndRefusalsReachThePageAndASnapshotIsWritten) {
  GtkDriver driver;
  auto dir = test::fresh_dir("invoke");
  auto pages = app_pages({{"/index.html", html(R"(<!doctype html><html><head><title>ipc</title>
<style>body { background: #faf8f5; font: 24px sans-serif; }</style></head>
<body><h1>Morvex Agent</h1><script>
(async () => {
  const api = window.__MORVEX__;
  const out = {};
  out.value = await api.invoke("echo", { x: 1 });
  try { await api.invoke("refused"); } catch (e) { out.rejected = e; out.type = typeof e; }
  out.args = await api.invoke("args");
  out.nullArgs = await api.invoke("args", null);
  api.invoke("report", out);
})();
</script></body></html>)")}});
  // Commands other than these three, such as "report", return nullopt. The test reads "report"
  // back through wait_call and calls.
  driver.responder = [](const PageCall& call) -> std::optional<Result<Json>> {
    if (call.command == "echo") return Json{{"echo", call.arguments}};
    if (call.command == "refused") return fail("Command refused not allowed by ACL");
    if (call.command == "args") return call.arguments;
    return std::nullopt;
  };
  driver.run([&](GtkDriver& d) {
    auto* window = d.window(shown_window(AppPage{"index.html"}, "Snapshot"), page_webview(dir),
                            d.callbacks(pages));
    ASSERT_NE(window, nullptr);
    auto report = d.wait_call("report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->page_url, kAppIndex);
    EXPECT_EQ(report->arguments["value"], Json({{"echo", {{"x", 1}}}}));
    EXPECT_EQ(report->arguments["rejected"], "Command refused not allowed by ACL");
    EXPECT_EQ(report->arguments["type"], "string");
    // invoke("args") with no second argument reaches the host as an empty object, not as null.
    EXPECT_EQ(report->arguments["args"], Json::object());
    EXPECT_EQ(report->arguments["nullArgs"], Json(nullptr));
    // Every recorded call, not only the report, carries the app page URL as its origin page.
    for (const auto& call : d.calls()) EXPECT_EQ(call.page_url, kAppIndex) << call.command;
    // d.ui yields an optional around the window's optional URL, so both layers are checked before
    // href is read.
    auto url = d.ui([&] { return window->url(); });
    ASSERT_TRUE(url && *url);
    EXPECT_EQ((*url)->href(), kAppIndex);

    // The window as a PNG, kept in the build folder for a look.
    auto png = std::filesystem::path(MORVEX_BINARY_DIR) / "gtk-host-snapshot.png";
    // Removes any PNG left by an earlier run, so a stale file cannot pass the magic-byte check
    // below.
    std::filesystem::remove(png);
    // The promise is shared because the snapshot completes asynchronously, after the d.ui lambda
    // has returned. The callback keeps its own reference through Shot.
    auto written = std::make_shared<std::promise<bool>>();
    auto future = written->get_future();
    struct Shot {
      std::shared_ptr<std::promise<bool>> done;
      std::string path;
    };
    (void)d.ui([&] {
      // Finds the window by the "Snapshot" title passed to shown_window. Its single GtkBin child
      // is the web view.
      GtkWindow* top = test::find_toplevel("Snapshot");
      auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(top)));
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            // ok is true only when a surface came back and cairo wrote it without error. The
            // surface is released either way.
            bool ok = surface && cairo_surface_write_to_png(surface, shot->path.c_str()) ==
                                     CAIRO_STATUS_SUCCESS;
            if (surface) cairo_surface_destroy(surface);
            shot->done->set_value(ok);
          },
          new Shot{written, png.string()});
      return 0;
    });
    auto ok = await(future);
    EXPECT_TRUE(ok && *ok);
    std::ifstream file(png, std::ios::binary);
    // If the file is missing or short, magic stays zero-filled and the comparison below fails
    // instead of reading garbage.
    char magic[8] = {};
    file.read(magic, 8);
    // PNG files begin with one signature byte followed by the ASCII letters "PNG". This checks
    // bytes one to three.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  });
}

// A frame from the loopback origin tries every route to the IPC. It calls the message handler
// directly, calls the parent's API, and dispatches request events on the parent and top documents.
// Each cross-origin attempt must throw. dispatchEvent on the frame's own document returns true,
// meaning no listener cancelled the event.
TEST(GtkPages, ACrossOriginFrameCannotInvoke) {
  GtkDriver driver;
  LoopbackServer server;
  server.route("/frame.html", HttpReply{200, "text/html", {}, R"(<!doctype html><script>
const r = { api: typeof window.__MORVEX__, webkit: typeof window.webkit };
const attempt = (name, f) => { try { f(); r[name] = "ran"; } catch (e) { r[name] = "threw"; } };
const message = (id) => JSON.stringify({ id: id, cmd: "attack", args: {} });
attempt("handler", () => window.webkit.messageHandlers.morvexIpc.postMessage(message(1)));
attempt("parentApi", () => parent.__MORVEX__.invoke("attack", {}));
attempt("parentDocument", () => parent.document.dispatchEvent(
  new CustomEvent("morvex-ipc-request", { detail: message(2), cancelable: true })));
attempt("topDocument", () => top.document.dispatchEvent(
  new CustomEvent("morvex-ipc-request", { detail: message(3), cancelable: true })));
r.ownDocument = document.dispatchEvent(
  new CustomEvent("morvex-ipc-request", { detail: message(4), cancelable: true }));
parent.postMessage(r, "*");
</script>)"});
  auto dir = test::fresh_dir("frame");
  auto pages = app_pages({{"/index.html", html(R"(<!doctype html><title>top</title><script>
window.addEventListener("message", (e) =>
  window.__MORVEX__.invoke("report", { frame: e.data, origin: e.origin }));
</script><iframe src=")" + server.origin() + R"(/frame.html"></iframe>)")}});
  driver.run([&](GtkDriver& d) {
    ASSERT_NE(d.window(shown_window(AppPage{"index.html"}), page_webview(dir), d.callbacks(pages)),
              nullptr);
    auto report = d.wait_call("report");
    ASSERT_TRUE(report);
    // The message origin is the loopback server, which confirms that the report describes the
    // cross-origin frame.
    EXPECT_EQ(report->arguments["origin"], server.origin());
    EXPECT_EQ(report->arguments["frame"], Json({{"api", "undefined"},
                                                {"webkit", "undefined"},
                                                {"handler", "threw"},
                                                {"parentApi", "threw"},
                                                {"parentDocument", "threw"},
                                                {"topDocument", "threw"},
                                                {"ownDocument", true}}));
    // Only the top page's "report" calls reached the host, so no "attack" command got through by
    // any route.
    for (const auto& call : d.calls()) EXPECT_EQ(call.command, "report");
  });
}

// The top page sees top-init, then all-init, then its own push. So init scripts run in list order,
// before the page's script. The same-origin frame sees only all-init and has no API, because both
// the bundle and top-init carry the top-frame flag.
TEST(GtkPages, InitScriptsRunBeforeThePageAndMainFrameOnlyStaysInTheTopFrame) {
  GtkDriver driver;
  auto dir = test::fresh_dir("init");
  auto pages = app_pages({{"/index.html", html(R"(<!doctype html><title>init</title>
<script>window.__seen.push("page");</script><iframe src="frame.html"></iframe>)")},
                          {"/frame.html", html(R"(<!doctype html><script>
parent.__MORVEX__.invoke("report", {
  top: parent.__seen, frame: window.__seen || null, frameApi: typeof window.__MORVEX__ });
</script>)")}});
  auto webview =
      page_webview(dir, {{"window.__seen = (window.__seen || []).concat('top-init');", true},
                         {"window.__seen = (window.__seen || []).concat('all-init');", false}});
  driver.run([&](GtkDriver& d) {
    ASSERT_NE(d.window(shown_window(AppPage{"index.html"}), webview, d.callbacks(pages)), nullptr);
    auto report = d.wait_call("report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->arguments["top"], Json({"top-init", "all-init", "page"}));
    EXPECT_EQ(report->arguments["frame"], Json({"all-init"}));
    EXPECT_EQ(report->arguments["frameApi"], "undefined");
    EXPECT_EQ(report->page_url, kAppIndex);
  });
}

// The CSP header arrives on the host scheme's own response. The inline script without the nonce
// must be blocked, leaving __inline undefined. The nonce-bearing script still runs and reports
// false. If the header were ignored, it would report true.
TEST(GtkPages, TheSchemesCspHeaderIsEnforced) {
  GtkDriver driver;
  auto dir = test::fresh_dir("csp");
  auto pages =
      app_pages({{"/index.html", html(R"(<!doctype html><title>csp</title>
<script>window.__inline = true;</script>
<script nonce="4711">window.__MORVEX__.invoke("report", { inline: window.__inline === true });</script>)",
                                      {{"Content-Security-Policy", "script-src 'nonce-4711'"}})}});
  driver.run([&](GtkDriver& d) {
    ASSERT_NE(d.window(shown_window(AppPage{"index.html"}), page_webview(dir), d.callbacks(pages)),
              nullptr);
    auto report = d.wait_call("report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->arguments["inline"], false);
  });
}

TEST(GtkPages, CookiesReachLoopbackPagesAndOtherHostsGoToTheProxy) {
  GtkDriver driver;
  LoopbackServer server;
  // The probe names the host "localhost" rather than the server's origin, so it counts as another
  // host. The test expects this fetch to fail without reaching the server.
  std::string probe = "http://localhost:" + std::to_string(server.port()) + "/probe";
  server.route("/probe", HttpReply{200, "text/plain", {}, "direct"});
  server.route("/cookie", HttpReply{200, "text/html", {}, R"(<!doctype html><script>
fetch(")" + probe + R"(").then(() => "direct", () => "failed").then((probe) =>
  window.__MORVEX__.invoke("report", { cookie: document.cookie, probe: probe }));
</script>)"});
  // The user-data folder does not exist yet, as on the shell's first start.
  auto dir = test::fresh_dir("cookie") / "native-webview";
  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(shown_window(*Url::parse("about:blank")), page_webview(dir), d.callbacks());
    ASSERT_NE(window, nullptr);
    Cookie cookie{"sid", "abc", "127.0.0.1", "/", true, false, std::nullopt};
    auto set = std::make_shared<std::promise<Status>>();
    auto set_done = set->get_future();
    (void)d.ui([&] {
      // set_cookie completes through a callback. The lambda copies the shared promise, so the
      // promise outlives this d.ui call.
      window->set_cookie(cookie, [set](Status status) { set->set_value(status); });
      return 0;
    });
    auto status = await(set_done);
    ASSERT_TRUE(status && *status);

    (void)d.ui([&] {
      window->navigate(*Url::parse(server.origin() + "/cookie"));
      return 0;
    });
    auto report = d.wait_call("report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->arguments["cookie"], "");  // HttpOnly: not for page scripts
    // The fetch to the other host rejected, and the hit count below shows the request never got to
    // the loopback server directly.
    EXPECT_EQ(report->arguments["probe"], "failed");
    EXPECT_EQ(server.hits("/probe"), 0);
    std::string sent;
    for (const auto& request : server.requests()) {
      // Header names are looked up in lower case. If several /cookie requests carried a cookie,
      // the last one wins.
      if (request.path == "/cookie" && request.headers.contains("cookie")) {
        sent = request.headers.at("cookie");
      }
    }
    EXPECT_EQ(sent, "sid=abc");

    // Reads the store back for a path under the cookie's "/" path. Exactly one cookie, the one set
    // above, must match.
    auto read = std::make_shared<std::promise<Result<std::vector<Cookie>>>>();
    auto read_done = read->get_future();
    (void)d.ui([&] {
      window->cookies_for_url(*Url::parse(server.origin() + "/any"),
                              [read](Result<std::vector<Cookie>> got) { read->set_value(got); });
      return 0;
    });
    auto cookies = await(read_done);
    ASSERT_TRUE(cookies && *cookies);
    ASSERT_EQ((*cookies)->size(), 1u);
    EXPECT_EQ((*cookies)->at(0).name, "sid");
    EXPECT_EQ((*cookies)->at(0).value, "abc");
    EXPECT_TRUE((*cookies)->at(0).http_only);
  });
}

TEST(GtkPages, ARefusedNavigationDoesNotHappen) {
  GtkDriver driver;
  LoopbackServer server;
  server.route("/start", HttpReply{200, "text/html", {}, R"(<!doctype html><script>
window.__MORVEX__.invoke("report", { page: "start" });
</script><iframe srcdoc="&lt;script&gt;parent.__MORVEX__.invoke('report', { page: 'srcdoc' });&lt;/script&gt;"></iframe>)"});
  server.route("/forbidden", HttpReply{200, "text/html", {}, "<!doctype html>gone"});
  auto dir = test::fresh_dir("navigation");
  std::mutex mutex;
  std::vector<std::string> asked;
  auto webview = page_webview(dir);
  // The handler may be called from another thread than the test body, hence the mutex. It allows
  // only http URLs whose path is not /forbidden, and records every URL it is asked about.
  webview.on_navigation = [&](const Url& url) {
    std::lock_guard lock(mutex);
    asked.push_back(url.href());
    return url.scheme() == "http" && url.pathname() != "/forbidden";
  };
  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(shown_window(*Url::parse(server.origin() + "/start")), webview, d.callbacks());
    ASSERT_NE(window, nullptr);
    // The start page and its srcdoc frame, which the handler is not asked about.
    auto first = d.wait_call("report");
    // The two reports can arrive in either order, so they are compared as a set.
    auto second = d.wait_call("report");
    ASSERT_TRUE(first && second);
    std::set<std::string> pages{first->arguments["page"].get<std::string>(),
                                second->arguments["page"].get<std::string>()};
    EXPECT_EQ(pages, (std::set<std::string>{"start", "srcdoc"}));
    (void)d.ui([&] {
      // The relative '/forbidden' resolves against the start page's origin, giving server.origin()
      // + "/forbidden".
      window->eval("location.href = '/forbidden';");
      return 0;
    });
    // Waits until the handler has actually refused /forbidden. Only then does the check of
    // location.href prove the refusal held.
    d.wait_until([&] {
      std::lock_guard lock(mutex);
      return !asked.empty() && asked.back() == server.origin() + "/forbidden";
    });
    (void)d.ui([&] {
      window->eval("window.__MORVEX__.invoke('report', { href: location.href });");
      return 0;
    });
    auto report = d.wait_call("report");
    ASSERT_TRUE(report);
    // Had the navigation gone ahead, this eval would run in the /forbidden page and report that
    // URL instead.
    EXPECT_EQ(report->arguments["href"], server.origin() + "/start");
    EXPECT_EQ(server.hits("/forbidden"), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked.front(), server.origin() + "/start");  // the first load was asked too
    for (const auto& href : asked) EXPECT_NE(href, "about:srcdoc");
  });
}

// Counts visible toplevel GTK windows whose direct child is a WebKit web view. The tests call it
// through d.ui. g_list_free releases only the list returned by gtk_window_list_toplevels; the
// windows themselves are not freed.
int count_webview_windows() {
  int count = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child && WEBKIT_IS_WEB_VIEW(child) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      ++count;
    }
  }
  g_list_free(all);
  return count;
}

TEST(GtkPages, WindowOpenAndBlankTargetsOpenNothing) {
  GtkDriver driver;
  LoopbackServer server;
  server.route("/start", HttpReply{200, "text/html", {}, R"(<!doctype html><body><script>
window.__MORVEX__.invoke("report", { page: "start" });
</script></body>)"});
  auto dir = test::fresh_dir("new-window");
  std::mutex mutex;
  std::vector<std::string> asked;
  auto webview = page_webview(dir);
  // Records each request's URL, or an empty string when the request has none, and denies every
  // one.
  webview.on_new_window = [&](const NewWindowRequest& request) {
    std::lock_guard lock(mutex);
    asked.push_back(request.url ? request.url->href() : "");
    return NewWindowDecision::deny;
  };

  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(shown_window(*Url::parse(server.origin() + "/start")), webview, d.callbacks());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(d.wait_call("report"));
    auto before = d.ui(count_webview_windows);
    (void)d.ui([&] {
      // The script tries both a scripted window.open and a click on a target="_blank" link. Both
      // should reach on_new_window.
      window->eval(R"(
const opened = window.open(")" +
                   server.origin() + R"(/popup");
const link = document.createElement("a");
link.href = ")" + server.origin() +
                   R"(/blank";
link.target = "_blank";
document.body.appendChild(link);
link.click();
window.__MORVEX__.invoke("report", { opened: opened !== null });
)");
      return 0;
    });
    auto report = d.wait_call("report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->arguments["opened"], false);
    // The link click's question can land after the report, so the test waits for both entries
    // before comparing them.
    d.wait_until([&] {
      std::lock_guard lock(mutex);
      return asked.size() >= 2;
    });
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(asked,
                (std::vector<std::string>{server.origin() + "/popup", server.origin() + "/blank"}));
    }
    EXPECT_EQ(d.ui(count_webview_windows), before);
    // Denied windows never fetch their URL, so the server sees neither path.
    EXPECT_EQ(server.hits("/popup") + server.hits("/blank"), 0);
  });
}

TEST(GtkPages, AnAllowedWindowOpensAsAPopupWithoutIpc) {
  GtkDriver driver;
  LoopbackServer server;
  server.route("/start", HttpReply{200, "text/html", {}, R"(<!doctype html><body><script>
window.__MORVEX__.invoke("report", { page: "start" });
</script></body>)"});
  // The popup has no IPC, so it reports through the query string of a fetch. It sends what typeof
  // returns for the API object and for window.webkit.
  server.route("/popup", HttpReply{200, "text/html", {}, R"(<!doctype html><script>
fetch("/seen?api=" + typeof window.__MORVEX__ + "&webkit=" + typeof window.webkit);
</script>)"});
  server.route("/seen", HttpReply{200, "text/plain", {}, "ok"});
  auto dir = test::fresh_dir("popup");
  auto webview = page_webview(dir);
  webview.on_new_window = [](const NewWindowRequest&) { return NewWindowDecision::allow; };
  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(shown_window(*Url::parse(server.origin() + "/start")), webview, d.callbacks());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(d.wait_call("report"));
    auto before = d.ui(count_webview_windows);
    (void)d.ui([&] {
      window->eval(
          "window.__MORVEX__.invoke('report', { opened: window.open('/popup') !== null });");
      return 0;
    });
    auto report = d.wait_call("report");
    ASSERT_TRUE(report);
    // window.open returns null to the opener even when the handler allows the window.
    EXPECT_EQ(report->arguments["opened"], false);
    // Waits for the popup's own fetch. That fetch is the only sign that the popup loaded.
    d.wait_until([&] { return server.hits("/seen") == 1; });
    for (const auto& request : server.requests()) {
      if (request.path.starts_with("/seen")) {
        EXPECT_EQ(request.path, "/seen?api=undefined&webkit=undefined");
      }
    }
    // If before was 1, it is 2 while the popup is open. After the main window is destroyed it
    // falls to 0, showing that the popup went with it.
    EXPECT_EQ(d.ui(count_webview_windows), *before + 1);
    // The popup closes with its window.
    (void)d.ui([&] {
      window->destroy();
      return 0;
    });
    d.wait_event(WindowEventKind::destroyed);
    EXPECT_EQ(d.ui(count_webview_windows), *before - 1);
  });
}

TEST(GtkPages, ADownloadLandsWhereTheHandlerPutsIt) {
  GtkDriver driver;
  LoopbackServer server;
  server.route("/file", HttpReply{200,
                                  "application/octet-stream",
                                  {{"Content-Disposition", "attachment; filename=\"report.pdf\""}},
                                  "PDF-BYTES"});
  auto dir = test::fresh_dir("download");
  auto target = dir / "renamed.pdf";
  std::mutex mutex;
  std::optional<DownloadRequested> requested;
  std::optional<DownloadFinished> finished;
  // For the request event, the handler first copies the event, so requested keeps the suggested
  // name taken from Content-Disposition. It then redirects the destination to target. Returning
  // true accepts the download.
  driver.on_download = [&](DownloadEvent& event) {
    std::lock_guard lock(mutex);
    if (auto* start = std::get_if<DownloadRequested>(&event)) {
      requested = *start;
      start->destination = target;
    } else {
      finished = std::get<DownloadFinished>(event);
    }
    return true;
  };
  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(shown_window(*Url::parse("about:blank")), page_webview(dir), d.callbacks());
    ASSERT_NE(window, nullptr);
    (void)d.ui([&] {
      window->navigate(*Url::parse(server.origin() + "/file"));
      return 0;
    });
    d.wait_until([&] {
      std::lock_guard lock(mutex);
      return finished.has_value();
    });
    std::lock_guard lock(mutex);
    ASSERT_TRUE(requested && finished);
    EXPECT_EQ(requested->url.href(), server.origin() + "/file");
    EXPECT_EQ(requested->destination.filename(), "report.pdf");
    EXPECT_TRUE(finished->success);
    EXPECT_EQ(finished->url.href(), server.origin() + "/file");
    // The finished path is the redirected target, not the suggested report.pdf.
    EXPECT_EQ(finished->path, target);
    std::ifstream file(target);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), "PDF-BYTES");
  });
}

// The engine with the shell's download policy: a suggested name too long for the folder beside
// the engine's file of the download in progress is saved cut, numbered when taken, and a download
// the engine cannot write leaves a line in the log.
TEST(GtkPages, ALongNamedDownloadIsSavedWithinTheFolderLimitAndAFailureIsLogged) {
  namespace fs = std::filesystem;
  GtkDriver driver;
  LoopbackServer server;
  std::string encoded;  // 100 characters of three bytes: 304 bytes with ".txt"
  for (int i = 0; i < 100; ++i) encoded += "%E6%8A%A5";
  server.route(
      "/long",
      HttpReply{200,
                "application/octet-stream",
                {{"Content-Disposition", "attachment; filename*=UTF-8''" + encoded + ".txt"}},
                "LONG-BYTES"});
  auto dir = test::fresh_dir("long-download");
  const fs::path folder = dir / "downloads";
  fs::create_directories(folder);
  // The Host gives the policy its log location, workbench URL and downloads folder. write() hands
  // out a writable view that is assigned through.
  auto host = std::make_shared<Host>();
  host->data_dir = dir / "data";
  *host->workbench_url.write() = *Url::parse(server.origin() + "/");
  *host->downloads_dir.write() = folder;
  auto policy = on_main_download(host);
  std::mutex mutex;
  std::vector<std::size_t> suggested_bytes;
  std::vector<DownloadFinished> finished;
  driver.on_download = [&](DownloadEvent& event) {
    if (auto* start = std::get_if<DownloadRequested>(&event)) {
      std::lock_guard lock(mutex);
      // Records the suggested name's byte length before the policy gets a chance to change the
      // destination.
      suggested_bytes.push_back(start->destination.filename().string().size());
    }
    // The shell's policy decides with a null Window. Finished events are recorded after the policy
    // has seen them, so its decisions show in them.
    const bool answer = policy(Window(nullptr), event);
    if (auto* done = std::get_if<DownloadFinished>(&event)) {
      std::lock_guard lock(mutex);
      finished.push_back(*done);
    }
    return answer;
  };
  // The in-progress file adds ".wkdownload", which is 11 bytes. With a 255-byte folder limit,
  // longest is 244, below the suggested 304 bytes.
  const std::size_t longest = longest_file_name(folder) - std::string_view(".wkdownload").size();
  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(shown_window(*Url::parse("about:blank")), page_webview(dir), d.callbacks());
    ASSERT_NE(window, nullptr);
    // count is the running total of finished downloads, so each call waits for exactly one more
    // finished event.
    auto download = [&](std::size_t count) {
      (void)d.ui([&] {
        window->navigate(*Url::parse(server.origin() + "/long"));
        return 0;
      });
      d.wait_until([&] {
        std::lock_guard lock(mutex);
        return finished.size() == count;
      });
    };
    // Fetches the same file twice. The first copy is saved under the cut name, and the second must
    // be numbered " (1)" rather than overwrite it.
    for (std::size_t copy = 1; copy <= 2; ++copy) {
      download(copy);
      std::lock_guard lock(mutex);
      ASSERT_EQ(finished.size(), copy);
      // Confirms that the suggestion really exceeded the limit, so the name had to be cut.
      ASSERT_GT(suggested_bytes.back(), longest);
      const auto& done = finished.back();
      ASSERT_TRUE(done.success) << done.error;
      ASSERT_TRUE(done.path);
      EXPECT_EQ(done.path->parent_path(), folder);
      const std::string name = done.path->filename().string();
      EXPECT_LE(name.size(), longest) << name;
      // The end of the name and the extension survive the cut. The second copy places its number
      // before the extension.
      EXPECT_TRUE(name.ends_with(copy == 1 ? "报.txt" : "报 (1).txt")) << name;
      std::ifstream file(*done.path);
      std::stringstream content;
      content << file.rdbuf();
      EXPECT_EQ(content.str(), "LONG-BYTES");
    }
    // Where the folder was there is now a file: nothing can be written under it.
    fs::rename(folder, dir / "moved");
    // A plain file now sits at the folder's path, so the third download cannot be written there.
    std::ofstream(folder) << "not a folder";
    download(3);
    std::lock_guard lock(mutex);
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_FALSE(finished.back().success);
    const std::string log = test::read_text(host->data_dir / "logs/native-backend.log");
    // The failure is logged with the download URL in the native backend log under the host's
    // data_dir.
    EXPECT_NE(log.find("[download] " + server.origin() + "/long not saved"), std::string::npos)
        << log;
  });
}

}  // namespace
}  // namespace morvex::platform
