// The back-end link under pressure, over real pipes with the scripted test back-end: a back-end
// that stops reading its input holds up only the requests that write to it, and one that floods
// the shell with events is held back by the pipe instead of queueing work without bound.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "host/origin.h"
#include "host/requests.h"
#include "host/session.h"
#include "support/backend_fixture.h"

namespace morvex {
namespace {

using namespace std::chrono_literals;
using test::LinkApp;

// A hang guard only: a sound shell answers long before.
constexpr auto kPrompt = 10s;

constexpr std::string_view kTimeoutText = "桌面操作等待超时，请检查任务状态后再操作";

Json desktop_request(const std::string& command, std::size_t payload_bytes) {
  return {
      {"method", "desktop"}, {"command", command}, {"payload", std::string(payload_bytes, 'x')}};
}

template <class T>
bool prompt(std::future<T>& future) {
  return future.wait_for(kPrompt) == std::future_status::ready;
}

// Lines queued on the current writer and not yet finished.
std::size_t queued_lines(Host& host) {
  auto writer = host.backend_writer.lock();
  return writer->has_value() ? (*writer)->lines()->queued() : 0;
}

// A back-end that reads nothing until the file "read" appears in its data directory.
void launch_stalled(LinkApp& link, const std::string& then) {
  test::write_script(link.data_dir,
                     {{"read_after", "read"}, {"steps", Json::array()}, {"then", then}});
  ASSERT_TRUE(link.launch());
}

void resume_reading(LinkApp& link) {
  test::write_text(link.data_dir / "read", "");
}

TEST(StalledBackend, HoldsUpOnlyTheRequestsThatWriteToIt) {
  LinkApp link;
  ASSERT_NO_FATAL_FAILURE(launch_stalled(link, "echo"));
  std::vector<std::future<Result<Json>>> big;
  for (int i = 0; i < 30; ++i) {
    big.push_back(
        test::start_request(link.host, desktop_request("big-" + std::to_string(i), 100'000)));
  }
  // Meanwhile the rest of the shell goes on: other async tasks run, and the UI thread sends a
  // request and forgets it, as the tray does.
  auto others = std::async(std::launch::async, [&] {
    rt::block_on([]() -> rt::Task<void> { co_return; }());
    auto sent = link.driver.on_ui([&] {
      return send_backend_request(*link.host, {{"method", "tray"}, {"command", "show"}})
          .has_value();
    });
    return sent && *sent;
  });
  const bool went_on = prompt(others);
  resume_reading(link);
  ASSERT_TRUE(went_on);
  EXPECT_TRUE(others.get());

  for (std::size_t i = 0; i < big.size(); ++i) {
    ASSERT_TRUE(prompt(big[i]));
    auto reply = big[i].get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["command"], "big-" + std::to_string(i));
    EXPECT_EQ((*reply)["payload"].get_ref<const std::string&>().size(), 100'000u);
  }
  // Every line arrived whole and on its own, though thirty were written at once.
  ASSERT_TRUE(
      test::eventually([&] { return test::recorded_request_lines(link.data_dir).size() == 31; }));
  for (const std::string& line : test::recorded_request_lines(link.data_dir)) {
    EXPECT_TRUE(parse_json(line).has_value()) << line.substr(0, 80);
  }
}

// The limit runs from the call, the wait for room in the pipe included. A line that has begun is
// finished all the same; one that has not is taken back, so the back-end never sees it.
TEST(StalledBackend, TheLimitRunsFromTheCallAndOnlyUnbegunLinesAreTakenBack) {
  LinkApp link;
  ASSERT_NO_FATAL_FAILURE(launch_stalled(link, "echo"));
  // More than the pipe holds: it begins and cannot finish.
  auto begun = test::start_request(link.host, desktop_request("begun", 3'000'000), 300ms);
  ASSERT_TRUE(test::eventually([&] { return queued_lines(*link.host) == 1; }));
  auto unbegun = test::start_request(link.host, desktop_request("unbegun", 10), 300ms);
  ASSERT_TRUE(prompt(begun));
  ASSERT_TRUE(prompt(unbegun));
  EXPECT_EQ(begun.get(), fail(std::string(kTimeoutText)));
  EXPECT_EQ(unbegun.get(), fail(std::string(kTimeoutText)));
  EXPECT_TRUE(link.host->pending_replies.lock()->empty());

  resume_reading(link);
  auto after = rt::block_on(request_backend(link.host, desktop_request("after", 10)));
  ASSERT_TRUE(after) << after.error();
  std::vector<std::string> commands;
  for (const Json& request : test::recorded_requests(link.data_dir)) {
    commands.push_back(request.value("command", ""));
    if (request["command"] == "begun") {
      EXPECT_EQ(request["payload"].get_ref<const std::string&>().size(), 3'000'000u);
    }
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"begun", "after"}));
}

TEST(StalledBackend, ConnectionLostFailsTheRequestsWaitingToWriteAtOnce) {
  LinkApp link;
  ASSERT_NO_FATAL_FAILURE(launch_stalled(link, "wait"));
  auto begun = test::start_request(link.host, desktop_request("begun", 3'000'000));
  ASSERT_TRUE(test::eventually([&] { return queued_lines(*link.host) == 1; }));
  auto waiting = test::start_request(link.host, desktop_request("waiting", 10));
  ASSERT_TRUE(test::eventually([&] { return queued_lines(*link.host) == 2; }));

  auto lost = std::async(std::launch::async, [&] {
    return link.driver.on_ui([&] { show_connection_lost(*link.app, *link.host, "断了"); });
  });
  const bool shown = prompt(lost);
  const bool failed = prompt(begun) && prompt(waiting);
  resume_reading(link);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(failed);
  EXPECT_EQ(begun.get(), fail("工作台连接已中断"));
  EXPECT_EQ(waiting.get(), fail("工作台连接已中断"));
  EXPECT_FALSE(link.host->backend_writer.lock()->has_value());
  EXPECT_TRUE(link.host->pending_replies.lock()->empty());
}

// A back-end that floods events while the UI thread is busy: {"event":"show"} many times, then
// "hide", then a marker.
void launch_flood(LinkApp& link, int count) {
  test::write_script(link.data_dir,
                     {{"steps",
                       {{{"await_file", "go"}},
                        {{"send_many", {{"line", R"({"event":"show"})"}, {"count", count}}}},
                        {{"send", R"({"event":"hide"})"}},
                        {{"send", R"({"event":"activity","count":999})"}}}},
                      {"then", "wait"}});
  ASSERT_TRUE(link.launch());
}

bool flood_sent(LinkApp& link) {
  for (const Json& entry : link.record()) {
    if (entry["kind"] == "sent") return true;
  }
  return false;
}

TEST(EventFlood, TheSessionWaitsForTheUiThreadAndTheBackendForThePipe) {
  LinkApp link;
  ASSERT_NO_FATAL_FAILURE(launch_flood(link, 20'000));
  test::UiHold hold(link.driver);
  test::write_text(link.data_dir / "go", "");
  ASSERT_TRUE(test::eventually([&] { return link.driver.host()->queued() >= kUiBacklogLines; }));
  // Room for the flood to go on, were anything to let it.
  test::eventually([&] { return flood_sent(link); }, 1s);
  // Each "show" posts three window operations and the session's marker.
  EXPECT_LE(link.driver.host()->queued(), 4 * kUiBacklogLines);
  EXPECT_FALSE(flood_sent(link));

  hold.release();
  ASSERT_TRUE(test::eventually([&] {
    auto tray = link.driver.tray("main");
    return tray && tray->tooltip == "Morvex Agent · 正在运行 999 个任务";
  }));
  auto shown_hidden = link.main_state().shown_hidden;
  ASSERT_FALSE(shown_hidden.empty());
  EXPECT_EQ(shown_hidden.back(), "hide");
}

TEST(EventFlood, WorkThatNeverRunsGivesItsPlaceBack) {
  LinkApp link;
  ASSERT_NO_FATAL_FAILURE(launch_flood(link, 2'000));
  test::UiHold hold(link.driver);
  test::write_text(link.data_dir / "go", "");
  ASSERT_TRUE(test::eventually([&] { return link.driver.host()->queued() >= kUiBacklogLines; }));
  // The loop ends with the session's work still queued: that work is dropped unrun, and the
  // session reads on.
  hold.release([&] { link.app->exit(0); });
  EXPECT_EQ(link.driver.join(), 0);
  EXPECT_TRUE(test::eventually([&] { return flood_sent(link); }));
}

}  // namespace
}  // namespace morvex
