// The program as start-up wires it (the fixtures wire it the same way): what the back-end link
// needs done in windows reaches the task windows.
#include <gtest/gtest.h>

#include <string>

#include "host/host.h"
#include "support/desktop_fixture.h"

namespace morvex {
namespace {

TEST(Wiring, TheBackendsEndClosesEveryTaskWindow) {
  test::DesktopApp desk;
  const std::string first = desk.open_task_window(test::workbench("/a"));
  const std::string second = desk.open_task_window(test::workbench("/b"));

  test::end_backend(*desk.link.host);
  EXPECT_TRUE(test::eventually([&] {
    return desk.link.driver.window(first)->destroyed && desk.link.driver.window(second)->destroyed;
  }));
  EXPECT_FALSE(desk.link.host->workbench_ready.load());
  EXPECT_FALSE(desk.link.driver.window("main")->destroyed);
}

}  // namespace
}  // namespace morvex
