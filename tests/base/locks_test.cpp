/*
 * Tests Mutex and RwLock, which hand out guards that give access to the protected value and
 * release the lock when destroyed or overwritten. The tests check three things: updates from many
 * threads are serialised, and an RwLock's readers share it. A guard destroyed by an exception
 * unwinding through it breaks its lock, so the next take ends the process with code 101. A guard
 * released normally, even inside a catch block or inside a destructor run during another
 * exception's unwinding, leaves its lock usable.
 */
#include "base/locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvex {
namespace {

TEST(MutexTest, SerialisesUpdatesFromManyThreads) {
  Mutex<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each increment takes and drops its own guard, so the total of 8 threads times 1000 reaches
      // 8000 only if no increment is lost.
      for (int i = 0; i < 1000; ++i) ++*counter.lock();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock(), 8000);
}

TEST(MutexTest, GuardsMoveAndAssignmentReleasesTheOldLock) {
  Mutex<std::string> first("a");
  Mutex<std::string> second("b");
  auto guard = first.lock();
  auto moved = std::move(guard);
  moved->append("1");
  moved = second.lock();  // gives back the lock of first
  moved->append("2");
  std::promise<std::string> seen;
  // The other thread can read first only if assigning over moved released first's lock; otherwise
  // it stays blocked until the hang guard runs out.
  std::thread other([&] { seen.set_value(*first.lock()); });
  auto future = seen.get_future();
  // The wait is a hang guard only.
  const bool released = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  { auto done = std::move(moved); }
  if (!released) (void)second.lock();
  other.join();
  ASSERT_TRUE(released);
  EXPECT_EQ(future.get(), "a1");
  EXPECT_EQ(*second.lock(), "b2");
}

TEST(RwLockTest, ReadersShareTheLock) {
  RwLock<int> value(7);
  // The optional lets the first read guard be dropped at a chosen point, after the second reader
  // has had its chance to get in.
  std::optional<ReadGuard<int>> held(value.read());
  std::promise<int> seen;
  std::thread reader([&] { seen.set_value(*value.read()); });
  auto future = seen.get_future();
  // The wait is a hang guard only: a second reader must get in while the first still reads.
  const bool shared = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.reset();
  reader.join();
  EXPECT_TRUE(shared);
  EXPECT_EQ(future.get(), 7);
}

TEST(RwLockTest, WriterChangesWhatReadersSee) {
  RwLock<std::string> value;
  *value.write() = "new";
  EXPECT_EQ(*value.read(), "new");
  EXPECT_EQ(value.read()->size(), 3u);
}

// Takes a guard and lets an exception unwind through it.
template <class Take>
void fail_while_holding(Take take) {
  try {
    auto guard = take();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

struct BreakCase {
  const char* name;
  std::function<void()> break_lock;
  std::function<void()> take_again;
};

TEST(LockDeathTest, TakingABrokenLockEndsTheProcess) {
  // The threadsafe style runs each death test in a freshly started child rather than a fork of the
  // current, possibly threaded, process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Static so the lambdas stored in std::function can name them without captures.
  static Mutex<int> mutex;
  static RwLock<int> rw_written;
  static RwLock<int> rw_read;
  const std::vector<BreakCase> cases = {
      {"mutex", [] { fail_while_holding([] { return mutex.lock(); }); },
       [] { (void)mutex.lock(); }},
      {"rwlock write then write", [] { fail_while_holding([] { return rw_written.write(); }); },
       [] { (void)rw_written.write(); }},
      {"rwlock write then read", [] { fail_while_holding([] { return rw_written.write(); }); },
       [] { (void)rw_written.read(); }},
      {"rwlock read then write", [] { fail_while_holding([] { return rw_read.read(); }); },
       [] { (void)rw_read.write(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in its own child, so the rw_written broken by one case starts unbroken in the
    // next.
    EXPECT_EXIT(
        {
          c.break_lock();
          c.take_again();
        },
        testing::ExitedWithCode(101), "^a lock of the shell's shared state is broken\n$");
  }
}

// A guard taken and released inside a destructor that runs during unwinding did not fail while
// holding: its lock stays usable.
struct LocksInDestructor {
  Mutex<int>& mutex;
  // The guard here is taken and dropped entirely within the unwinding of the test's exception,
  // never unwound through itself.
  ~LocksInDestructor() { ++*mutex.lock(); }
};

TEST(MutexTest, GuardUsedDuringAnotherUnwindDoesNotBreakTheLock) {
  Mutex<int> mutex(0);
  try {
    LocksInDestructor locker{mutex};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  // A value of 1 shows that the destructor's increment ran and that the lock can still be taken
  // afterwards.
  EXPECT_EQ(*mutex.lock(), 1);
}

TEST(MutexTest, GuardReleasedNormallyInsideACatchBlockDoesNotBreakTheLock) {
  Mutex<int> mutex(0);
  try {
    throw std::runtime_error("handled");
  } catch (const std::runtime_error&) {
    // The guard ends normally while an exception is being handled, which must not count as failing
    // while holding.
    ++*mutex.lock();
  }
  EXPECT_EQ(*mutex.lock(), 1);
}

}  // namespace
}  // namespace morvex
