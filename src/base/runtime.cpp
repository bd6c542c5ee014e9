#include "base/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fatal.h"

namespace morvex::rt {

namespace {

// How long a blocking-pool thread waits for a new job before it ends.
constexpr auto kBlockingIdleTimeout = std::chrono::seconds(10);

// The fixed text of the fatal error raised when the blocking pool cannot start any thread.
constexpr std::string_view kBlockingPoolFailedText = "the blocking pool cannot start a thread";

thread_local bool t_runtime_worker = false;

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The io_context and its worker threads. Created once and never destroyed: at process exit the
// workers are told to stop after their current handler, but nothing they use is torn down.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(context_)) {
    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      std::thread([this] { run_worker(); }).detach();
    }
  }

  asio::io_context& context() { return context_; }

  // Called at process exit: no handler starts after this; those running end normally.
  void stop() { context_.stop(); }

 private:
  void run_worker() {
    t_runtime_worker = true;
    try {
      context_.run();
    } catch (...) {
      fatal(kDetachedTaskFailedText, exception_text(std::current_exception()));
    }
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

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

Runtime* g_runtime = nullptr;

void stop_runtime_at_exit() {
  g_runtime->stop();
}

}  // namespace

namespace detail {

asio::io_context& runtime_context() {
  static Runtime* runtime = [] {
    g_runtime = new Runtime();
    std::atexit(stop_runtime_at_exit);
    return g_runtime;
  }();
  return runtime->context();
}

bool on_runtime_worker() {
  return t_runtime_worker;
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
  asio::co_spawn(detail::runtime_context(), std::move(task), [](std::exception_ptr error) {
    if (error) fatal(kDetachedTaskFailedText, exception_text(error));
  });
}

namespace {

// The registered deadline calls and the one timer armed for the earliest of them. The timer is
// touched only under the mutex; a wait armed before the current one finds that it is stale (its
// generation has passed) and does nothing.
class DeadlineCalls {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  DeadlineCall add(Instant deadline, std::move_only_function<void()> call) {
    std::lock_guard lock(mutex_);
    const DeadlineCall added{deadline, next_id_++};
    calls_.emplace(Key{deadline, added.id}, std::move(call));
    if (deadline < armed_for_) arm(deadline);
    return added;
  }

  void cancel(const DeadlineCall& call) {
    std::move_only_function<void()> dropped;
    std::lock_guard lock(mutex_);
    auto found = calls_.find(Key{call.deadline, call.id});
    if (found == calls_.end()) return;
    dropped = std::move(found->second);
    calls_.erase(found);
  }

 private:
  using Key = std::pair<Instant, std::uint64_t>;

  // Under the mutex.
  void arm(Instant deadline) {
    armed_for_ = deadline;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(deadline);
    timer_.async_wait([this, generation](const asio::error_code& error) {
      if (error != asio::error::operation_aborted) fire(generation);
    });
  }

  void fire(std::uint64_t generation) {
    std::vector<std::move_only_function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      auto end = calls_.upper_bound(Key{std::chrono::steady_clock::now(), UINT64_MAX});
      for (auto it = calls_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      calls_.erase(calls_.begin(), end);
      armed_for_ = Instant::max();
      if (!calls_.empty()) arm(calls_.begin()->first.first);
    }
    for (auto& call : due) call();
  }

  std::mutex mutex_;
  std::map<Key, std::move_only_function<void()>> calls_;
  std::uint64_t next_id_ = 1;
  std::uint64_t generation_ = 0;
  Instant armed_for_ = Instant::max();
  asio::steady_timer timer_{detail::runtime_context()};
};

// Like the runtime, never destroyed.
DeadlineCalls& deadline_calls() {
  static DeadlineCalls* calls = new DeadlineCalls();
  return *calls;
}

}  // namespace

DeadlineCall call_at_deadline(std::chrono::steady_clock::time_point deadline,
                              std::move_only_function<void()> call) {
  return deadline_calls().add(deadline, std::move(call));
}

void cancel_deadline(const DeadlineCall& call) {
  deadline_calls().cancel(call);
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
        auto executor =
            asio::get_associated_executor(handler, detail::runtime_context().get_executor());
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
