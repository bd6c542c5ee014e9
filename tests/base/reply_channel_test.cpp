#include "base/reply_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace morvex {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = RecvOutcome<std::string>::Kind;

// Generous: only a guard against a hang, never reached when the channel works.
Clock::time_point hang_guard() {
  return Clock::now() + std::chrono::seconds(30);
}

TEST(ReplyChannelTest, DeliversValuesInOrder) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  EXPECT_TRUE(sender.send("one"));
  EXPECT_TRUE(sender.send("two"));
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
  auto outcome = receiver.recv_until(Clock::time_point::max());
  worker.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(**outcome.value, 42);
}

TEST(ReplyChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  auto copy = sender;
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("late"));
  EXPECT_FALSE(copy.send("late"));
}

TEST(ReplyChannelTest, WaitEndsEarlyWhenTheLastSenderDrops) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  auto copy = std::make_unique<ReplySender<std::string>>(sender);
  std::thread dropper([sender = std::move(sender), copy = std::move(copy)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copy.reset();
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
  EXPECT_EQ(receiver.recv_until(Clock::time_point::max()).kind, Kind::disconnected);
}

TEST(ReplyChannelTest, DeadlineInThePast) {
  auto [sender, receiver] = make_reply_channel<std::string>();
  const auto past = Clock::now() - std::chrono::seconds(1);
  auto empty = receiver.recv_until(past);
  EXPECT_EQ(empty.kind, Kind::timed_out);
  EXPECT_FALSE(empty.value.has_value());
  sender.send("ready");
  auto ready = receiver.recv_until(past);
  ASSERT_EQ(ready.kind, Kind::value);
  EXPECT_EQ(*ready.value, "ready");
}

TEST(ReplyChannelTest, UnconnectedEndsSayNoAndDisconnected) {
  ReplySender<std::string> sender;
  EXPECT_FALSE(sender.send("x"));
  auto [live_sender, receiver] = make_reply_channel<std::string>();
  auto moved = std::move(receiver);
  EXPECT_EQ(receiver.recv_until(Clock::time_point::max()).kind, Kind::disconnected);
  EXPECT_TRUE(live_sender.send("x"));
  EXPECT_EQ(moved.recv_until(hang_guard()).kind, Kind::value);
}

}  // namespace
}  // namespace morvex
