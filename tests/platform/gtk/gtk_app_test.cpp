// The whole application on the GTK host: the real context and start page, the common layer's
// access check and dispatcher, and the start page's failure hook and retry button.
#include <gtest/gtest.h>

#include "context/app_context.h"
#include "platform/gtk/gtk_driver.h"

namespace morvex::platform {
namespace {

using namespace std::chrono_literals;

// Reports of the start page arrive as desktop_command calls (admitted for the main window's own
// pages); retry_backend is refused the way the back-end link refuses it while the work-bench runs.
class StartPageApp {
 public:
  StartPageApp() {
    AppBuilder builder;
    builder.invoke_handler([this](const Invoke& invoke) {
      if (invoke.command() == "retry_backend") {
        invoke.reject("工作台正在运行");
        return true;
      }
      if (invoke.command() != "desktop_command") return false;
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(invoke.arguments());
        changed_.notify_all();
      }
      invoke.resolve(nullptr);
      return true;
    });
    builder.setup([this](const App& app) -> Status {
      WindowSpec window;
      window.label = "main";
      window.title = "Morvex Agent";
      window.inner_size = {640, 480};
      WebviewSpec webview;
      webview.label = "main";
      webview.data_directory = test::fresh_dir("app");
      webview.browser_args = std::string(test::kBrowserArgs);
      auto built = app.build_webview_window(std::move(window), std::move(webview));
      if (!built) return fail(built.error());
      return {};
    });
    auto app = builder.build(driver_.host_ptr(),
                             context::build_app_context(context::embedded_asset_table()));
    EXPECT_TRUE(app);
    app_.emplace(*app);
  }

  // Runs the steps on a worker thread with the main window; the loop runs here.
  void run(std::function<void(const Window&)> steps) {
    std::thread worker([&] {
      // The setup hook builds the window on the UI thread; a busy machine may take a while.
      std::optional<Window> main;
      const auto give_up = std::chrono::steady_clock::now() + test::kHangGuard;
      while (!main && std::chrono::steady_clock::now() < give_up) {
        main = app_->find_window("main");
        if (!main) std::this_thread::sleep_for(10ms);
      }
      if (main) {
        steps(*main);
      } else {
        ADD_FAILURE() << "no main window";
      }
      app_->exit(0);
    });
    EXPECT_EQ(platform::run(*app_), 0);
    worker.join();
  }

  // Evaluates `expression` in the page (after `setup`) and waits for its value as a report.
  Json ask(const Window& main, std::string_view setup, std::string_view expression) {
    std::size_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = reports_.size();
    }
    EXPECT_TRUE(main.eval(std::string(setup) +
                          ";window.__MORVEX__.invoke('desktop_command', { command: 'report', "
                          "payload: (" +
                          std::string(expression) + ") });"));
    // A late probe of wait_for_start_page may land first: the answer is the next "report".
    std::unique_lock lock(mutex_);
    std::size_t found = seen;
    const auto answered = [&] {
      for (; found < reports_.size(); ++found) {
        const Json& report = reports_[found];
        if (report.is_object() && report.value("command", "") == "report") return true;
      }
      return false;
    };
    if (!changed_.wait_for(lock, test::kHangGuard, answered)) {
      ADD_FAILURE() << "no report for " << expression;
      return nullptr;
    }
    return reports_[found].value("payload", Json());
  }

  // Waits until the start page's script has run.
  void wait_for_start_page(const Window& main) {
    for (int i = 0; i < 100; ++i) {
      std::size_t seen;
      {
        std::lock_guard lock(mutex_);
        seen = reports_.size();
      }
      (void)main.eval(
          "if (window.morvexNativeError) window.__MORVEX__.invoke('desktop_command', "
          "{ command: 'loaded' });");
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, 250ms, [&] { return reports_.size() > seen; })) return;
    }
    ADD_FAILURE() << "the start page never ran its script";
  }

 private:
  test::GtkDriver driver_;
  std::optional<App> app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> reports_;
};

TEST(GtkApp, StartPageHookRetryAndAccessRefusals) {
  StartPageApp app;
  app.run([&](const Window& main) {
    app.wait_for_start_page(main);
    auto url = main.url();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "morvex://app.morvex.localhost/index.html");

    // Opening state; the page's style applies (its nonce was accepted).
    EXPECT_EQ(app.ask(main, "", "document.getElementById('status').textContent"),
              "正在打开工作台…");
    EXPECT_EQ(app.ask(main, "", "getComputedStyle(document.getElementById('retry')).display"),
              "none");
    EXPECT_EQ(app.ask(main, "", "getComputedStyle(document.body).backgroundColor"),
              "rgb(250, 248, 245)");

    // The hook shows markup as text, hides the progress bar and shows the retry button.
    auto failed = app.ask(main, "window.morvexNativeError('<b>后端</b> 已停止')",
                          "{ text: document.getElementById('status').textContent,"
                          "  children: document.getElementById('status').children.length,"
                          "  progress: document.getElementById('progress').hidden,"
                          "  retry: getComputedStyle(document.getElementById('retry')).display }");
    EXPECT_EQ(failed["text"], "<b>后端</b> 已停止");
    EXPECT_EQ(failed["children"], 0);
    EXPECT_EQ(failed["progress"], true);
    EXPECT_NE(failed["retry"], "none");

    // A rejected retry shows the rejection text.
    (void)main.eval("document.getElementById('retry').click();");
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
      shown =
          app.ask(main, "", "document.getElementById('status').textContent") == "工作台正在运行";
      if (!shown) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(shown);

    // The access check's refusal, and the host's answer for an admitted host command.
    auto refusals = app.ask(
        main,
        "window.__refusals = {};"
        "window.__MORVEX__.invoke('set_title').catch((e) => window.__refusals.acl = e);"
        "window.__MORVEX__.invoke('plugin:window|title').catch((e) => window.__refusals.host = e)",
        "null");
    (void)refusals;
    Json texts;
    for (int i = 0; i < 100; ++i) {
      texts = app.ask(main, "", "window.__refusals");
      if (texts.size() == 2) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(texts["acl"], "Command set_title not allowed by ACL");
    EXPECT_EQ(texts["host"], "Command plugin:window|title not found");

    // The start page's CSP: inline script is blocked, and every load carries a new style nonce.
    EXPECT_EQ(app.ask(main,
                      "const inline = document.createElement('script');"
                      "inline.textContent = 'window.__inlineRan = true';"
                      "document.head.appendChild(inline)",
                      "window.__inlineRan === true"),
              false);
    auto first = app.ask(main, "", "document.querySelector('style').nonce");
    (void)main.eval("location.reload();");
    Json second = first;
    for (int i = 0; i < 100 && second == first; ++i) {
      std::this_thread::sleep_for(50ms);
      app.wait_for_start_page(main);
      second = app.ask(main, "", "document.querySelector('style').nonce");
    }
    ASSERT_TRUE(first.is_string() && second.is_string());
    EXPECT_FALSE(first.get<std::string>().empty());
    EXPECT_NE(first, second);
  });
}

}  // namespace
}  // namespace morvex::platform
