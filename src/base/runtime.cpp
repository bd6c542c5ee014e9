#include "base/runtime.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/locks.h"
#include "base/look_policy.h"

namespace morvex::rt {

namespace detail {

// A first-in first-out queue of jobs, linked through the jobs themselves.
class JobQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  void push(Job* job) {
    job->next_ = nullptr;
    if (tail_ == nullptr) {
      head_ = job;
    } else {
      tail_->next_ = job;
    }
    tail_ = job;
  }
  Job* pop() {
    Job* job = head_;
    if (job == nullptr) return nullptr;
    head_ = job->next_;
    if (head_ == nullptr) tail_ = nullptr;
    job->next_ = nullptr;
    return job;
  }

 private:
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
};

}  // namespace detail

namespace {

// How long a worker that has run out of jobs may keep looking for the next one before it sleeps. A
// reply to a request the worker has just written often comes back within this time, and taking it
// up while still awake saves a wake-up that costs as much again.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
// A pause this long between two looks of a looking worker means that it lost its CPU to another
// thread that wanted it for a time slice of its own. Shorter pauses are not counted: a thread woken
// on the same CPU (often the one that produces the job) takes it for a few microseconds, and a
// virtual machine's CPUs pause now and then for tens of microseconds even when the machine is idle.
constexpr auto kSpinLostCpu = std::chrono::microseconds(300);
// While a wake-up is on its way and a worker is awake, this many queued jobs beyond the workers
// between jobs and on their way are left to the awake ones: a job takes a microsecond or a few and
// a wake-up tens, so they take up that many before a woken worker could. A longer queue wakes
// more workers at once. Where jobs stream in one by one (replies to many requests in flight) the
// queue mostly stays within that; waking a worker for each of its jobs made the workers sleep and
// be woken more than twice as often, paid for by the thread that posts the jobs, and cost a
// quarter of the requests a second.
constexpr std::size_t kJobsLeftToTheAwake = 8;

// How long a blocking-pool thread waits for a new job before it ends.
constexpr auto kBlockingIdleTimeout = std::chrono::seconds(10);

// The fixed text of the fatal error raised when the blocking pool cannot start any thread.
constexpr std::string_view kBlockingPoolFailedText = "the blocking pool cannot start a thread";
// The fixed text of the fatal error raised when the runtime cannot start one of its workers.
constexpr std::string_view kWorkersFailedText = "the runtime cannot start its workers";

thread_local bool t_runtime_worker = false;
// Set on the scheduler's own workers (not on the I/O thread).
thread_local bool t_pool_worker = false;

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The workers and their scheduler. Created once and never destroyed: at process exit the workers
// are told to stop after their current job, but nothing they use is torn down.
//
// Jobs are short and never block (see on_runtime_worker), so a sleeping worker is woken only when
// the queued jobs outnumber the workers that are awake and between jobs or being woken: waking one
// costs more than most jobs take, and a worker that has just finished one takes the next itself.
class Scheduler {
 public:
  explicit Scheduler(unsigned count) : count_(count) {
    idle_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      try {
        std::thread([this] { run_worker(); }).detach();
      } catch (const std::system_error& error) {
        // Not an exception: it would free this object while the workers started already use it.
        fatal(kWorkersFailedText, error.what());
      }
    }
  }

  void post(detail::Job* job) {
    Worker* wake = nullptr;
    {
      lock_briefly(mutex_);
      std::lock_guard lock(mutex_, std::adopt_lock);
      // Once stopped (the process is exiting), a job stays queued and is never run or destroyed.
      jobs_.push(job);
      queued_.fetch_add(1, std::memory_order_release);
      wake = worker_to_wake();
    }
    if (wake != nullptr) wake->wake.notify_one();
  }

  unsigned count() const { return count_; }
  std::size_t looks_made() const { return looks_made_.load(std::memory_order_relaxed); }

  // Called at process exit: no job starts after this; those running end normally, and every
  // worker then sleeps for good (its thread never ends, so nothing it uses goes away).
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

 private:
  struct Worker {
    std::condition_variable wake;
    bool woken = false;
  };

  // Under the mutex: the idle worker to wake, or none when the workers awake between jobs and
  // those that wake-ups are on their way to are enough for the queued jobs (with
  // kJobsLeftToTheAwake more while a wake-up is on its way and a worker is awake), or none is idle.
  Worker* worker_to_wake() {
    if (stopped_ || idle_.empty()) return nullptr;
    std::size_t enough = between_jobs_.load(std::memory_order_relaxed) + waking_;
    const bool one_awake = idle_.size() + waking_ < count_;  // in a job or between jobs
    if (waking_ > 0 && one_awake) enough += kJobsLeftToTheAwake;
    if (queued_.load(std::memory_order_relaxed) <= enough) return nullptr;
    Worker* worker = idle_.back();  // the one that went idle last
    idle_.pop_back();
    worker->woken = true;
    ++waking_;
    return worker;
  }

  detail::Job* pop_job() {
    detail::Job* job = jobs_.pop();
    if (job != nullptr) queued_.fetch_sub(1, std::memory_order_relaxed);
    return job;
  }

  // Under the mutex: whether a worker that has run out of jobs may look for the next one now.
  bool may_look_now() {
    if (looking_ || stopped_) return false;
    return looks_.take_chance(std::chrono::steady_clock::now());
  }

  using Look = detail::LookPolicy::Look;

  // Without the mutex: watches the queue for up to kWorkerSpin, unless the worker may run on one
  // CPU only. There the threads that must produce the next job (the session's reader, the
  // back-end) need that very CPU, so the job cannot come while the worker spins on it: a look
  // would only hold them up. The affinity is read at each look the policy allows, so a worker
  // whose CPUs are widened or narrowed later (taskset on a running process) follows.
  Look look_for_work() {
    if (detail::usable_cpus() < 2) return Look::alone;
    looks_made_.fetch_add(1, std::memory_order_relaxed);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last = start;
    for (unsigned turn = 1;; ++turn) {
      const bool found = queued_.load(std::memory_order_acquire) > 0;
      if (found || turn % 64 == 0) {
        const auto now = Clock::now();
        if (now - last > kSpinLostCpu) return Look::lost_cpu;
        if (found) return Look::paid;
        if (now - start >= kWorkerSpin) return Look::none;
        last = now;
      }
      spin_pause();
    }
  }

  // A worker counts in between_jobs_ from the moment it will look at the queue again until it
  // takes a job or goes to sleep; it counts itself in before it takes the mutex, so a job posted
  // meanwhile is left to it.
  void run_worker() {
    t_runtime_worker = true;
    t_pool_worker = true;
    Worker self;
    between_jobs_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    bool after_job = false;  // a worker that was asleep goes back to sleep without looking
    for (;;) {
      detail::Job* job = stopped_ ? nullptr : pop_job();
      if (job == nullptr) {
        if (after_job && may_look_now()) {
          after_job = false;
          looking_ = true;
          lock.unlock();
          const Look look = look_for_work();
          lock.lock();
          looking_ = false;
          looks_.looked(look, std::chrono::steady_clock::now());
          continue;
        }
        after_job = false;
        between_jobs_.fetch_sub(1, std::memory_order_relaxed);
        self.woken = false;
        if (!stopped_) idle_.push_back(&self);
        self.wake.wait(lock, [&] { return self.woken; });
        between_jobs_.fetch_add(1, std::memory_order_relaxed);
        --waking_;
        continue;
      }
      between_jobs_.fetch_sub(1, std::memory_order_relaxed);
      Worker* next = worker_to_wake();
      lock.unlock();
      if (next != nullptr) next->wake.notify_one();
      job->complete();
      after_job = true;
      between_jobs_.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
    }
  }

  const unsigned count_;
  std::mutex mutex_;
  detail::JobQueue jobs_;
  // How many jobs jobs_ holds: changed under the mutex, also read by the worker that looks
  // without it.
  std::atomic<std::size_t> queued_{0};
  // Workers awake and not inside a job (changed without the mutex only to count in).
  std::atomic<std::size_t> between_jobs_{0};
  std::vector<Worker*> idle_;  // most recently idle last
  std::size_t waking_ = 0;     // woken workers that have not yet looked at the queue
  bool looking_ = false;       // a worker is watching the queue without the mutex
  detail::LookPolicy looks_;   // whether a worker that has run out of jobs may look
  // How many looks have watched the queue, for tests.
  std::atomic<std::size_t> looks_made_{0};
  bool stopped_ = false;
};

// The I/O thread: timers and descriptor waits. Never destroyed either.
class IoThread {
 public:
  IoThread() : context_(1), work_(asio::make_work_guard(context_)) {
    std::thread([this] {
      t_runtime_worker = true;
      try {
        context_.run();
      } catch (...) {
        fatal(kDetachedTaskFailedText, exception_text(std::current_exception()));
      }
    }).detach();
  }

  asio::io_context& context() { return context_; }
  void stop() { context_.stop(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

Scheduler* g_scheduler = nullptr;
IoThread* g_io = nullptr;

void stop_runtime_at_exit() {
  if (g_scheduler != nullptr) g_scheduler->stop();
  if (g_io != nullptr) g_io->stop();
}

void stop_at_exit_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(stop_runtime_at_exit); });
}

// How many workers the runtime runs when the process may use `cpus` CPUs.
unsigned worker_count_for(unsigned cpus) {
  // Half the CPUs: the rest are for the threads that the workers feed and that work alone (the
  // UI thread, the session, the I/O thread) and for the engine's and the back-end's processes.
  // With a worker per CPU they preempt those and every request waits longer. At least two, so
  // that a worker held up by a long job leaves another for the rest.
  return std::max(2u, cpus / 2);
}

Scheduler& scheduler() {
  static Scheduler* scheduler = [] {
    stop_at_exit_once();
    g_scheduler = new Scheduler(worker_count_for(detail::usable_cpus()));
    return g_scheduler;
  }();
  return *scheduler;
}

// Blocking jobs: one thread per concurrent job up to kMaxBlockingThreads, extra jobs queue. Also
// never destroyed, for the same reason as the runtime.
class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    bool start_thread = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && threads_ < kMaxBlockingThreads) {
        ++threads_;
        start_thread = true;
      }
    }
    if (!start_thread) {
      job_ready_.notify_one();
      return;
    }
    try {
      std::thread([this] { run_thread(); }).detach();
    } catch (const std::system_error& error) {
      // The job stays queued for a thread that is already there; with none, it would never run.
      std::lock_guard lock(mutex_);
      if (--threads_ == 0) fatal(kBlockingPoolFailedText, error.what());
    }
  }

  std::size_t thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void run_thread() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got_job =
            job_ready_.wait_for(lock, kBlockingIdleTimeout, [&] { return !jobs_.empty(); });
        --idle_;
        if (!got_job) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

namespace detail {

unsigned usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int count = CPU_COUNT(&cpus);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned worker_count() {
  return scheduler().count();
}

std::size_t looks_made() {
  return scheduler().looks_made();
}

void post_job(Job* job) {
  scheduler().post(job);
}

asio::execution_context& Executor::query(asio::execution::context_t) const noexcept {
  // Timers and descriptors made from a task's executor are watched by the I/O thread.
  return io_context();
}

Executor executor() {
  (void)scheduler();
  return Executor();
}

asio::io_context& io_context() {
  static IoThread* io = [] {
    stop_at_exit_once();
    g_io = new IoThread();
    return g_io;
  }();
  return io->context();
}

bool on_runtime_worker() {
  return t_runtime_worker;
}

bool on_worker_thread() {
  return t_pool_worker;
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void submit_blocking(std::move_only_function<void()> job) {
  blocking_pool().submit(std::move(job));
}

std::size_t blocking_thread_count() {
  return blocking_pool().thread_count();
}

}  // namespace detail

void spawn_detached(Task<void> task) {
  asio::co_spawn(detail::executor(), std::move(task), [](std::exception_ptr error) {
    if (error) fatal(kDetachedTaskFailedText, exception_text(error));
  });
}

// The armed deadline calls in deadline order, and the one timer, armed for the earliest of them
// or for an earlier deadline that has since been disarmed. The list and the timer are touched only
// under the mutex; a wait armed before the current one finds that it is stale (its generation has
// passed) and does nothing.
class DeadlineList {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  void arm(DeadlineCall& call, Instant deadline) {
    std::lock_guard lock(mutex_);
    call.deadline_ = deadline;
    // From the end: deadlines of "now plus a fixed limit" nearly always go last.
    DeadlineCall* before = tail_;
    while (before != nullptr && before->deadline_ > deadline) before = before->prev_;
    call.prev_ = before;
    call.next_ = before == nullptr ? head_ : before->next_;
    (before == nullptr ? head_ : before->next_) = &call;
    (call.next_ == nullptr ? tail_ : call.next_->prev_) = &call;
    call.armed_.store(true, std::memory_order_relaxed);
    // A timer armed for a later deadline is moved; one armed for an earlier deadline (perhaps a
    // call disarmed since) stays, and re-arms itself when it fires.
    if (deadline < armed_for_) arm_timer(deadline);
  }

  void disarm(DeadlineCall& call) {
    if (!call.armed_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (!call.armed_.load(std::memory_order_relaxed)) return;
    unlink(call);
    call.armed_.store(false, std::memory_order_relaxed);
  }

 private:
  // Under the mutex.
  void unlink(DeadlineCall& call) {
    (call.prev_ == nullptr ? head_ : call.prev_->next_) = call.next_;
    (call.next_ == nullptr ? tail_ : call.next_->prev_) = call.prev_;
    call.prev_ = call.next_ = nullptr;
  }

  // Under the mutex.
  void arm_timer(Instant deadline) {
    armed_for_ = deadline;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(deadline);
    timer_.async_wait([this, generation](const asio::error_code& error) {
      if (error != asio::error::operation_aborted) fire(generation);
    });
  }

  void fire(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    armed_for_ = Instant::max();
    const Instant now = std::chrono::steady_clock::now();
    while (head_ != nullptr && head_->deadline_ <= now) {
      DeadlineCall& call = *head_;
      unlink(call);
      call.due();
      // From here on the owner may destroy the call: it is not touched again.
      call.armed_.store(false, std::memory_order_release);
    }
    if (head_ != nullptr) arm_timer(head_->deadline_);
  }

  BriefMutex mutex_;
  DeadlineCall* head_ = nullptr;
  DeadlineCall* tail_ = nullptr;
  std::uint64_t generation_ = 0;
  Instant armed_for_ = Instant::max();
  asio::steady_timer timer_{detail::io_context()};
};

namespace {

// Like the runtime, never destroyed.
DeadlineList& deadline_list() {
  static DeadlineList* list = new DeadlineList();
  return *list;
}

}  // namespace

void DeadlineCall::arm(std::chrono::steady_clock::time_point deadline) {
  deadline_list().arm(*this, deadline);
}

void DeadlineCall::disarm() {
  if (!armed_.load(std::memory_order_acquire)) return;
  deadline_list().disarm(*this);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    if (mutex_ != nullptr) mutex_->release();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() {
  if (mutex_ != nullptr) mutex_->release();
}

Task<AsyncMutexGuard> AsyncMutex::lock() {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(AsyncMutexGuard)>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler, detail::executor());
        auto work = asio::make_work_guard(executor);
        // The permit travels inside the posted function: should it never run, its destruction
        // still gives the permit back.
        acquire_or_enqueue([handler = std::move(handler),
                            work = std::move(work)](AsyncMutexGuard guard) mutable {
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), guard = std::move(guard)]() mutable {
            std::move(handler)(std::move(guard));
          });
          work.reset();
        });
      },
      asio::use_awaitable);
}

bool AsyncMutex::try_lock_for_test() {
  std::lock_guard lock(state_mutex_);
  return !held_ && waiters_.empty();
}

void AsyncMutex::acquire_or_enqueue(Waiter waiter) {
  {
    std::lock_guard lock(state_mutex_);
    if (held_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    held_ = true;
  }
  waiter(AsyncMutexGuard(this));
}

void AsyncMutex::release() {
  Waiter next;
  {
    std::lock_guard lock(state_mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The permit passes straight to the first waiter; held_ stays true.
  next(AsyncMutexGuard(this));
}

}  // namespace morvex::rt
