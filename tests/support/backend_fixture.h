// Test helpers of the back-end link: temporary folders, a source checkout and a packaged folder
// running the scripted test back-end (test_backend.py), its script and its record, and an
// application on the headless host with the one Host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host/host.h"
#include "host/requests.h"
#include "platform/app.h"
#include "platform/headless/driver.h"

namespace morvex::test {

// A fresh folder under the temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The Python interpreter that runs the test back-end (a real file, not a wrapper script).
std::filesystem::path python_interpreter();

// The test back-end's source file.
std::filesystem::path test_backend_script();

// A back-end source checkout at `root`: "project.json", "app/desktop.py" (the test back-end) and
// ".venv/bin/python" linking to the interpreter (left out when `with_interpreter` is false).
void write_source_checkout(const std::filesystem::path& root, bool with_interpreter = true);

// "MorvexBackend" in `folder`: the test back-end as an executable script.
void write_packaged_backend(const std::filesystem::path& folder);

// Writes the script that the test back-end finds in `data_dir`.
void write_script(const std::filesystem::path& data_dir, const Json& script);

// The entries the test back-end recorded so far, in order.
std::vector<Json> read_record(const std::filesystem::path& data_dir);

// The request lines the test back-end in `data_dir` read so far, in order: as written (without
// the line end), and parsed.
std::vector<std::string> recorded_request_lines(const std::filesystem::path& data_dir);
std::vector<Json> recorded_requests(const std::filesystem::path& data_dir);

// Builds an application on the headless host of `driver` with `host` managed, the shell's IPC
// dispatcher installed and `setup` as its setup hook, and starts the driver on it (nullopt when
// the build fails).
std::optional<platform::App> start_app(platform::headless::Driver& driver, const HostHandle& host,
                                       platform::SetupHook setup);

// Closes the back-end's input and waits until its process has ended (a hang guard of 10 s, then
// SIGKILL), so that it is gone before its folder is.
void end_backend(Host& host);

// Whether the back-end process has ended (true when none was started).
bool backend_ended(Host& host);

// Writes a whole file, making its folder. The file appears whole: a back-end that polls for it
// never reads it empty or half written.
void write_text(const std::filesystem::path& path, const std::string& text);

// Reads a whole file ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);

// Polls `done` until it holds; a hang guard only.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(30));

// Runs request_backend as a task of its own; its outcome arrives through the future.
std::future<Result<Json>> start_request(HostHandle host, Json request,
                                        Clock::duration limit = DESKTOP_RESULT_TIMEOUT);

// Keeps the UI thread of `driver` busy, from construction until release(): what is posted to it
// meanwhile waits in its queue.
class UiHold {
 public:
  explicit UiHold(platform::headless::Driver& driver);
  ~UiHold();
  UiHold(const UiHold&) = delete;
  UiHold& operator=(const UiHold&) = delete;
  // Lets the UI thread go on, after running `last` there (for instance to end the loop).
  void release(std::function<void()> last = {});

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::function<void()> last_;
  std::thread thread_;
};

// An application on the headless host with one Host in source mode: the main window "main" on the
// start page with the main webview's page-load handler, and the tray "main" (unless left out),
// the IPC dispatcher of the shell installed. Nothing is launched until the test says so.
struct LinkApp {
  struct Options {
    bool main_window = true;
    bool tray = true;
    std::vector<std::string> backend_args;
  };
  explicit LinkApp(Options options);
  LinkApp() : LinkApp(Options{}) {}
  ~LinkApp();

  // launch_backend on the UI thread, as setup and retry_backend do.
  Status launch();
  // retry_backend from the webview `label` on its current page.
  platform::headless::PendingAnswer retry(const std::string& label = "main");
  // The record of the main window.
  platform::headless::WindowState main_state();
  std::vector<Json> record() const { return read_record(data_dir); }
  // Waits until the record holds an entry for which `match` holds.
  bool record_has(const std::function<bool(const Json&)>& match);

  TempDir temp;
  std::filesystem::path data_dir;
  std::filesystem::path source_root;
  HostHandle host;
  platform::headless::Driver driver;
  std::optional<platform::App> app;
};

}  // namespace morvex::test
