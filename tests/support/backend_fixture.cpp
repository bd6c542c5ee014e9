/*
 * Builds what back-end link tests run on: temporary folders, a source checkout or packaged
 * executable holding the scripted test back-end, its script and the JSON-lines record it writes,
 * and helpers that poll, hold the UI thread or end the back-end. LinkApp ties these together: it
 * lays out the data and source folders under its TempDir, makes the Host, and builds and starts
 * the application through start_app before any test step runs. Its destructor calls end_backend,
 * so the back-end process is gone before TempDir, declared first and so destroyed last, removes
 * the folders. Files the back-end polls for go through write_text, whose rename makes them appear
 * whole.
 */
#include "support/backend_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "context/app_context.h"
#include "host/launch.h"
#include "host/origin.h"
#include "main/dispatch.h"
#include "main/wiring.h"

namespace morvex::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "morvex-test-XXXXXX").string();
  // mkdtemp fills in the trailing XXXXXX inside the buffer it is given, which is why the pattern
  // string's own storage is passed.
  char* made = ::mkdtemp(pattern.data());
  // On failure path_ stays empty, so the destructor removes nothing.
  path_ = made != nullptr ? fs::path(made) : fs::path();
}

TempDir::~TempDir() {
  std::error_code error;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  if (!path_.empty()) fs::remove_all(path_, error);
}

fs::path python_interpreter() {
  // A function-local static, so the search runs once per process and later calls return the same
  // path.
  static const fs::path found = [] {
    for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"}) {
      std::error_code error;
      // canonical resolves symlinks, so the result is the real interpreter file rather than a link
      // to it.
      if (fs::exists(candidate, error)) return fs::canonical(candidate, error);
    }
    // Fallback when no candidate exists; it is not checked.
    return fs::path("/usr/bin/python3");
  }();
  return found;
}

fs::path test_backend_script() {
  return fs::path(MORVEX_SOURCE_DIR) / "tests/support/test_backend.py";
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Written aside and renamed into place: a back-end that polls for the file (link_backend.py's
  // "flood.json") never sees it empty or half written.
  fs::path part = path;
  // The part file sits beside the target, so the rename stays within one folder.
  part += ".part";
  {
    // The inner scope closes the stream, flushing the text, before the rename.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // rename replaces any file already at `path`.
  fs::rename(part, path);
}

void write_source_checkout(const fs::path& root, bool with_interpreter) {
  write_text(root / "project.json", "{}\n");
  write_text(root / "app/desktop.py", read_text(test_backend_script()));
  if (with_interpreter) {
    fs::create_directories(root / ".venv/bin");
    fs::create_symlink(python_interpreter(), root / ".venv/bin/python");
  }
}

void write_packaged_backend(const fs::path& folder) {
  auto path = folder / "MorvexBackend";
  // The shebang line names the resolved interpreter, so executing the file runs the script; chmod
  // then makes it executable.
  write_text(path, "#!" + python_interpreter().string() + "\n" + read_text(test_backend_script()));
  ::chmod(path.c_str(), 0755);
}

void write_script(const fs::path& data_dir, const Json& script) {
  write_text(data_dir / "test-backend.json", script.dump());
}

std::vector<Json> read_record(const fs::path& data_dir) {
  std::vector<Json> entries;
  std::ifstream in(data_dir / "test-backend-record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing with exceptions off: a line that is not JSON, such as a partly written last line, is
    // dropped instead of throwing.
    auto value = Json::parse(line, nullptr, false);
    if (!value.is_discarded()) entries.push_back(std::move(value));
  }
  return entries;
}

std::vector<std::string> recorded_request_lines(const fs::path& data_dir) {
  std::vector<std::string> lines;
  for (const Json& entry : read_record(data_dir)) {
    // Entries without "kind" read as "" and are skipped along with non-request entries.
    if (entry.value("kind", "") != "request") continue;
    std::string line = entry["line"].get<std::string>();
    // Only one trailing newline is removed, so lines compare as they were written.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<Json> recorded_requests(const fs::path& data_dir) {
  std::vector<Json> parsed;
  for (const std::string& line : recorded_request_lines(data_dir)) {
    // This parse throws, unlike read_record's, when a recorded request line is not JSON.
    parsed.push_back(Json::parse(line));
  }
  return parsed;
}

bool backend_ended(Host& host) {
  auto process = host.backend_process.lock();
  if (!process->has_value()) return true;
  auto state = (*process)->try_wait();
  // A failed try_wait counts as ended, as does an exit status; an empty inner optional means still
  // running.
  return !state || state->has_value();
}

void end_backend(Host& host) {
  // Resetting the writer closes the back-end's input.
  host.backend_writer.lock()->reset();
  std::optional<int> pid;
  {
    auto process = host.backend_process.lock();
    if (process->has_value()) pid = (*process)->pid();
  }
  // Only a process that existed and has not ended within 10 s is killed; the wait after SIGKILL
  // reaps it.
  if (pid && !eventually([&] { return backend_ended(host); }, std::chrono::seconds(10))) {
    ::kill(*pid, SIGKILL);
    auto process = host.backend_process.lock();
    if (process->has_value()) (void)(*process)->wait();
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline, so a condition already true returns true at once; polling
  // is every 2 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::future<Result<Json>> start_request(HostHandle host, Json request, Clock::duration limit) {
  // The promise is shared so the detached task keeps it alive after this function returns.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  // The values are passed as coroutine parameters rather than captures, so they live in the
  // coroutine frame after the temporary lambda is gone.
  rt::spawn_detached([](HostHandle host, Json request, Clock::duration limit,
                        std::shared_ptr<std::promise<Result<Json>>> promise) -> rt::Task<void> {
    promise->set_value(co_await request_backend(std::move(host), std::move(request), limit));
  }(std::move(host), std::move(request), limit, std::move(promise)));
  return future;
}

UiHold::UiHold(platform::headless::Driver& driver) {
  // The helper thread blocks in run_on_ui for as long as the posted closure runs, which keeps the
  // UI thread occupied.
  thread_ = std::thread([this, &driver] {
    (void)driver.run_on_ui([this] {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      // The closure stays on the UI thread until release sets released_, then runs last_ there.
      changed_.wait(lock, [&] { return released_; });
      if (last_) last_();
    });
  });
  std::unique_lock lock(mutex_);
  // The constructor returns only once the UI thread is inside the closure, so anything posted
  // afterwards queues behind it.
  changed_.wait(lock, [&] { return entered_; });
}

UiHold::~UiHold() {
  release();
}

void UiHold::release(std::function<void()> last) {
  {
    std::lock_guard lock(mutex_);
    // A second call returns at once; after an explicit release the destructor's call does nothing,
    // so the thread is joined once.
    if (released_) return;
    released_ = true;
    last_ = std::move(last);
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<platform::App> start_app(platform::headless::Driver& driver, const HostHandle& host,
                                       platform::SetupHook setup) {
  // Wired as start-up wires the program.
  host->windows = link_windows();
  platform::AppBuilder builder;
  builder.manage<Host>(host);
  builder.invoke_handler(dispatch_ipc_command);
  builder.setup(std::move(setup));
  auto built =
      builder.build(driver.host(), context::build_app_context(context::embedded_asset_table()));
  // When the build fails the driver is not started.
  if (!built) return std::nullopt;
  driver.start(*built);
  return *built;
}

LinkApp::LinkApp(Options options) {
  data_dir = temp.path() / "data";
  source_root = temp.path() / "src";
  fs::create_directories(data_dir);
  write_source_checkout(source_root);

  host = std::make_shared<Host>();
  host->data_dir = data_dir;
  host->backend_args = options.backend_args;
  host->source_root = source_root;

  const fs::path webview_dir = data_dir / "native-webview";
  // Options and the webview folder are captured by value because the hook runs later, during build
  // and start.
  app = start_app(driver, host, [options, webview_dir](const platform::App& app) -> Status {
    if (options.main_window) {
      platform::WindowSpec window;
      window.label = "main";
      window.title = "Morvex Agent";
      window.visible = false;
      platform::WebviewSpec webview;
      webview.label = "main";
      webview.data_directory = webview_dir;
      webview.on_page_load = on_main_page_load(app.state<Host>());
      auto made = app.build_webview_window(std::move(window), std::move(webview));
      if (!made) return fail(made.error());
    }
    if (options.tray) {
      platform::TraySpec tray;
      tray.id = "main";
      // The tray gets an icon only when the context carries a tray image.
      if (app.context().tray_image) tray.icon = *app.context().tray_image;
      tray.tooltip = "Morvex Agent";
      auto made = app.build_tray_icon(std::move(tray));
      if (!made) return fail(made.error());
    }
    return {};
  });
  // The start page's load, posted while the setup ran, has been handled: its handler holds the
  // Host for a moment, and tests count the Host's holders.
  (void)driver.on_ui([] {});
}

LinkApp::~LinkApp() {
  end_backend(*host);
}

Status LinkApp::launch() {
  // An error from on_ui means the call did not run on the UI thread; otherwise launch_backend's
  // own Status is returned.
  auto outcome = driver.on_ui([this] { return launch_backend(*app, host); });
  if (!outcome) return fail(outcome.error());
  return *outcome;
}

platform::headless::PendingAnswer LinkApp::retry(const std::string& label) {
  return driver.invoke_here(label, "retry_backend");
}

platform::headless::WindowState LinkApp::main_state() {
  auto state = driver.window("main");
  // A default WindowState stands in when the driver has no "main" window.
  return state ? *state : platform::headless::WindowState{};
}

bool LinkApp::record_has(const std::function<bool(const Json&)>& match) {
  // Rereads the whole record on every poll, with eventually's 30 s limit.
  return eventually([&] {
    for (const auto& entry : record()) {
      if (match(entry)) return true;
    }
    return false;
  });
}

}  // namespace morvex::test
