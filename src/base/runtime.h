// The process-wide async runtime: standalone Asio with C++20 coroutines.
//
// Tasks run on a pool of worker threads with a scheduler of the shell's own: half as many workers
// as the CPUs the process may run on (its CPU affinity, not the machine's count), and at least
// two. Timers and descriptor waits are watched by one I/O thread that runs an io_context; their
// completions go back to the workers. Both start on first use and are never destroyed (they live
// until the process ends, so work that is still pending when the process exits never touches a
// destroyed runtime). Beside them a pool of blocking threads runs the jobs of spawn_blocking: it
// grows by one thread per concurrent job up to 512 threads (jobs beyond that queue), and a thread
// that stays idle for a while ends.
//
// How the workers are woken. Waking a thread costs its waker a system call and, when the thread's
// CPU has gone idle, tens of microseconds until it runs (on a virtual machine above all), so the
// scheduler wakes as few workers as it can and the warmest ones: an idle worker is woken only when
// the queued jobs outnumber the workers that are awake between jobs and those that wake-ups are
// already on their way to (while a wake-up is on its way and a worker is awake, by more than the
// few jobs the awake one takes up sooner than a woken one could), so one job at a time wakes one
// worker at most; the worker woken is the one that went idle last (the one the work most likely
// came from, whose CPU is most likely still awake); a worker that takes a job while more wait than
// that wakes the next one, so a worker held up by a long job holds up nothing queued behind it;
// and the worker that runs out of jobs may watch the queue for a moment before it sleeps (one at a
// time), since the reply to a request it has just written often comes back within that moment. A
// burst of jobs thus wakes as many workers as it needs, up to all of them, as fast as it comes: on
// a loaded machine a woken worker can wait milliseconds for a CPU, and the burst does not queue
// behind that one wake-up. Jobs that stream in one by one (replies to many requests in flight) are
// left to the workers awake, and the thread that posts them pays for few wake-ups.
//
// That watching pays only while CPUs are free. A watching worker counts as awake, so a job posted
// meanwhile wakes nobody; where CPUs are few or busy (a laptop while the back-end works) it takes
// the CPU from the threads that must produce the next job, and a job posted while it waits for its
// CPU again waits with it. So looks are kept only while they pay (base/look_policy.h). After a
// look that loses its CPU, or the second look in a row that sees no job within its moment, the
// workers skip the next chances to look, twice as many after each further look that does not pay
// (up to 1024). A look that sees a job in time ends the skipping, and so does time: the first
// chance that comes 5 ms after the last look that did not pay is taken however few chances came
// meanwhile, since where jobs come a few per user action a thousand chances can last minutes, long
// after the other work has left the CPUs. A look taken so that does not pay starts the skipping
// again. A worker that may run on one CPU only never looks: the threads that would produce the job
// need that CPU, so the job cannot come while the worker spins on it. Such a chance counts as a
// look that lost its CPU, so the workers read their CPUs again only as often as they would look.
//
// A g++ 12 fault to keep in mind in every coroutine: a closure or an aggregate with non-trivial
// members that is created as a temporary in the same full-expression as a co_await is destroyed
// twice (double free). Name such a value first, then await:
//   auto job = [receiver = std::move(receiver)]() mutable { ... };   // not inside the co_await
//   auto result = co_await rt::spawn_blocking(std::move(job));
// Temporaries of classes with user-written constructors (std::string, Json, std::shared_ptr) and
// closures that capture only references or trivial values are not affected.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "base/fatal.h"

namespace morvex::rt {

template <class T = void>
using Task = asio::awaitable<T>;

// The fixed text of the fatal error raised when an exception escapes a detached task.
inline constexpr std::string_view kDetachedTaskFailedText = "an async task of the shell failed";

// The fixed text of the fatal error raised when block_on is called on a runtime worker.
inline constexpr std::string_view kBlockOnWorkerText = "block_on was called on a runtime worker";

// The most threads the blocking pool runs at once.
inline constexpr std::size_t kMaxBlockingThreads = 512;

namespace detail {

// One unit of work queued for the workers: a function and the link of the queue it waits in.
class Job {
 public:
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Runs the function and frees the job.
  void complete() { complete_(this); }

 protected:
  using CompleteFn = void (*)(Job*);
  explicit Job(CompleteFn complete) : complete_(complete) {}
  ~Job() = default;

 private:
  friend class JobQueue;
  Job* next_ = nullptr;
  CompleteFn complete_;
};

template <class F>
class FunctionJob final : public Job {
 public:
  explicit FunctionJob(F f) : Job(&FunctionJob::run), f_(std::move(f)) {}

 private:
  static void run(Job* base) {
    auto* self = static_cast<FunctionJob*>(base);
    F f(std::move(self->f_));
    delete self;
    std::move(f)();
  }
  F f_;
};

// Queues a job for the workers (any thread); it runs on one of them.
void post_job(Job* job);

// Whether the calling thread is one of the runtime's worker threads or its I/O thread (neither
// may block).
bool on_runtime_worker();
// Whether the calling thread is one of the runtime's worker threads.
bool on_worker_thread();

// The workers' executor: what every task of the runtime runs on and every completion of the
// runtime goes back to. execute() queues the function, except that on a worker a possibly-blocking
// executor (asio::dispatch) runs it at once. Its execution context is io_context(), so a timer or
// descriptor made from a task's executor is watched by the I/O thread and completes on a worker.
class Executor {
 public:
  Executor() noexcept = default;

  asio::execution_context& query(asio::execution::context_t) const noexcept;
  constexpr asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return inline_on_worker_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                             : asio::execution::blocking_t(asio::execution::blocking.never);
  }
  Executor require(asio::execution::blocking_t::never_t) const noexcept { return Executor(false); }
  Executor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return Executor(true);
  }

  template <class F>
  void execute(F&& f) const {
    if (inline_on_worker_ && on_worker_thread()) {
      std::forward<F>(f)();
      return;
    }
    post_job(new FunctionJob<std::decay_t<F>>(std::forward<F>(f)));
  }

  friend bool operator==(const Executor&, const Executor&) noexcept { return true; }
  friend bool operator!=(const Executor&, const Executor&) noexcept { return false; }

 private:
  explicit Executor(bool inline_on_worker) noexcept : inline_on_worker_(inline_on_worker) {}
  bool inline_on_worker_ = false;
};

// The workers' executor; starts the runtime on first use.
Executor executor();
// The io_context of the runtime's timers and descriptor waits, run by its I/O thread. Handlers
// with no executor of their own run on that thread and must be brief; give them executor() to
// run them on a worker.
asio::io_context& io_context();
// How many CPUs the calling thread may run on: its CPU affinity, which threads and processes
// inherit (so `taskset` limits it), or the machine's count when the affinity cannot be read.
unsigned usable_cpus();
// For tests: how many workers the runtime runs. Starts it.
unsigned worker_count();
// For tests: how many times a worker that had run out of jobs has watched the queue for the next
// one. Starts the runtime.
std::size_t looks_made();
// Queues a job on the blocking pool.
void submit_blocking(std::move_only_function<void()> job);
// For tests: how many threads the blocking pool has now, busy or idle.
std::size_t blocking_thread_count();

template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

// Runs f on the blocking pool and completes the handler on the handler's own executor.
template <class R, class F, class Token>
auto async_run_blocking(F f, Token&& token) {
  using Signature = typename BlockingSignature<R>::type;
  return asio::async_initiate<Token, Signature>(
      [](auto handler, F job) {
        auto executor = asio::get_associated_executor(handler, detail::executor());
        auto work = asio::make_work_guard(executor);
        submit_blocking([handler = std::move(handler), job = std::move(job),
                         work = std::move(work)]() mutable {
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              std::invoke(std::move(job));
            } catch (...) {
              error = std::current_exception();
            }
            auto executor = work.get_executor();
            asio::post(executor, [handler = std::move(handler), error]() mutable {
              std::move(handler)(error);
            });
          } else {
            std::optional<R> result;
            try {
              result.emplace(std::invoke(std::move(job)));
            } catch (...) {
              error = std::current_exception();
            }
            auto executor = work.get_executor();
            asio::post(executor,
                       [handler = std::move(handler), error, result = std::move(result)]() mutable {
                         std::move(handler)(error, std::move(result));
                       });
          }
          work.reset();
        });
      },
      token, std::move(f));
}

}  // namespace detail

// Starts a task on the runtime without keeping it. An exception that escapes the task ends the
// process through fatal(kDetachedTaskFailedText, what()).
void spawn_detached(Task<void> task);

// Runs f on a blocking-pool thread while the calling task stays suspended (no worker is held),
// then resumes the task on a runtime worker with f's result. An exception thrown by f is
// rethrown in the calling task.
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
  if constexpr (std::is_void_v<R>) {
    co_await detail::async_run_blocking<R>(std::move(f), asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await detail::async_run_blocking<R>(std::move(f), asio::use_awaitable);
    co_return std::move(*result);
  }
}

// Suspends the calling task until the monotonic clock reaches the deadline (at once when it has
// passed). time_point::max() never ends.
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// A call due at a deadline, for waits that nearly always end before theirs (a reply wait's 90 s).
// One timer of the runtime serves every armed call. An armed call is a link in a list kept in
// deadline order and lives in the object that owns it, so arming and disarming allocate nothing,
// cost no timer work as long as the deadlines come in order (as "now plus a fixed limit" do), and
// wake no thread.
class DeadlineCall {
 public:
  DeadlineCall() = default;
  DeadlineCall(const DeadlineCall&) = delete;
  DeadlineCall& operator=(const DeadlineCall&) = delete;

  // Arms the call: due() runs once the monotonic clock has reached `deadline`, unless disarm()
  // comes first. Not while it is armed already. Any thread.
  void arm(std::chrono::steady_clock::time_point deadline);
  // Disarms the call. Once it returns, due() is not running and will not run, so the owner may be
  // destroyed; the owner's destructor must call it when the call may still be armed. Any thread
  // but inside due(). Cheap when the call is not armed.
  void disarm();

 protected:
  ~DeadlineCall() = default;
  // Runs on the runtime's I/O thread with the runtime's lock of deadline calls held: brief, and it
  // never arms or disarms a deadline call itself.
  virtual void due() = 0;

 private:
  friend class DeadlineList;
  DeadlineCall* prev_ = nullptr;
  DeadlineCall* next_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};
  // Set when armed; cleared once unlinked by disarm() or once due() has returned.
  std::atomic<bool> armed_{false};
};

class AsyncMutex;

// Ownership of an AsyncMutex's permit; gives it back when destroyed. Movable; a moved-from guard
// owns nothing.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard();

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutex* mutex_;
};

// An asynchronous mutex with one permit over no data. A waiting task is suspended without holding
// a worker, and waiters receive the permit strictly in the order in which they began to wait.
// Usage: `auto guard = co_await mutex.lock();`. The mutex must outlive every guard and waiter.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<AsyncMutexGuard> lock();

  // For tests: whether the permit is free and nobody waits, i.e. whether lock() would succeed at
  // once. Does not keep the permit.
  bool try_lock_for_test();

 private:
  friend class AsyncMutexGuard;
  using Waiter = std::move_only_function<void(AsyncMutexGuard)>;

  // Takes the permit at once, or queues the waiter, which later receives it.
  void acquire_or_enqueue(Waiter waiter);
  // Hands the permit to the first waiter, or frees it.
  void release();

  std::mutex state_mutex_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
};

// Runs the task on the runtime and blocks the calling thread until it ends; gives its result or
// rethrows its exception. For tests and the blocking edges of the program: it must not be called
// on a runtime worker thread (that ends the process, since it could deadlock the pool).
template <class T>
T block_on(Task<T> task) {
  if (detail::on_runtime_worker()) fatal(kBlockOnWorkerText);
  std::promise<T> promise;
  auto future = promise.get_future();
  // The result travels through a promise rather than co_spawn's own completion, which would
  // require T to be default-constructible.
  asio::co_spawn(
      detail::executor(),
      [](Task<T> task, std::promise<T> promise) -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise.set_value();
          } else {
            promise.set_value(co_await std::move(task));
          }
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      }(std::move(task), std::move(promise)),
      asio::detached);
  return future.get();
}

}  // namespace morvex::rt
