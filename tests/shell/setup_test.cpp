#include "shell/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "context/app_context.h"
#include "host/launch.h"
#include "host/origin.h"
#include "shell/bridge.h"
#include "shell/shell_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using test::ShellApp;
using test::ShellOptions;

TEST(ShellSetup, BuildsTheShellInOrderAndLaunchesTheBackend) {
  ShellApp shell;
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
  EXPECT_EQ(main.init_scripts.back().source, BRIDGE_SCRIPT);
  EXPECT_TRUE(main.init_scripts.back().main_frame_only);
  ASSERT_TRUE(main.min_inner_size);
  EXPECT_EQ(*main.min_inner_size, (platform::PhysicalSize{640, 480}));

  // Created hidden, given the default placement (no file yet), then shown.
  EXPECT_EQ(main.position, (platform::PhysicalPosition{240, 130}));
  EXPECT_EQ(main.outer_size, (platform::PhysicalSize{1440, 780}));
  EXPECT_FALSE(main.maximized);
  EXPECT_TRUE(main.visible);
  ASSERT_FALSE(main.shown_hidden.empty());
  EXPECT_EQ(main.shown_hidden.front(), "show");

  auto tray = shell.driver.tray("main");
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(tray->menu.items.size(), 4u);

  // Last of all, the back-end was launched.
  EXPECT_TRUE(test::eventually([&] {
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
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.shown_hidden.empty());
  EXPECT_TRUE(shell.driver.tray("main"));
}

TEST(ShellSetup, AFailedLaunchShowsTheMessageAndRetryEvenInTheBackground) {
  ShellOptions options;
  options.background = true;
  options.interpreter = false;
  ShellApp shell(options);
  ASSERT_TRUE(shell.setup_result) << shell.setup_result.error();
  ASSERT_TRUE(shell.driver.sync());
  auto main = shell.main_state();
  EXPECT_TRUE(main.visible);
  ASSERT_FALSE(main.scripts.empty());
  EXPECT_EQ(main.scripts.back(), connection_lost_script(kBackendStartFailedText));
  EXPECT_TRUE(shell.driver.tray("main"));
}

TEST(ShellSetup, ADataDirectoryThatCannotBeMadeStopsBeforeAnyWindow) {
  ShellApp shell;
  ASSERT_TRUE(shell.setup_result);
  auto blocked = std::make_shared<Host>();
  blocked->data_dir = shell.temp.path() / "a-file" / "data";
  std::ofstream(shell.temp.path() / "a-file") << "x";
  auto windows_before = shell.driver.window_labels().size();
  auto outcome = shell.driver.on_ui([&] { return setup_shell(*shell.app, blocked, false); });
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_FALSE(outcome->error().empty());
  EXPECT_EQ(shell.driver.window_labels().size(), windows_before);
  EXPECT_FALSE(blocked->backend_process.lock()->has_value());
}

TEST(ShellSetupDeathTest, ADataDirectoryThatCannotBeMadeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir temp;
  std::ofstream(temp.path() / "a-file") << "x";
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
