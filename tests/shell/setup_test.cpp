/*
 * Tests setup_shell on the headless platform through the ShellApp fixture. It checks that the main
 * window gets its webview settings, bridge script and default placement, that the tray follows,
 * and that the back-end is launched last. It checks that a background start keeps the window
 * hidden, and how a failed or lost back-end link ends up as a message on the start page. It also
 * checks that a data directory that cannot be made stops setup before any window is made, and ends
 * the process when that error is returned from a real setup hook. Effects that happen later are
 * awaited by polling with test::eventually.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "host/launch.h"
#include "host/origin.h"
#include "host/session.h"
#include "shell/bridge.h"
#include "shell/shell_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using test::ShellApp;
using test::ShellOptions;

TEST(ShellSetup, BuildsTheShellInOrderAndLaunchesTheBackend) {
  ShellApp shell;
  // The fixture's hook stores setup_shell's status here and itself returns success, so a setup
  // failure shows up in this status and does not stop the app.
  ASSERT_TRUE(shell.setup_result) << shell.setup_result.error();

  auto main = shell.main_state();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.webview_label, "main");
  EXPECT_EQ(main.title, "Morvex Agent");
  EXPECT_EQ(main.url, "morvex://app.morvex.localhost/index.html");
  EXPECT_EQ(main.data_directory, shell.data_dir / "native-webview");
  EXPECT_EQ(main.browser_args,
            "--disable-background-networking --disable-sync --no-first-run "
            "--proxy-server=http://127.0.0.1:1 "
            "--proxy-bypass-list=127.0.0.1;ipc.morvex.localhost;app.morvex.localhost");
  ASSERT_FALSE(main.init_scripts.empty());
  // Only the last init script is pinned to the bridge, so scripts added before it leave this check
  // intact.
  EXPECT_EQ(main.init_scripts.back().source, BRIDGE_SCRIPT);
  EXPECT_TRUE(main.init_scripts.back().main_frame_only);
  ASSERT_TRUE(main.min_inner_size);
  EXPECT_EQ(*main.min_inner_size, (platform::PhysicalSize{640, 480}));

  // Created hidden, given the default placement (no file yet), then shown.
  EXPECT_EQ(main.position, (platform::PhysicalPosition{240, 130}));
  EXPECT_EQ(main.outer_size, (platform::PhysicalSize{1440, 780}));
  EXPECT_FALSE(main.maximized);
  EXPECT_TRUE(main.visible);
  // Only the first recorded show or hide call is pinned; later entries may follow it.
  ASSERT_FALSE(main.shown_hidden.empty());
  EXPECT_EQ(main.shown_hidden.front(), "show");

  auto tray = shell.driver.tray("main");
  ASSERT_TRUE(tray) << tray.error();
  // The tray's content is checked item by item in tray_test; here it only has to exist with its
  // four items.
  EXPECT_EQ(tray->menu.items.size(), 4u);

  // Last of all, the back-end was launched.
  EXPECT_TRUE(test::eventually([&] {
    // The test back-end appends entries to a record in the data directory, and a "start" entry
    // means it ran; if none appears before polling gives up, the back-end log is printed.
    for (const auto& entry : test::read_record(shell.data_dir)) {
      if (entry.value("kind", "") == "start") return true;
    }
    return false;
  })) << test::read_text(shell.data_dir / "logs/native-backend.log");
}

TEST(ShellSetup, BackgroundKeepsTheWindowHidden) {
  ShellOptions options;
  options.background = true;
  ShellApp shell(options);
  ASSERT_TRUE(shell.setup_result) << shell.setup_result.error();
  auto main = shell.main_state();
  // Neither shown now nor ever shown, yet the tray below exists, so the window can still be
  // brought back.
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.shown_hidden.empty());
  EXPECT_TRUE(shell.driver.tray("main"));
}

// The same URL the first test expects the main window to load; the connection-lost tests expect
// the window to return to it.
const std::string kStartPage = "morvex://app.morvex.localhost/index.html";

TEST(ShellSetup, AFailedLaunchShowsTheMessageAndRetryEvenInTheBackground) {
  ShellOptions options;
  options.background = true;
  options.interpreter = false;
  // The start page is still loading when the launch fails.
  options.headless.hold_page_loads = true;
  ShellApp shell(options);
  ASSERT_TRUE(shell.setup_result) << shell.setup_result.error();
  // The load is finished only after setup has returned, so the launch failure lands while the page
  // still loads and the message must wait for the page.
  ASSERT_TRUE(shell.driver.finish_page_load("main"));
  auto main = shell.main_state();
  // The failure overrides the background start: the window is shown so the message can be seen.
  EXPECT_TRUE(main.visible);
  EXPECT_EQ(main.url, kStartPage);
  EXPECT_EQ(main.page_scripts,
            std::vector<std::string>{connection_lost_script(kBackendStartFailedText)});
  EXPECT_TRUE(shell.driver.tray("main"));
}

// The main window ends up showing the lost link's message with the retry button, whatever its
// webview was doing when the link failed; page loads are held so the test ends each one.
TEST(ShellConnectionLost, ABackendThatEndsWhileTheStartPageLoadsIsShownOnceItHasLoaded) {
  ShellOptions options;
  options.background = true;
  // No steps and then "exit": the back-end ends right after it starts, while the start page is
  // still held loading.
  options.script = Json{{"steps", Json::array()}, {"then", "exit"}};
  options.headless.hold_page_loads = true;
  ShellApp shell(options);
  ASSERT_TRUE(shell.setup_result) << shell.setup_result.error();
  // Shown by the lost link, which has then done all it does at once.
  ASSERT_TRUE(test::eventually([&] { return shell.main_state().visible; }));
  // Once the page has loaded, the stopped message must have run on it exactly once.
  ASSERT_TRUE(shell.driver.finish_page_load("main"));
  auto main = shell.main_state();
  EXPECT_EQ(main.url, kStartPage);
  EXPECT_EQ(main.page_scripts,
            std::vector<std::string>{connection_lost_script(kBackendStoppedText)});
}

TEST(ShellConnectionLost, AnErrorPageOnTheWayToTheWorkbenchGivesWayToTheStartPage) {
  ShellOptions options;
  // The back-end waits for a file named "go" before announcing the work-bench origin, so the test
  // decides when the navigation begins.
  options.script =
      Json{{"steps",
            {{{"await_file", "go"}},
             {{"send_json", {{"event", "ready"}, {"origin", "http://127.0.0.1:43000"}}}}}},
           {"then", "exit"}};
  options.headless.hold_page_loads = true;
  ShellApp shell(options);
  ASSERT_TRUE(shell.setup_result) << shell.setup_result.error();
  ASSERT_TRUE(shell.driver.finish_page_load("main"));
  // The back-end announces the work-bench and ends while the navigation there is under way; the
  // engine then shows its error page for the work-bench.
  test::write_text(shell.data_dir / "go", "");
  const std::string lost = connection_lost_script(kBackendStoppedText);
  // The shell adds a trailing slash to the announced origin; the lost-link script must already
  // appear among the scripts run while that URL is current.
  ASSERT_TRUE(test::eventually([&] {
    auto main = shell.main_state();
    return main.url == "http://127.0.0.1:43000/" &&
           std::count(main.scripts.begin(), main.scripts.end(), lost) > 0;
  }));
  // Failing this load puts up the engine's error page, and the shell answers by going back to the
  // start page at once.
  ASSERT_TRUE(shell.driver.finish_page_load("main", /*failed=*/true));
  ASSERT_EQ(shell.main_state().url, kStartPage);
  ASSERT_TRUE(shell.driver.finish_page_load("main"));
  // On the reloaded start page the message runs exactly once, not once for each page it passed
  // through.
  EXPECT_EQ(shell.main_state().page_scripts, std::vector<std::string>{lost});

  // Retry works, and the message stays behind once the new back-end is ready.
  ASSERT_TRUE(test::eventually([&] { return shell.backend_ended(); }));
  // The next back-end announces a different port and then waits, so it stays up for the rest of
  // the test.
  test::write_script(
      shell.data_dir,
      {{"steps", {{{"send_json", {{"event", "ready"}, {"origin", "http://127.0.0.1:43001"}}}}}},
       {"then", "wait"}});
  // retry_backend is invoked as if from the main window's webview and answers with JSON null.
  EXPECT_EQ(shell.driver.invoke_here("main", "retry_backend").wait(), Json(nullptr));
  ASSERT_TRUE(
      test::eventually([&] { return shell.main_state().url == "http://127.0.0.1:43001/"; }));
  ASSERT_TRUE(shell.driver.finish_page_load("main"));
  ASSERT_TRUE(shell.driver.sync());
  auto main = shell.main_state();
  // With the new back-end ready, neither the error page nor the message is left on the work-bench.
  EXPECT_FALSE(main.error_page);
  EXPECT_TRUE(main.page_scripts.empty());
}

TEST(ShellSetup, ADataDirectoryThatCannotBeMadeStopsBeforeAnyWindow) {
  ShellApp shell;
  ASSERT_TRUE(shell.setup_result);
  auto blocked = std::make_shared<Host>();
  // This path lies under a regular file, so the data directory cannot be created.
  blocked->data_dir = shell.temp.path() / "a-file" / "data";
  std::ofstream(shell.temp.path() / "a-file") << "x";
  auto windows_before = shell.driver.window_labels().size();
  // A second setup_shell runs on the UI thread with its own Host; the first assertion checks that
  // the call ran, the second that it failed.
  auto outcome = shell.driver.on_ui([&] { return setup_shell(*shell.app, blocked, false); });
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_FALSE(outcome->error().empty());
  // No window is added by the failed setup.
  EXPECT_EQ(shell.driver.window_labels().size(), windows_before);
  // backend_process is reached through lock(), and an empty value means no back-end was launched.
  EXPECT_FALSE(blocked->backend_process.lock()->has_value());
}

TEST(ShellSetupDeathTest, ADataDirectoryThatCannotBeMadeIsFatal) {
  // The threadsafe style re-runs the test binary for the child process, so the driver's threads
  // are not forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir temp;
  std::ofstream(temp.path() / "a-file") << "x";
  // The whole app is built in the child process, and here setup_shell's error is returned from the
  // setup hook itself; the process must then exit with this code and print this message prefix.
  EXPECT_EXIT(
      {
        auto host = std::make_shared<Host>();
        host->data_dir = temp.path() / "a-file" / "data";
        platform::headless::Driver driver;
        platform::AppBuilder builder;
        builder.manage<Host>(host);
        builder.setup([host](const platform::App& app) { return setup_shell(app, host, false); });
        auto app = builder.build(driver.host(),
                                 context::build_app_context(context::embedded_asset_table()));
        if (app) driver.start(*app);
        driver.join();
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: error encountered during setup hook: ");
}

}  // namespace
}  // namespace morvex
