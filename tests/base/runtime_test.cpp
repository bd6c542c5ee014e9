#include "base/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/look_policy.h"
#include "base/reply_channel.h"

namespace morvex::rt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: only a guard against a hang, never reached when the runtime works.
Clock::time_point hang_guard() {
  return Clock::now() + 30s;
}

Task<int> add(int a, int b) {
  co_return a + b;
}

Task<void> throws() {
  throw std::runtime_error("task failed");
  co_return;
}

TEST(RuntimeTest, BlockOnGivesTheResultOrTheException) {
  EXPECT_EQ(block_on(add(2, 3)), 5);
  EXPECT_THROW(block_on(throws()), std::runtime_error);
}

TEST(RuntimeTest, SpawnBlockingRunsOffTheWorkersAndResumesOnOne) {
  struct Seen {
    std::thread::id job_thread;
    bool job_on_worker = true;
    bool resumed_on_worker = false;
    int value = 0;
  };
  auto seen = block_on([]() -> Task<Seen> {
    Seen seen;
    // A move-only job, named before the co_await (see the note on g++ 12 in runtime.h).
    auto job = [&seen, owned = std::make_unique<int>(41)] {
      seen.job_thread = std::this_thread::get_id();
      seen.job_on_worker = detail::on_runtime_worker();
      return *owned;
    };
    seen.value = co_await spawn_blocking(std::move(job));
    seen.value += 1;
    seen.resumed_on_worker = detail::on_runtime_worker();
    co_return seen;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_FALSE(seen.job_on_worker);
  EXPECT_NE(seen.job_thread, std::this_thread::get_id());
  EXPECT_TRUE(seen.resumed_on_worker);
}

TEST(RuntimeTest, SpawnBlockingPassesExceptionsAndVoid) {
  bool ran = false;
  block_on([&ran]() -> Task<void> { co_await spawn_blocking([&ran] { ran = true; }); }());
  EXPECT_TRUE(ran);
  auto failing = []() -> Task<int> {
    co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
  };
  EXPECT_THROW(block_on(failing()), std::runtime_error);
}

template <class F>
Task<void> run_and_report(F job, ReplySender<bool> sender) {
  sender.send(co_await spawn_blocking(job));
}

// More blocking jobs than workers are in flight at once; each waits until all have started, so
// they finish only if every job has its own thread and none holds a worker.
TEST(RuntimeTest, ManyConcurrentBlockingCallsAllRunAtOnce) {
  const int workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int jobs = 3 * workers + 2;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  auto [sender, receiver] = make_reply_channel<bool>();
  auto job = [&] {
    std::unique_lock lock(mutex);
    ++started;
    all_started.notify_all();
    return all_started.wait_until(lock, hang_guard(), [&] { return started == jobs; });
  };
  for (int i = 0; i < jobs; ++i) spawn_detached(run_and_report(job, sender));
  for (int i = 0; i < jobs; ++i) {
    auto outcome = receiver.recv_until(hang_guard());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome.value);
  }
  // The workers were free all along: a plain task still runs.
  EXPECT_EQ(block_on(add(1, 1)), 2);
}

// Waits until `done()` holds, giving up only when `progress()` (a count that grows with every step
// of the work awaited) has not moved for a long while: on a slow, busy machine (under a thread
// checker on one contended CPU) a few hundred thread starts can take a minute, yet each step comes
// well within the limit; only a deadlock stands still that long.
template <class Done, class Progress>
bool wait_while_progressing(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                            Done done, Progress progress) {
  constexpr auto kStandstill = 60s;
  while (!done()) {
    const auto seen = progress();
    if (!changed.wait_for(lock, kStandstill, [&] { return done() || progress() != seen; })) {
      return false;
    }
  }
  return true;
}

// Beyond the pool's cap jobs wait in the queue: the pool never has more than kMaxBlockingThreads
// threads, and the queued jobs still run once threads come free. The jobs are held by a gate that
// only the test opens, so none leaves early however slowly the pool starts its threads.
TEST(RuntimeTest, BlockingPoolQueuesBeyondItsCap) {
  constexpr int kCap = static_cast<int>(kMaxBlockingThreads);
  constexpr int kJobs = kCap + 16;
  // Shared with the jobs, so that a job still inside the gate when a failed check ends the test
  // touches nothing of the test's stack.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kJobs; ++i) {
    detail::submit_blocking([gate] {
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
      ++gate->finished;
      gate->changed.notify_all();
    });
  }
  EXPECT_EQ(detail::blocking_thread_count(), kMaxBlockingThreads);
  std::unique_lock lock(gate->mutex);
  // As many jobs as the cap run at once.
  EXPECT_TRUE(wait_while_progressing(
      lock, gate->changed, [&] { return gate->started == kCap; }, [&] { return gate->started; }))
      << gate->started << " of " << kCap << " jobs started";
  gate->open = true;
  gate->changed.notify_all();
  ASSERT_TRUE(wait_while_progressing(
      lock, gate->changed, [&] { return gate->finished == kJobs; },
      [&] { return gate->started + gate->finished; }))
      << gate->finished << " of " << kJobs << " jobs finished";
  EXPECT_LE(detail::blocking_thread_count(), kMaxBlockingThreads);
}

TEST(RuntimeTest, SleepUntilNeverWakesEarly) {
  block_on([]() -> Task<void> {
    const auto deadline = Clock::now() + 20ms;
    co_await sleep_until(deadline);
    EXPECT_GE(Clock::now(), deadline);
    co_await sleep_until(Clock::now() - 1s);  // a passed deadline returns
  }());
}

// Sleepers on one thread wake in the order of their deadlines, whatever order they began in.
TEST(RuntimeTest, SleepersWakeInDeadlineOrder) {
  asio::io_context context;
  const auto base = Clock::now();
  const std::vector<std::chrono::milliseconds> offsets = {300ms, 100ms, 400ms, 200ms};
  std::vector<Clock::time_point> registered(offsets.size());
  std::vector<std::size_t> woke;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> Task<void> {
          registered[i] = Clock::now();
          co_await sleep_until(base + offsets[i]);
          EXPECT_GE(Clock::now(), base + offsets[i]);
          woke.push_back(i);
        },
        asio::detached);
  }
  context.run();
  ASSERT_EQ(woke.size(), offsets.size());
  // The order is only fixed when every sleeper began before the first deadline; on a machine so
  // slow that it did not, the check above (nobody woke early) is all that holds.
  const auto last_registered = *std::max_element(registered.begin(), registered.end());
  if (last_registered < base + 100ms) {
    EXPECT_EQ(woke, (std::vector<std::size_t>{1, 3, 0, 2}));
  }
}

// Deadline calls share one timer: a later registration with an earlier deadline still runs
// first, none runs early, and a disarmed one never runs.
TEST(RuntimeTest, DeadlineCallsRunAtTheirDeadlinesUnlessDisarmed) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable ran;
    std::vector<int> order;
  };
  struct Call final : DeadlineCall {
    Call(Seen& seen, int n, Clock::time_point due) : seen(seen), n(n), due_at(due) {}
    ~Call() { disarm(); }
    void due() override {
      EXPECT_GE(Clock::now(), due_at);
      std::lock_guard lock(seen.mutex);
      seen.order.push_back(n);
      seen.ran.notify_all();
    }
    Seen& seen;
    int n;
    Clock::time_point due_at;
  };
  Seen seen;
  const auto base = Clock::now();
  Call third(seen, 3, base + 300ms), second(seen, 2, base + 200ms), first(seen, 1, base + 100ms);
  third.arm(third.due_at);
  second.arm(second.due_at);
  first.arm(first.due_at);
  second.disarm();
  const bool disarmed_in_time = Clock::now() < base + 200ms;
  std::unique_lock lock(seen.mutex);
  ASSERT_TRUE(seen.ran.wait_until(lock, hang_guard(), [&] {
    return std::find(seen.order.begin(), seen.order.end(), 3) != seen.order.end();
  }));
  // On a machine too slow to disarm before the deadline, only "none early" holds.
  if (disarmed_in_time) {
    EXPECT_EQ(seen.order, (std::vector<int>{1, 3}));
  }
}

// A worker held up by a long job does not hold up the jobs queued behind it, however few they
// are: the job that waits for the others can only end if other workers take them.
TEST(RuntimeTest, NoQueuedJobWaitsForABusyWorker) {
  std::mutex mutex;
  std::condition_variable changed;
  int ran = 0;
  bool blocker_done = false;
  bool blocker_saw_all = false;
  asio::post(detail::executor(), [&] {
    std::unique_lock lock(mutex);
    blocker_saw_all = changed.wait_until(lock, hang_guard(), [&] { return ran == 3; });
    blocker_done = true;
    changed.notify_all();
  });
  for (int i = 0; i < 3; ++i) {
    asio::post(detail::executor(), [&] {
      std::lock_guard lock(mutex);
      ++ran;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_until(lock, hang_guard(), [&] { return blocker_done; }));
  EXPECT_TRUE(blocker_saw_all);
}

// Jobs posted from several threads and from jobs themselves, in bursts and trickles with pauses
// on both sides of the time a worker keeps looking for work before it sleeps: every one runs, once,
// whether it finds a worker awake, looking or asleep.
TEST(RuntimeTest, EveryJobRunsWhetherWorkersAreBusyLookingOrAsleep) {
  constexpr int kPosters = 4;
  constexpr int kJobsEach = 3000;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int> posted{0};
  int ran = 0;
  std::function<void(bool)> post_job = [&](bool may_follow) {
    posted.fetch_add(1);
    asio::post(detail::executor(), [&, may_follow] {
      if (may_follow) post_job(false);  // a job that queues another from a worker
      std::lock_guard lock(mutex);
      ++ran;
      changed.notify_all();
    });
  };
  std::vector<std::jthread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kJobsEach; ++i) {
        post_job(i % 10 == p);
        // Pauses of 0 to 400 us every so often: workers run out of work, look, and sleep.
        if (i % 40 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds((i * 7 + p * 13) % 400));
      }
    });
  }
  posters.clear();  // joined
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_until(lock, hang_guard(), [&] { return ran == posted.load(); }))
      << ran << " of " << posted.load() << " jobs ran";
  lock.unlock();
  // Once every worker has gone to sleep, a new task still gets one.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(block_on(add(2, 3)), 5);
  std::this_thread::sleep_for(5ms);
  lock.lock();
  EXPECT_EQ(ran, posted.load());  // nothing ran twice
}

// Every worker is held by a job while more jobs are posted: no worker is idle to be woken for
// them, so the workers must take them up as they come free. Each runs once.
TEST(RuntimeTest, JobsPostedWhileEveryWorkerIsBusyRunOnce) {
  const int workers = static_cast<int>(detail::worker_count());
  constexpr int kJobs = 100;
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  int left = 0;  // holders out of their wait on this test's mutex and condition variable
  bool released = false;
  std::vector<int> runs(kJobs, 0);
  for (int w = 0; w < workers; ++w) {
    asio::post(detail::executor(), [&] {
      std::unique_lock lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait_until(lock, hang_guard(), [&] { return released; });
      ++left;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_until(lock, hang_guard(), [&] { return holding == workers; }));
  lock.unlock();
  for (int i = 0; i < kJobs; ++i) {
    asio::post(detail::executor(), [&, i] {
      std::lock_guard lock(mutex);
      ++runs[i];
      changed.notify_all();
    });
  }
  lock.lock();
  released = true;
  changed.notify_all();
  // Every job has run, and the test's end (which frees the mutex and the condition variable) waits
  // until every holder has left: one that lost the mutex to the jobs may still be inside its wait.
  ASSERT_TRUE(changed.wait_until(lock, hang_guard(), [&] {
    return left == workers && std::all_of(runs.begin(), runs.end(), [](int n) { return n > 0; });
  }));
  lock.unlock();
  EXPECT_EQ(block_on(add(2, 3)), 5);  // a later task still runs, after any stray second run
  lock.lock();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), kJobs);
}

TEST(AsyncMutexTest, WaitersGetThePermitInTheOrderTheyBeganToWait) {
  AsyncMutex mutex;
  auto holder = block_on(mutex.lock());
  EXPECT_FALSE(mutex.try_lock_for_test());

  // One thread runs the waiters, so they queue in the order they were spawned.
  asio::io_context context;
  std::vector<int> order;
  int inside = 0;
  int most_inside = 0;
  auto waiter = [&](int id) -> Task<void> {
    auto guard = co_await mutex.lock();
    ++inside;
    most_inside = std::max(most_inside, inside);
    order.push_back(id);
    co_await spawn_blocking([] {});  // hold the permit across a suspension
    --inside;
  };
  for (int id = 0; id < 5; ++id) asio::co_spawn(context, waiter(id), asio::detached);
  context.poll();  // every waiter is now queued
  EXPECT_TRUE(order.empty());

  { auto released = std::move(holder); }
  // A task that asks only after the release goes behind everyone who already waits.
  asio::co_spawn(context, waiter(5), asio::detached);
  context.run();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most_inside, 1);
  EXPECT_TRUE(mutex.try_lock_for_test());
}

TEST(AsyncMutexTest, PermitHandedToATaskThatNeverResumesIsGivenBack) {
  AsyncMutex mutex;
  auto holder = block_on(mutex.lock());
  {
    asio::io_context context;
    bool resumed = false;
    asio::co_spawn(
        context,
        [&]() -> Task<void> {
          auto guard = co_await mutex.lock();
          resumed = true;
        },
        asio::detached);
    context.poll();
    { auto released = std::move(holder); }  // the permit goes to the waiter's context...
    EXPECT_FALSE(mutex.try_lock_for_test());
    EXPECT_FALSE(resumed);
  }  // ...which is destroyed before it runs the waiter
  EXPECT_TRUE(mutex.try_lock_for_test());
  auto again = block_on(mutex.lock());
}

Task<void> wait_forever() {
  co_await sleep_until(Clock::time_point::max());
}

// The program ends through exit() from its UI loop while tasks, blocking jobs and waiters are
// still pending: the process must end with its own exit code, not a crash.
TEST(RuntimeDeathTest, ExitWithPendingWorkIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static AsyncMutex mutex;
        auto holder = block_on(mutex.lock());
        for (int i = 0; i < 4; ++i) {
          spawn_detached(wait_forever());
          spawn_detached([]() -> Task<void> { auto guard = co_await mutex.lock(); }());
          spawn_detached([]() -> Task<void> {
            co_await spawn_blocking([] { std::this_thread::sleep_for(30s); });
          }());
        }
        block_on(spawn_blocking([] {}));
        std::exit(7);
      },
      testing::ExitedWithCode(7), "");
}

// The pool follows the CPUs the process may run on, not the machine's: pinned to one CPU (as
// `taskset -c 0` pins a program) before the runtime starts, it runs two workers however many CPUs
// the machine has.
TEST(RuntimeDeathTest, WorkersFollowTheCpusTheProcessMayUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) std::exit(100);
        int first = 0;
        while (!CPU_ISSET(first, &allowed)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) std::exit(101);
        if (detail::usable_cpus() != 1) std::exit(102);
        std::exit(static_cast<int>(detail::worker_count()));
      },
      testing::ExitedWithCode(2), "");
}

// Pins the calling thread (and the threads it starts from now on) to the first `count` CPUs it may
// use; false when it may use fewer.
bool pin_to_cpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return taken == count && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

// A worker that runs out of jobs looks for the next one only where it has another CPU to run on:
// on one CPU the threads that would produce the job need that CPU, so the look would only hold
// them up. Jobs come one at a time, each longer after the last than the skipping of looks lasts,
// so the workers have a chance to look after every one; on two CPUs they take it.
TEST(RuntimeDeathTest, WorkersLookForWorkOnlyWithASecondCpu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (detail::usable_cpus() < 2) GTEST_SKIP() << "needs two CPUs";
  auto jobs_apart = [](int cpus) {
    if (!pin_to_cpus(cpus)) std::exit(100);
    const auto guard = hang_guard();
    for (int job = 0; job < 10 || (cpus > 1 && detail::looks_made() == 0); ++job) {
      if (block_on(add(job, 1)) != job + 1) std::exit(101);
      std::this_thread::sleep_for(detail::LookPolicy::kLongestSkip + 1ms);
      if (Clock::now() > guard) std::exit(102);
    }
    std::exit(static_cast<int>(std::min<std::size_t>(detail::looks_made(), 50)));
  };
  EXPECT_EXIT(jobs_apart(1), testing::ExitedWithCode(0), "") << "looks made on one CPU";
  EXPECT_EXIT(
      jobs_apart(2),
      [](int status) {
        return WIFEXITED(status) && WEXITSTATUS(status) >= 1 && WEXITSTATUS(status) <= 50;
      },
      "")
      << "no look made on two CPUs";
}

// A worker that cannot start ends the process as a broken invariant does: the workers started
// already use the runtime, which an exception would free under them. Here the address space has
// room left for one thread's stack and not two, and the pool has at least two workers.
TEST(RuntimeDeathTest, AWorkerThatCannotStartEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_attr_t defaults;
        std::size_t stack = 0;
        if (pthread_getattr_default_np(&defaults) != 0) std::exit(100);
        pthread_attr_getstacksize(&defaults, &stack);
        pthread_attr_destroy(&defaults);
        if (stack == 0) std::exit(100);
        std::ifstream status("/proc/self/status");
        std::string line;
        rlim_t mapped = 0;
        while (std::getline(status, line)) {
          if (line.starts_with("VmSize:")) mapped = std::stoull(line.substr(7)) * 1024;
        }
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = mapped + stack + stack / 2;
        if (mapped == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::exit(102);
        (void)detail::worker_count();
        std::exit(0);
      },
      testing::ExitedWithCode(kFatalExitCode), "the runtime cannot start its workers");
}

TEST(RuntimeDeathTest, ExceptionEscapingADetachedTaskIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        spawn_detached(throws());
        std::this_thread::sleep_for(30s);
      },
      testing::ExitedWithCode(101), "an async task of the shell failed: task failed");
}

}  // namespace
}  // namespace morvex::rt
