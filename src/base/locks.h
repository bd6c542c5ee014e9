// Locks of the shell's shared state. A guard that is destroyed while an exception unwinds
// through it (its holder failed while holding it) marks its lock broken: the guarded value may
// be half-changed, so every later attempt to take the lock ends the process through fatal().
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "base/fatal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace morvex {

// The fixed text of the fatal error raised when a broken lock is taken.
inline constexpr std::string_view kBrokenLockText = "a lock of the shell's shared state is broken";

namespace detail {

// Remembers how many exceptions were in flight when a guard took its lock; more of them at the
// guard's end means the guard is being destroyed by unwinding.
class UnwindProbe {
 public:
  UnwindProbe() : at_acquire_(std::uncaught_exceptions()) {}
  bool unwinding() const { return std::uncaught_exceptions() > at_acquire_; }

 private:
  int at_acquire_;
};

}  // namespace detail

// Tells the CPU that the caller is waiting in a loop for another thread, between two looks.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Takes a mutex whose holders keep it for a few instructions only: a thread that finds it taken
// tries again for a moment before it sleeps, since sleeping and being woken cost far more than
// the wait. Where many threads pass through one such lock (every request and every reply), a
// plain lock() would put most of them to sleep.
inline void lock_briefly(std::mutex& mutex) {
  for (int turn = 0; turn < 128; ++turn) {
    if (mutex.try_lock()) return;
    spin_pause();
  }
  mutex.lock();
}

// A mutex taken with lock_briefly, for std::lock_guard and std::unique_lock.
class BriefMutex {
 public:
  void lock() { lock_briefly(mutex_); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

template <class T>
class Mutex;
template <class T>
class RwLock;

// Exclusive access to the value of a Mutex. Movable; a moved-from guard holds nothing.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), probe_(other.probe_) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      probe_ = other.probe_;
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { release(); }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>& owner) : owner_(&owner) {}

  void release() {
    if (owner_ == nullptr) return;
    if (probe_.unwinding()) owner_->broken_.store(true, std::memory_order_relaxed);
    owner_->mutex_.unlock();
    owner_ = nullptr;
  }

  Mutex<T>* owner_;
  detail::UnwindProbe probe_;
};

// A value behind a mutex. The guard from lock() is the only way to reach the value.
template <class T = std::monostate>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is free. Ends the process when the lock is broken.
  [[nodiscard]] MutexGuard<T> lock() {
    lock_briefly(mutex_);
    if (broken_.load(std::memory_order_relaxed)) fatal(kBrokenLockText);
    return MutexGuard<T>(*this);
  }

 private:
  friend class MutexGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

// Shared, read-only access to the value of a RwLock. Movable; a moved-from guard holds nothing.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), probe_(other.probe_) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      probe_ = other.probe_;
    }
    return *this;
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }

  const T& operator*() const { return owner_->value_; }
  const T* operator->() const { return &owner_->value_; }

 private:
  friend class RwLock<T>;
  explicit ReadGuard(const RwLock<T>& owner) : owner_(&owner) {}

  void release() {
    if (owner_ == nullptr) return;
    if (probe_.unwinding()) owner_->broken_.store(true, std::memory_order_relaxed);
    owner_->mutex_.unlock_shared();
    owner_ = nullptr;
  }

  const RwLock<T>* owner_;
  detail::UnwindProbe probe_;
};

// Exclusive access to the value of a RwLock. Movable; a moved-from guard holds nothing.
template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), probe_(other.probe_) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      probe_ = other.probe_;
    }
    return *this;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { release(); }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

 private:
  friend class RwLock<T>;
  explicit WriteGuard(RwLock<T>& owner) : owner_(&owner) {}

  void release() {
    if (owner_ == nullptr) return;
    if (probe_.unwinding()) owner_->broken_.store(true, std::memory_order_relaxed);
    owner_->mutex_.unlock();
    owner_ = nullptr;
  }

  RwLock<T>* owner_;
  detail::UnwindProbe probe_;
};

// A value behind a read-write lock: any number of readers, or one writer.
template <class T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Blocks until no writer holds the lock. Ends the process when the lock is broken.
  [[nodiscard]] ReadGuard<T> read() const {
    mutex_.lock_shared();
    if (broken_.load(std::memory_order_relaxed)) fatal(kBrokenLockText);
    return ReadGuard<T>(*this);
  }

  // Blocks until no one holds the lock. Ends the process when the lock is broken.
  [[nodiscard]] WriteGuard<T> write() {
    mutex_.lock();
    if (broken_.load(std::memory_order_relaxed)) fatal(kBrokenLockText);
    return WriteGuard<T>(*this);
  }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace morvex
