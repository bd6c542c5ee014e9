// Downloads of the real engine under the shell's download policy, in windows of the whole
// application on the GTK host: the end of a download is handled whatever became of its window,
// a failed download gives back and logs exactly its own destination, and no failure goes unlogged,
// neither one before the server's answer nor one that the shell's end cuts off.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "context/app_context.h"
#include "platform/gtk/gtk_driver.h"
#include "platform/gtk/loopback_server.h"
#include "shell/policy.h"
#include "support/backend_fixture.h"

namespace morvex::platform {
namespace {

namespace fs = std::filesystem;

using test::HeldReply;
using test::HttpReply;
using test::LoopbackServer;

// The application with no window of its own; the steps open windows whose downloads go through
// the shell's policy into a fresh folder, and see every download event the policy answered.
class DownloadApp {
 public:
  explicit DownloadApp(std::string_view name)
      : dir_(test::fresh_dir(name)), folder_(dir_ / "downloads") {
    fs::create_directories(folder_);
    AppBuilder builder;
    builder.setup([](const App&) -> Status { return {}; });
    auto app = builder.build(driver_.host_ptr(),
                             context::build_app_context(context::embedded_asset_table()));
    EXPECT_TRUE(app);
    app_.emplace(*app);
    host_->data_dir = dir_ / "data";
  }

  const fs::path& folder() const { return folder_; }
  std::string log() const { return test::read_text(host_->data_dir / "logs/native-backend.log"); }

  // Points the policy at the server's origin and runs the steps on a worker thread while the loop
  // runs here; then ends as the shell does.
  void run(const LoopbackServer& server, std::function<void(const App&)> steps) {
    *host_->workbench_url.write() = *Url::parse(server.origin() + "/");
    *host_->downloads_dir.write() = folder_;
    std::thread worker([&] {
      steps(*app_);
      app_->exit(0);
    });
    EXPECT_EQ(platform::run(*app_), 0);
    worker.join();
    log_download_failures_left_out(*host_);
  }

  // A task window on `page` (a blank one by default), its downloads under the policy.
  std::optional<Window> open(const App& app, std::string label,
                             const std::string& page = "about:blank") {
    WindowSpec window;
    window.label = label;
    window.url = *Url::parse(page);
    window.title = label;
    window.inner_size = {320, 240};
    WebviewSpec webview = test::plain_webview(label, dir_ / "webview");
    webview.on_download = [this, policy = on_task_download(host_)](const Window& w,
                                                                   DownloadEvent& event) {
      const bool answer = policy(w, event);
      std::lock_guard lock(mutex_);
      if (auto* start = std::get_if<DownloadRequested>(&event)) {
        if (answer) started_.push_back(start->destination);
      } else {
        finished_.push_back(std::get<DownloadFinished>(event));
      }
      changed_.notify_all();
      return answer;
    };
    auto built = app.build_webview_window(std::move(window), std::move(webview));
    if (!built) {
      ADD_FAILURE() << built.error();
      return std::nullopt;
    }
    return *built;
  }

  // The destination of the `n`th download let go ahead (from 1), waiting for it.
  std::optional<fs::path> started(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, test::kHangGuard, [&] { return started_.size() >= n; })) {
      ADD_FAILURE() << "download " << n << " never started";
      return std::nullopt;
    }
    return started_[n - 1];
  }

  // The `n`th download that ended (from 1), waiting for it.
  std::optional<DownloadFinished> finished(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, test::kHangGuard, [&] { return finished_.size() >= n; })) {
      ADD_FAILURE() << "download " << n << " never ended";
      return std::nullopt;
    }
    return finished_[n - 1];
  }

 private:
  test::GtkDriver driver_;
  fs::path dir_;
  fs::path folder_;
  HostHandle host_ = std::make_shared<Host>();
  std::optional<App> app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<fs::path> started_;
  std::vector<DownloadFinished> finished_;
};

// Serves `name` at /`name`, the replies of its first requests held by `held`.
void serve_download(LoopbackServer& server, const std::string& name, const std::string& body,
                    std::vector<std::shared_ptr<HeldReply>> held) {
  server.route("/" + name,
               HttpReply{200,
                         "application/octet-stream",
                         {{"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                         body});
  server.hold("/" + name, std::move(held));
}

std::string content_of(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

const std::string kBody(64 * 1024, 'b');

TEST(GtkDownloads, TheEndOfADownloadWhoseWindowClosedIsHandled) {
  LoopbackServer server;
  auto held = std::make_shared<HeldReply>();
  serve_download(server, "tw.bin", kBody, {held});
  DownloadApp app("closed-window-download");
  const fs::path saved = app.folder() / "tw.bin";
  app.run(server, [&](const App& a) {
    {
      auto window = app.open(a, "task-1");
      ASSERT_TRUE(window);
      ASSERT_TRUE(window->navigate(*Url::parse(server.origin() + "/tw.bin")));
      ASSERT_EQ(app.started(1), saved);
      ASSERT_TRUE(held->wait_sent());
      // The task window closes while the download runs; nothing holds it any more.
      ASSERT_TRUE(window->destroy());
    }
    for (int i = 0; i < 500 && a.find_window("task-1"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    held->drop();
    auto failed = app.finished(1);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    EXPECT_NE(app.log().find("[download] " + server.origin() + "/tw.bin not saved as " +
                             saved.string() + ": "),
              std::string::npos)
        << app.log();
    // The name is free again: the next download of the file gets it.
    auto window = app.open(a, "task-2");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->navigate(*Url::parse(server.origin() + "/tw.bin")));
    auto done = app.finished(2);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->success) << done->error;
    EXPECT_EQ(done->path, saved);
    EXPECT_TRUE(content_of(saved) == kBody) << saved;
  });
}

// A reply that the server computes only once the test opens the gate.
class Gate {
 public:
  ~Gate() { open(); }
  // The server's side: the request has come; waits until the gate opens.
  void pass() {
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_asked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::kHangGuard, [&] { return asked_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool open_ = false;
};

// A page at /`page` that downloads /`name` through a link as it loads: the engine starts the
// download before the server has answered.
void serve_link_page(LoopbackServer& server, const std::string& page, const std::string& name) {
  server.route("/" + page, HttpReply{200,
                                     "text/html; charset=utf-8",
                                     {},
                                     "<!doctype html><a id=\"a\" href=\"/" + name +
                                         "\" download></a>"
                                         "<script>document.getElementById(\"a\").click();"
                                         "</script>"});
}

// The page at /page downloads /late.bin as it loads; the server answers it once `gate` opens.
void serve_gated_download(LoopbackServer& server, Gate& gate) {
  serve_link_page(server, "page", "late.bin");
  server.route_with("/late.bin", [&gate](const test::HttpRequest&) {
    gate.pass();
    return HttpReply{200,
                     "application/octet-stream",
                     {{"Content-Disposition", "attachment; filename=\"late.bin\""}},
                     kBody};
  });
}

TEST(GtkDownloads, ADownloadWhoseWindowClosedBeforeTheAnswerIsSaved) {
  LoopbackServer server;
  Gate gate;
  serve_gated_download(server, gate);
  DownloadApp app("closed-before-answer");
  const fs::path saved = app.folder() / "late.bin";
  app.run(server, [&](const App& a) {
    {
      auto window = app.open(a, "task-1");
      ASSERT_TRUE(window);
      ASSERT_TRUE(window->navigate(*Url::parse(server.origin() + "/page")));
      ASSERT_TRUE(gate.wait_asked());
      // The user closes the task window half a second after the click, before the server answers.
      // The engine tells the shell of a download only after its request went out, so a window
      // closed at the very instant of the request may never hear of it: that is no download of
      // its own to keep.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_TRUE(window->destroy());
    }
    for (int i = 0; i < 500 && a.find_window("task-1"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(a.find_window("task-1"));
    gate.open();
    ASSERT_EQ(app.started(1), saved);
    auto done = app.finished(1);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->success) << done->error;
    EXPECT_EQ(done->path, saved);
    EXPECT_TRUE(content_of(saved) == kBody) << saved;
  });
}

TEST(GtkDownloads, AFailedTwinDownloadGivesBackAndLogsItsOwnName) {
  LoopbackServer server;
  auto first = std::make_shared<HeldReply>();
  auto second = std::make_shared<HeldReply>();
  serve_download(server, "x.bin", kBody, {first, second});
  DownloadApp app("twin-download");
  const fs::path plain = app.folder() / "x.bin";
  const fs::path numbered = app.folder() / "x (1).bin";
  app.run(server, [&](const App& a) {
    auto window = app.open(a, "task-1");
    ASSERT_TRUE(window);
    const Url address = *Url::parse(server.origin() + "/x.bin");
    // Two downloads of one address at once.
    ASSERT_TRUE(window->navigate(address));
    ASSERT_EQ(app.started(1), plain);
    ASSERT_TRUE(first->wait_sent());
    ASSERT_TRUE(window->navigate(address));
    ASSERT_EQ(app.started(2), numbered);
    ASSERT_TRUE(second->wait_sent());

    // The second fails: its own name is logged and given back, the first keeps its own.
    second->drop();
    auto failed = app.finished(1);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    const std::string log = app.log();
    EXPECT_NE(log.find("/x.bin not saved as " + numbered.string() + ": "), std::string::npos)
        << log;
    EXPECT_EQ(log.find(" as " + plain.string() + ": "), std::string::npos) << log;
    ASSERT_TRUE(window->navigate(address));
    auto third = app.finished(2);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->success) << third->error;
    EXPECT_EQ(third->path, numbered);

    // The first ends whole under its own name.
    first->finish();
    auto whole = app.finished(3);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->success) << whole->error;
    EXPECT_EQ(whole->path, plain);
    EXPECT_TRUE(content_of(plain) == kBody) << plain;
    EXPECT_TRUE(content_of(numbered) == kBody) << numbered;
  });
}

// Waits until something is at `path` (a hang guard only).
bool wait_for_file(const fs::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + test::kHangGuard;
  while (!fs::exists(fs::symlink_status(path))) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A download whose connection breaks off before the server's answer never had a destination:
// where it would have been admitted (from the work-bench) it is logged once, without one; from
// elsewhere it stays silent.
TEST(GtkDownloads, ADownloadCutOffBeforeTheAnswerIsLoggedWhereItWouldBeAdmitted) {
  LoopbackServer server;
  LoopbackServer elsewhere;
  for (auto* origin : {&server, &elsewhere}) {
    serve_link_page(*origin, "page", "cut.bin");
    origin->cut("/cut.bin");
  }
  DownloadApp app("cut-before-answer");
  app.run(server, [&](const App& a) {
    ASSERT_TRUE(app.open(a, "task-1", elsewhere.origin() + "/page"));
    auto refused = app.finished(1);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(app.log(), "");

    ASSERT_TRUE(app.open(a, "task-2", server.origin() + "/page"));
    auto failed = app.finished(2);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->path, std::nullopt);
    const std::string log = app.log();
    const std::string line = "[download] " + server.origin() + "/cut.bin not saved: ";
    EXPECT_TRUE(log.starts_with(line)) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_GT(log.size(), line.size() + 1) << "no reason: " << log;
  });
  EXPECT_EQ(names_in(app.folder()), std::vector<std::string>{});
}

// The shell quits while six downloads run, the first still waiting for the server's answer: each
// is cancelled, what it left in the folder is removed, and each is named in the log or, past the
// first five of the minute, counted there before the shell is gone.
TEST(GtkDownloads, AQuitWhileDownloadsRunRemovesWhatTheyLeftAndLogsEveryOne) {
  Gate gate;  // outlives the server, whose thread for the request waits at it
  LoopbackServer server;
  serve_gated_download(server, gate);
  const std::vector<std::string> names = {"m1.bin", "m2.bin", "m3.bin", "m4.bin", "m5.bin"};
  std::vector<std::shared_ptr<HeldReply>> held;
  for (const auto& name : names) {
    held.push_back(std::make_shared<HeldReply>());
    serve_download(server, name, kBody, {held.back()});
  }
  DownloadApp app("quit-mid-download");
  // The user's own files stay whatever they look like.
  std::ofstream(app.folder() / "mine.bin") << "";
  std::ofstream(app.folder() / "mine.bin.wkdownload") << "mine";
  app.run(server, [&](const App& a) {
    ASSERT_TRUE(app.open(a, "task-1", server.origin() + "/page"));
    ASSERT_TRUE(gate.wait_asked());
    auto window = app.open(a, "task-2");
    ASSERT_TRUE(window);
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE(window->navigate(*Url::parse(server.origin() + "/" + names[i])));
      ASSERT_EQ(app.started(i + 1), app.folder() / names[i]);
      ASSERT_TRUE(held[i]->wait_sent());
      ASSERT_TRUE(wait_for_file(app.folder() / (names[i] + ".wkdownload")));
    }
    // The steps end here: the application quits while all six run.
  });
  gate.open();
  EXPECT_EQ(names_in(app.folder()), (std::vector<std::string>{"mine.bin", "mine.bin.wkdownload"}));
  EXPECT_EQ(content_of(app.folder() / "mine.bin.wkdownload"), "mine");
  for (std::size_t n = 1; n <= names.size() + 1; ++n) {
    auto ended = app.finished(n);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->success);
  }
  const std::string quit = ": the shell quit before the download ended";
  std::vector<std::string> expected = {"[download] " + server.origin() + "/late.bin not saved" +
                                       quit};
  for (std::size_t i = 0; i < 4; ++i) {
    expected.push_back("[download] " + server.origin() + "/" + names[i] + " not saved as " +
                       (app.folder() / names[i]).string() + quit);
  }
  expected.push_back("[download] 1 more failed within the same minute, left out of the log");
  std::vector<std::string> lines;
  std::istringstream log(app.log());
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  EXPECT_EQ(lines, expected);
}

TEST(GtkDownloads, TheEnginesFilesBesideANameMakeItTaken) {
  LoopbackServer server;
  DownloadApp app("working-names");
  const fs::path outside = app.folder().parent_path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "target") << "outside";
  const fs::path& folder = app.folder();
  struct Case {
    std::string name;
    std::function<void(const fs::path& working)> plant;  // at NAME.wkdownload
  };
  const Case cases[] = {
      {"z.bin", [&](const fs::path& at) { fs::create_symlink(outside / "target", at); }},
      {"y.bin", [&](const fs::path& at) { fs::create_symlink(outside / "missing", at); }},
      {"q.bin", [&](const fs::path& at) { std::ofstream(at) << "mine"; }},
      {"w.bin", [&](const fs::path& at) { std::ofstream(at.string() + "~") << "mine"; }},
  };
  for (const auto& [name, plant] : cases) {
    serve_download(server, name, kBody, {});
    plant(folder / (name + ".wkdownload"));
  }
  app.run(server, [&](const App& a) {
    auto window = app.open(a, "task-1");
    ASSERT_TRUE(window);
    std::size_t n = 0;
    for (const auto& [name, plant] : cases) {
      ASSERT_TRUE(window->navigate(*Url::parse(server.origin() + "/" + name)));
      auto done = app.finished(++n);
      ASSERT_TRUE(done) << name;
      EXPECT_TRUE(done->success) << name << ": " << done->error;
      const fs::path numbered =
          folder / (fs::path(name).stem().string() + " (1)" + fs::path(name).extension().string());
      EXPECT_EQ(done->path, numbered) << name;
      EXPECT_FALSE(fs::is_symlink(numbered)) << numbered;
      EXPECT_TRUE(content_of(numbered) == kBody) << numbered;
    }
  });
  // Nothing outside the folder was written, and nothing of the user's was moved aside.
  EXPECT_TRUE(content_of(outside / "target") == "outside");
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
  EXPECT_EQ(content_of(folder / "q.bin.wkdownload"), "mine");
  EXPECT_EQ(content_of(folder / "w.bin.wkdownload~"), "mine");
  for (const char* name : {"z.bin", "y.bin", "q.bin"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / (std::string(name) + ".wkdownload~"))))
        << name;
  }
}

}  // namespace
}  // namespace morvex::platform
