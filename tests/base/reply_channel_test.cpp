/*
 * Tests the reply channel from make_reply_channel. Copyable ReplySender ends push values to one
 * movable ReplyReceiver, which waits up to a deadline with recv_until or the awaitable
 * async_recv_until. A wait ends with Kind::value, with Kind::timed_out, or with Kind::disconnected
 * once every sender is gone and nothing is queued. Values arrive in send order. send returns false
 * once the receiver is gone, and send_and_close ends only its own sender. The async tests drive
 * waits through rt::block_on and rt::spawn_detached.
 */
#include "base/reply_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvex {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = RecvOutcome<std::string>::Kind;

// Generous: only a guard against a hang, never reached when the channel works.
Clock::time_point hang_guard() {
  // Thirty seconds is far beyond the 20 ms delays the tests use, so reaching it means a hang.
  return Clock::now() + std::chrono::seconds(30);
}

TEST(ReplyChannelTest, DeliversValuesInOrder) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  EXPECT_TRUE(sender.send("one"));
  EXPECT_TRUE(sender.send("two"));
  // Both values were queued before the first receive, so each call returns at once, in send order.
  auto first = receiver.recv_until(hang_guard());
  auto second = receiver.recv_until(hang_guard());
  ASSERT_EQ(first.kind, Kind::value);
  ASSERT_EQ(second.kind, Kind::value);
  EXPECT_EQ(*first.value, "one");
  EXPECT_EQ(*second.value, "two");
}

TEST(ReplyChannelTest, DeliversAValueAcrossThreadsToAnUnlimitedWait) {
  auto [sender, receiver] = make_reply_channel<std::unique_ptr<int>>();
  std::thread worker([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(sender.send(std::make_unique<int>(42)));
  });
  // With no deadline at all, only the worker's send can end this wait.
  auto outcome = receiver.recv_until(Clock::time_point::max());
  worker.join();
  ASSERT_TRUE(outcome.has_value());
  // One dereference reaches the unique_ptr inside the optional, the second reaches the int.
  EXPECT_EQ(**outcome.value, 42);
}

TEST(ReplyChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  // The copy is a second sender on the same channel; dropping the receiver must make both fail,
  // not only the original.
  auto copy = sender;
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("late"));
  EXPECT_FALSE(copy.send("late"));
}

TEST(ReplyChannelTest, WaitEndsEarlyWhenTheLastSenderDrops) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  // The copy lives on the heap so the thread can drop the two senders at separate points;
  // disconnection must wait for the last of them.
  auto copy = std::make_unique<ReplySender<std::string>>(sender);
  std::thread dropper([sender = std::move(sender), copy = std::move(copy)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copy.reset();
    // Moving into a local that dies at the end of the lambda drops the last sender.
    ReplySender<std::string> last = std::move(sender);
  });
  // With a sender left, the wait would run to the deadline and say timed_out instead.
  auto outcome = receiver.recv_until(hang_guard());
  dropper.join();
  EXPECT_EQ(outcome.kind, Kind::disconnected);
  EXPECT_FALSE(outcome.value.has_value());
}

TEST(ReplyChannelTest, ValueSentBeforeTheLastSenderDropsIsStillReceived) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  sender.send("reply");
  { auto last = std::move(sender); }
  auto outcome = receiver.recv_until(Clock::time_point::max());
  ASSERT_EQ(outcome.kind, Kind::value);
  EXPECT_EQ(*outcome.value, "reply");
  // Once the queued value is taken and no sender remains, even an unlimited wait returns
  // disconnected at once.
  EXPECT_EQ(receiver.recv_until(Clock::time_point::max()).kind, Kind::disconnected);
}

// send_and_close is a send followed by that sender's end, and nothing more: other senders live on.
TEST(ReplyChannelTest, SendAndCloseSendsAndEndsOnlyItsOwnSender) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  auto other = sender;
  EXPECT_TRUE(sender.send_and_close("reply"));
  EXPECT_FALSE(sender.send("again"));  // this sender is gone
  EXPECT_EQ(*receiver.recv_until(hang_guard()).value, "reply");
  // A short deadline is enough here: while other lives, the wait must end as timed_out, never as
  // disconnected.
  const auto soon = Clock::now() + std::chrono::milliseconds(20);
  EXPECT_EQ(receiver.recv_until(soon).kind, Kind::timed_out);  // `other` still could send
  EXPECT_TRUE(other.send_and_close("last"));
  EXPECT_EQ(*receiver.recv_until(hang_guard()).value, "last");
  EXPECT_EQ(receiver.recv_until(hang_guard()).kind, Kind::disconnected);

  // With the receiver dropped first, send_and_close reports failure just as send does.
  auto [late, gone] = make_reply_channel<std::string>();
  { auto dropped = std::move(gone); }
  EXPECT_FALSE(late.send_and_close("nobody"));
}

TEST(ReplyChannelTest, DeadlineInThePast) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  const auto past = Clock::now() - std::chrono::seconds(1);
  // A deadline already passed still checks the queue: empty gives timed_out, and a queued value is
  // returned.
  auto empty = receiver.recv_until(past);
  EXPECT_EQ(empty.kind, Kind::timed_out);
  EXPECT_FALSE(empty.value.has_value());
  sender.send("ready");
  auto ready = receiver.recv_until(past);
  ASSERT_EQ(ready.kind, Kind::value);
  EXPECT_EQ(*ready.value, "ready");
}

TEST(ReplyChannelTest, UnconnectedEndsSayNoAndDisconnected) {
  // A default-built sender belongs to no channel.
  ReplySender<std::string> sender;
  EXPECT_FALSE(sender.send("x"));
  auto [live_sender, receiver] = make_reply_channel<std::string>();
  auto moved = std::move(receiver);
  // The moved-from receiver returns disconnected at once instead of waiting forever.
  EXPECT_EQ(receiver.recv_until(Clock::time_point::max()).kind, Kind::disconnected);
  EXPECT_TRUE(live_sender.send("x"));
  EXPECT_EQ(moved.recv_until(hang_guard()).kind, Kind::value);
}

// The async wait: each way a wait can end, with the value or the sender's end coming from
// another thread after the task is already suspended, or being there before it waits.
TEST(ReplyChannelTest, AsyncWaitEndsLikeTheBlockingOne) {
  enum class End { value_later, value_before, last_sender_drops, deadline_passes, deadline_max };
  struct Case {
    End end;
    Kind kind;
  };
  for (const Case c :
       {Case{End::value_later, Kind::value}, Case{End::value_before, Kind::value},
        Case{End::last_sender_drops, Kind::disconnected},
        Case{End::deadline_passes, Kind::timed_out}, Case{End::deadline_max, Kind::value}}) {
    auto [sender, receiver] = make_reply_channel<std::string>();
    if (c.end == End::value_before) sender.send("early");
    // The 30 ms deadline is the only short one; every other case relies on the thread, which acts
    // after 20 ms.
    auto deadline = c.end == End::deadline_passes ? Clock::now() + std::chrono::milliseconds(30)
                    : c.end == End::deadline_max  ? Clock::time_point::max()
                                                  : hang_guard();
    // Past the deadline the sender is still there, so only the deadline can end the wait.
    std::optional<ReplySender<std::string>> kept;
    // The sender is kept here so it outlives the deadline; the thread then captures a moved-from
    // sender, whose end changes nothing.
    if (c.end == End::deadline_passes) kept = std::move(sender);
    // In the last_sender_drops and value_before cases the thread sends nothing, and its sender
    // dies when the lambda ends. That ends the first case's wait as disconnected, while the
    // second's queued value is still received first.
    std::thread other([&, sender = std::move(sender)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (c.end == End::value_later) sender.send("late");
      if (c.end == End::deadline_max) sender.send_and_close("late");
    });
    auto outcome = rt::block_on(receiver.async_recv_until(deadline));
    other.join();
    EXPECT_EQ(outcome.kind, c.kind) << static_cast<int>(c.end);
    EXPECT_EQ(outcome.value.has_value(), c.kind == Kind::value);
  }
}

// Many suspended waits hold no runtime worker: other tasks still run while they wait.
TEST(ReplyChannelTest, AsyncWaitsHoldNoWorker) {
  constexpr int kWaits = 256;
  std::vector<ReplySender<int>> senders;
  std::atomic<int> done{0};
  for (int i = 0; i < kWaits; ++i) {
    auto [sender, receiver] = make_reply_channel<int>();
    senders.push_back(std::move(sender));
    // Each detached task owns its receiver and counts toward done only if it resumes with the 7
    // sent below.
    rt::spawn_detached([](ReplyReceiver<int> receiver, std::atomic<int>* done) -> rt::Task<void> {
      auto outcome = co_await receiver.async_recv_until(hang_guard());
      if (outcome.has_value() && *outcome.value == 7) ++*done;
    }(std::move(receiver), &done));
  }
  // This task completes while all 256 waits are suspended, showing they leave workers free to run
  // it.
  EXPECT_EQ(rt::block_on([]() -> rt::Task<int> { co_return 1; }()), 1);
  for (auto& sender : senders) EXPECT_TRUE(sender.send(7));
  auto until = hang_guard();
  // Polls until every task has counted itself, bounded by the hang guard so a lost wake-up fails
  // instead of hanging.
  while (done.load() < kWaits && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done.load(), kWaits);
}

}  // namespace
}  // namespace morvex
