// Downloads of the real engine under the shell's download policy, in windows of the whole
// application on the GTK host: the end of a download is handled whatever became of its window,
// and a failed download gives back and logs exactly its own destination.
#include <gtest/gtest.h>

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
  // runs here.
  void run(const LoopbackServer& server, std::function<void(const App&)> steps) {
    *host_->workbench_url.write() = *Url::parse(server.origin() + "/");
    *host_->downloads_dir.write() = folder_;
    std::thread worker([&] {
      steps(*app_);
      app_->exit(0);
    });
    EXPECT_EQ(platform::run(*app_), 0);
    worker.join();
  }

  // A task window on a blank page, its downloads under the policy.
  std::optional<Window> open(const App& app, std::string label) {
    WindowSpec window;
    window.label = label;
    window.url = *Url::parse("about:blank");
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

}  // namespace
}  // namespace morvex::platform
