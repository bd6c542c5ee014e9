// The GTK host's tray on an X display with an X tray of the test's own and no StatusNotifier
// watcher: the icon counts as shown while the X tray has it embedded, and the tray reports when
// that changes. It runs with the window-manager tests, on a display of their own, so that the X
// tray reaches no other test's icon.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/gtk/gtk_driver.h"
#include "platform/gtk/sni_watcher.h"
#include "support/x11_probe.h"
#include "support/x11_tray.h"

namespace morvex::platform {
namespace {

using test::GtkDriver;

TEST(GtkXTray, TheIconIsShownWhileAnXTrayHasItAndTheTraySaysWhenThatChanges) {
  test::XProbe x;
  if (!x.ok() || !x.window_manager()) GTEST_SKIP() << "needs the display of its own (scripts/test)";
  test::SessionBus bus;  // no StatusNotifier watcher on it: the X tray alone
  std::optional<test::XTray> x_tray(std::in_place);
  ASSERT_TRUE(x_tray->ok()) << "another X tray runs";
  GtkDriver driver;
  std::mutex mutex;
  std::vector<bool> reports;
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return reports;
  };
  driver.run([&](GtkDriver& d) {
    std::unique_ptr<NativeTray>* tray = nullptr;
    auto made = d.ui([&] {
      TraySpec spec;
      spec.id = "main";
      spec.icon = {std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16};
      spec.tooltip = "Morvex Agent";
      spec.menu.items = {{"show", "显示", true}};
      auto built = d.host().create_tray(
          spec, [](const std::string&) {}, [](const TrayIconEvent&) {},
          [&](bool shown) {
            std::lock_guard lock(mutex);
            reports.push_back(shown);
          });
      if (!built) return false;
      tray = new std::unique_ptr<NativeTray>(std::move(*built));
      return true;
    });
    ASSERT_TRUE(made && *made);
    auto visible = [&] { return d.ui([&] { return (*tray)->is_visible(); }).value_or(false); };

    EXPECT_TRUE(d.wait_until([&] { return seen() == std::vector<bool>{true}; }));
    EXPECT_TRUE(visible());
    EXPECT_EQ(x_tray->docked(), 1);

    x_tray.reset();  // the tray's selection owner goes
    EXPECT_TRUE(d.wait_until([&] { return seen() == std::vector<bool>{true, false}; }));
    EXPECT_FALSE(visible());

    x_tray.emplace();  // a panel starts again
    ASSERT_TRUE(x_tray->ok());
    EXPECT_TRUE(d.wait_until([&] { return seen() == std::vector<bool>{true, false, true}; }));
    EXPECT_TRUE(visible());
    (void)d.ui([&] {
      delete tray;
      return 0;
    });
  });
}

}  // namespace
}  // namespace morvex::platform
