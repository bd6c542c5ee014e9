// request_backend_then: the outcome of a request handed to a thread of the caller's choice, with
// the scripted test back-end over real pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/requests.h"
#include "support/backend_fixture.h"

namespace morvex {
namespace {

using namespace std::chrono_literals;
using test::LinkApp;

// A completion thread run by the test's own thread: closures wait in a queue until run(), and
// each post notes whether it came from a runtime worker. A post after the test is kept unrun.
class TestThread {
 public:
  CompletionThread handle() const {
    return CompletionThread{
        [state = state_](std::function<void()> work) {
          std::lock_guard lock(state->mutex);
          state->queue.push_back(std::move(work));
          if (rt::detail::on_runtime_worker()) state->posted_by_worker = true;
          state->changed.notify_all();
          return true;
        },
        [owner = std::this_thread::get_id()] { return std::this_thread::get_id() == owner; }};
  }

  // Runs queued closures until `done` holds (a hang guard of 30 s).
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_until(lock, limit, [&] { return !state_->queue.empty(); })) {
          return false;
        }
        work = std::move(state_->queue.front());
        state_->queue.pop_front();
      }
      work();
    }
    return true;
  }

  bool posted_by_worker() const {
    std::lock_guard lock(state_->mutex);
    return state_->posted_by_worker;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool posted_by_worker = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Outcome {
  std::optional<Result<Json>> value;
  bool on_completion_thread = false;
};

RequestDone note(Outcome& outcome, std::thread::id completion_thread) {
  return [&outcome, completion_thread](Result<Json> value) {
    outcome.value = std::move(value);
    outcome.on_completion_thread = std::this_thread::get_id() == completion_thread;
  };
}

TEST(RequestCompletion, ReplyComesToTheCompletionThreadFromTheSessionStraight) {
  LinkApp link;
  test::write_script(link.data_dir, {{"steps", Json::array()}, {"then", "echo"}});
  ASSERT_TRUE(link.launch());
  TestThread thread;
  Outcome outcome;
  request_backend_then(link.host, {{"method", "desktop"}, {"command", "c"}},
                       Clock::now() + DESKTOP_RESULT_TIMEOUT, thread.handle(),
                       note(outcome, std::this_thread::get_id()));
  ASSERT_TRUE(thread.run_until([&] { return outcome.value.has_value(); }));
  ASSERT_TRUE(*outcome.value) << outcome.value->error();
  EXPECT_EQ((**outcome.value)["command"], "c");
  EXPECT_TRUE(outcome.on_completion_thread);
  EXPECT_FALSE(thread.posted_by_worker());
  EXPECT_TRUE(link.host->pending_replies.lock()->empty());
}

TEST(RequestCompletion, LineIsWrittenWithinTheCallAndTheDeadlineIsAnOutcome) {
  auto host = std::make_shared<Host>();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  platform::FileHandle read_end(ends[0]);
  *host->backend_writer.lock() =
      make_backend_writer(host, platform::PipeWriter(platform::FileHandle(ends[1])));
  TestThread thread;
  Outcome late;
  request_backend_then(host, {{"method", "desktop"}}, Clock::now() + 200ms, thread.handle(),
                       note(late, std::this_thread::get_id()));
  // Nothing has run on the completion thread yet, and the whole line is in the pipe.
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  char line[256] = {};
  ASSERT_GT(::read(ends[0], line, sizeof line), 0);
  EXPECT_STREQ(line, "{\"id\":1,\"method\":\"desktop\"}\n");

  ASSERT_TRUE(thread.run_until([&] { return late.value.has_value(); }));
  EXPECT_EQ(*late.value, fail("桌面操作等待超时，请检查任务状态后再操作"));
  EXPECT_TRUE(late.on_completion_thread);
  EXPECT_TRUE(host->pending_replies.lock()->empty());

  // A request that cannot be sent has its failure handed over the same way.
  host->backend_writer.lock()->reset();
  Outcome unsent;
  request_backend_then(host, {{"method", "desktop"}}, Clock::now() + DESKTOP_RESULT_TIMEOUT,
                       thread.handle(), note(unsent, std::this_thread::get_id()));
  ASSERT_TRUE(thread.run_until([&] { return unsent.value.has_value(); }));
  EXPECT_EQ(*unsent.value, fail("工作台尚未连接"));
  EXPECT_TRUE(unsent.on_completion_thread);
}

}  // namespace
}  // namespace morvex
