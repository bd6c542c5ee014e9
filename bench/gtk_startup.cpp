// Start-up of the GTK host beside a bare WebKitGTK program that shows the same embedded start page
// (same engine, no shell logic): time from process start to the page's first paint, the UI
// process's resident memory once idle, and the page -> native -> page invoke round trip.
//
// Run under an X server (scripts/bench uses Xvfb). The program starts itself once per sample in
// each mode, "--bare" and "--host", and prints the medians and the ratios.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "context/app_context.h"
#include "platform/app.h"
#include "platform/gtk/gtk_host.h"

namespace {

// Eleven samples per mode keep the count odd, so `median` picks one true middle value: index 5 of
// the 11 sorted runs.
constexpr int kSamples = 11;
// The count is odd, so the page's `times[times.length >> 1]` is the single middle call: index 200
// of 401.
constexpr int kInvokes = 401;

// The parent takes its start time before `fork` and subtracts the child's printed `paint_ns` from
// it. This works because both readings come from the same CLOCK_MONOTONIC.
long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Parses the `VmRSS:` line of this process's status file. `atol` skips the spaces after the colon
// and stops at the " kB" unit. Gives -1 when no such line exists.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Prints the figures of this child once the page has painted and the process has idled.
struct Child {
  // Set by the first after-paint handler. Any later finished load or frame is then ignored, so
  // `paint_ns` is printed only once per child.
  bool painted = false;
  // Holds the `invoke_*` lines that `record_invoke` writes. They stay empty until the page
  // reports, and are printed together with `rss_kb`.
  std::string extra;
};
Child child;

// Waits two seconds after the report so the process can settle. It then prints memory and any
// invoke figures and exits 0. Exiting closes the pipe, which ends the parent's read loop in
// `sample`.
void finish_after_idle() {
  g_timeout_add(
      2000,
      [](gpointer) -> gboolean {
        std::printf("rss_kb=%ld\n%s", rss_kb(), child.extra.c_str());
        std::fflush(stdout);
        std::exit(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// First paint: the first frame the window draws after the page's load has finished.
void watch_first_paint(WebKitWebView* view, std::function<void()> then) {
  // The callback is moved to the heap because the signal handlers run after this function returns.
  // It is never freed, since the child ends by `exit`.
  auto* after = new std::function<void()>(std::move(then));
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     // Paint is only measured once the page load has finished. Earlier load events
                     // and loads after the first paint do nothing.
                     if (event != WEBKIT_LOAD_FINISHED || child.painted) return;
                     GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view));
                     g_signal_connect(clock, "after-paint",
                                      G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
                                        if (child.painted) return;
                                        child.painted = true;
                                        std::printf("paint_ns=%lld\n", monotonic_ns());
                                        std::fflush(stdout);
                                        // Disconnecting by `data` removes this after-paint
                                        // handler, so later frames do not run `then` again.
                                        g_signal_handlers_disconnect_by_data(clock, data);
                                        (*static_cast<std::function<void()>*>(data))();
                                      }),
                                      data);
                     // Queuing a draw makes sure a frame follows, so after-paint fires even when
                     // the finished load changed nothing on screen.
                     gtk_widget_queue_draw(GTK_WIDGET(view));
                   }),
                   after);
}

// Times kInvokes sequential calls of `call` (an expression giving a promise) and hands
// {median, mean} in microseconds to `report` (an expression taking the object).
std::string timing_script(std::string_view call, std::string_view report) {
  // Each call is awaited before the next one starts, so the times never overlap.
  // `performance.now()` gives milliseconds, and the `* 1000` turns them into whole microseconds.
  // For example, a 0.085 ms call counts as 85.
  return "(async () => {\n  const times = [];\n  for (let i = 0; i < " + std::to_string(kInvokes) +
         "; ++i) {\n    const start = performance.now();\n    await (" + std::string(call) +
         ");\n    times.push(performance.now() - start);\n  }\n"
         "  const total = times.reduce((a, b) => a + b, 0);\n"
         "  times.sort((a, b) => a - b);\n"
         "  const result = { median: Math.round(times[times.length >> 1] * 1000),\n"
         "                   mean: Math.round(total / times.length * 1000) };\n  (" +
         std::string(report) + ")(result);\n})();";
}

// Writes the numbers as `key=value` lines, which is the format `sample` parses from the child's
// output.
void record_invoke(const morvex::Json& result) {
  child.extra = "invoke_median_us=" + result["median"].dump() +
                "\ninvoke_mean_us=" + result["mean"].dump() + "\n";
}

// A child that never paints ends by itself instead of holding up the run.
void end_after_hang() {
  // Exit code 2 without a `paint_ns` line makes `sample` fail, and `main` then stops the whole
  // run.
  g_timeout_add_seconds(
      30, [](gpointer) -> gboolean { std::exit(2); }, nullptr);
}

int run_bare(int argc, char** argv) {
  gtk_init(&argc, &argv);
  end_after_hang();
  // A separate web context serves the `morvex` scheme straight from the embedded asset table. No
  // shell logic is involved.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "morvex",
      [](WebKitURISchemeRequest* request, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        auto asset = morvex::context::embedded_asset_table().find_asset(path);
        // An unknown path is answered with an empty body instead of an error.
        std::string body = asset ? std::string(asset->begin(), asset->end()) : std::string();
        // The body is copied with `g_memdup2` because `body` dies at the end of the callback. The
        // stream frees the copy with `g_free`.
        GInputStream* stream = g_memory_input_stream_new_from_data(
            g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                         path.ends_with(".js") ? "text/javascript" : "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 860);
  // The engine's own reply-carrying script message, answered at once: the floor of any invoke.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler is registered in the script world named "bench". The timing script is evaluated
  // with that same world name, so `messageHandlers.bench` is reachable from it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", "bench");
  g_signal_connect(content, "script-message-with-reply-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     // Created once and used only to build reply values.
                     static JSCContext* replies = jsc_context_new();
                     char* text = jsc_value_to_string(value);
                     // Timed calls send the plain string 'ping'. Only the final `JSON.stringify`
                     // report starts with '{', so only that message records figures and schedules
                     // the exit. Every message, the report included, is still answered with
                     // "pong".
                     if (text[0] == '{') {
                       auto result = morvex::parse_json(text);
                       if (result) record_invoke(*result);
                       finish_after_idle();
                     }
                     g_free(text);
                     JSCValue* answer = jsc_value_new_string(replies, "pong");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The timing script starts only after the first paint, so invoke timing never overlaps the paint
  // measurement.
  watch_first_paint(view, [view] {
    auto script = timing_script("window.webkit.messageHandlers.bench.postMessage('ping')",
                                "(result) => window.webkit.messageHandlers.bench.postMessage("
                                "JSON.stringify(result))");
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, "bench", nullptr, nullptr,
                                        nullptr, nullptr);
  });
  gtk_widget_show_all(window);
  // This address goes through the scheme handler above with path /index.html.
  webkit_web_view_load_uri(view, "morvex://app.morvex.localhost/index.html");
  gtk_main();
  return 0;
}

int run_host(char** argv) {
  using namespace morvex;
  auto native = platform::make_gtk_host(argv[0]);
  end_after_hang();
  platform::AppBuilder builder;
  // Handles only `desktop_command`; returning false leaves every other command unhandled. Every
  // ping is resolved with null at once. A `median` command also records its payload and schedules
  // the exit.
  builder.invoke_handler([](const platform::Invoke& invoke) {
    if (invoke.command() != "desktop_command") return false;
    auto command = invoke.string_arg("command");
    if (command && *command == "median") {
      auto payload = invoke.optional_arg("payload");
      // Records only when the payload argument is present and holds a value.
      if (payload && *payload) record_invoke(**payload);
      finish_after_idle();
    }
    invoke.resolve(nullptr);
    return true;
  });
  builder.setup([](const platform::App& app) -> Status {
    platform::WindowSpec window;
    window.label = "main";
    window.title = "Morvex Agent";
    window.inner_size = {1120, 860};
    platform::WebviewSpec webview;
    webview.label = "main";
    // The directory name includes the pid, so no two samples share webview data.
    webview.data_directory =
        std::filesystem::temp_directory_path() / ("morvex-bench-" + std::to_string(getpid()));
    webview.browser_args =
        "--disable-background-networking --disable-sync --no-first-run "
        "--proxy-server=http://127.0.0.1:1 "
        "--proxy-bypass-list=127.0.0.1;ipc.morvex.localhost;app.morvex.localhost";
    auto main = app.build_webview_window(std::move(window), std::move(webview));
    if (!main) return fail(main.error());
    // Searches the toplevel windows for one whose child is a WebKitWebView. Each view found gets
    // its own first-paint watcher.
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item; item = item->next) {
      GtkWidget* child_widget = gtk_bin_get_child(GTK_BIN(item->data));
      if (!child_widget || !WEBKIT_IS_WEB_VIEW(child_widget)) continue;
      // The lambda holds its own copy of the window handle, so it stays usable after `setup`
      // returns.
      watch_first_paint(WEBKIT_WEB_VIEW(child_widget), [main = *main] {
        // Sequential invokes of a command answered at once; the page reports the median.
        (void)main.eval(
            timing_script("window.__MORVEX__.invoke('desktop_command', { command: 'ping' })",
                          "(result) => window.__MORVEX__.invoke('desktop_command', "
                          "{ command: 'median', payload: result })"));
      });
    }
    // Frees only the list, not the windows it names.
    g_list_free(all);
    return {};
  });
  auto app = builder.build(native, context::build_app_context(context::embedded_asset_table()));
  if (!app) return 1;
  return platform::run(*app);
}

struct Sample {
  double paint_ms = 0;
  double rss_kb = 0;
  // A value of -1 means the child printed no invoke figures; `main` then leaves this sample out of
  // the invoke medians.
  double invoke_us = -1;
  double invoke_mean_us = -1;
};

// The child runs this same program in `mode`, with its standard output redirected into the pipe.
// `started` is read before `fork`, so `paint_ms` includes process creation. For example,
// `paint_ns` 1 500 000 000 minus `started` 1 200 000 000 gives 300 ms.
bool sample(const char* self, const char* mode, Sample& out) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  long long started = monotonic_ns();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl(self, self, mode, static_cast<char*>(nullptr));
    // If exec fails, the child prints nothing, so this sample returns false.
    _exit(127);
  }
  // The parent closes its write end so that `read` sees end-of-file once the child exits.
  close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  // Reaps the child. Its exit status is not checked; only the printed keys decide success.
  waitpid(pid, &status, 0);
  std::map<std::string, std::string> values;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end - at);
    auto eq = line.find('=');
    // A key printed twice keeps its last value. Lines without '=' are skipped.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    // A last line without a trailing newline is still parsed before the loop stops.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!values.contains("paint_ns") || !values.contains("rss_kb")) return false;
  out.paint_ms = static_cast<double>(std::atoll(values["paint_ns"].c_str()) - started) / 1e6;
  out.rss_kb = std::atof(values["rss_kb"].c_str());
  if (values.contains("invoke_median_us")) {
    out.invoke_us = std::atof(values["invoke_median_us"].c_str());
    out.invoke_mean_us = std::atof(values["invoke_mean_us"].c_str());
  }
  return true;
}

// Takes the upper middle value when the count is even, and 0 when there are no values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // These child modes are what `sample` starts through `execl`.
  if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--host") return run_host(argv);
  // Without a display, the program prints a note and still exits 0, so a scripted run does not
  // count as failed.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::printf("gtk_startup: no display; run under Xvfb (scripts/bench does)\n");
    return 0;
  }
  std::map<std::string, std::vector<double>> paint, rss;
  std::map<std::string, std::vector<double>> invoke, invoke_mean;
  for (int i = 0; i < kSamples; ++i) {
    // Bare and host runs alternate within each round, so slow drift in the machine affects both
    // modes alike.
    for (const char* mode : {"--bare", "--host"}) {
      Sample one;
      // One failed sample ends the whole run with status 1.
      if (!sample(argv[0], mode, one)) {
        std::printf("gtk_startup: the %s run gave no figures\n", mode);
        return 1;
      }
      paint[mode].push_back(one.paint_ms);
      rss[mode].push_back(one.rss_kb);
      // Invoke figures are collected only from samples whose page reported them.
      if (one.invoke_us >= 0) {
        invoke[mode].push_back(one.invoke_us);
        invoke_mean[mode].push_back(one.invoke_mean_us);
      }
    }
  }
  // Each ratio is host divided by bare, so values above 1 mean the host is slower or larger.
  double bare_paint = median(paint["--bare"]), host_paint = median(paint["--host"]);
  double bare_rss = median(rss["--bare"]), host_rss = median(rss["--host"]);
  std::printf(
      "start to first paint (median of %d): bare WebKitGTK %.1f ms, GTK host %.1f ms, "
      "ratio %.3f (target <= 1.15)\n",
      kSamples, bare_paint, host_paint, host_paint / bare_paint);
  std::printf(
      "idle resident memory of the UI process: bare %.0f KiB, GTK host %.0f KiB, "
      "ratio %.3f (target <= 1.10)\n",
      bare_rss, host_rss, host_rss / bare_rss);
  std::printf(
      "invoke round trip over %d calls answered at once (the page clock may be coarse):\n"
      "  GTK host page -> native -> page: median %.1f us, mean %.1f us (target <= 250 us)\n"
      "  bare engine script message with reply: median %.1f us, mean %.1f us\n",
      kInvokes, median(invoke["--host"]), median(invoke_mean["--host"]), median(invoke["--bare"]),
      median(invoke_mean["--bare"]));
  return 0;
}
