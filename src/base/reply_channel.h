// A one-shot-style reply channel: unbounded, any number of sending ends, one receiving end.
// Sending never blocks; the receiver waits for a value until a deadline, and the wait ends early
// when every sender is gone. The wait either blocks its thread (recv_until) or suspends an async
// task without holding any thread (async_recv_until).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/locks.h"
#include "base/runtime.h"

namespace morvex {

// What one recv_until gives: exactly one of
//   Kind::value        - a value arrived (value holds it);
//   Kind::timed_out    - the deadline passed with no value (value is empty);
//   Kind::disconnected - every sender is gone and no value is left (value is empty).
// A value that was sent before the last sender went away is still received first.
template <class T>
struct RecvOutcome {
  enum class Kind { value, timed_out, disconnected };

  Kind kind;
  std::optional<T> value;

  bool has_value() const { return kind == Kind::value; }
  bool timed_out() const { return kind == Kind::timed_out; }
  bool disconnected() const { return kind == Kind::disconnected; }
};

namespace detail {

// Values waiting in a channel, first in first out. Nearly every channel carries one value, which
// is held in place; only further ones take a queue.
template <class T>
class ValueQueue {
 public:
  bool empty() const { return !first_; }
  void push(T value) {
    if (!first_) {
      first_.emplace(std::move(value));
    } else {
      more_.push_back(std::move(value));
    }
  }
  T pop() {
    T value = std::move(*first_);
    first_.reset();
    if (!more_.empty()) {
      first_.emplace(std::move(more_.front()));
      more_.pop_front();
    }
    return value;
  }
  void swap(ValueQueue& other) noexcept {
    first_.swap(other.first_);
    more_.swap(other.more_);
  }

 private:
  std::optional<T> first_;
  std::deque<T> more_;
};

template <class T>
struct ReplyChannelState final : rt::DeadlineCall {
  ~ReplyChannelState() { disarm(); }

  BriefMutex mutex;
  std::condition_variable_any arrived;
  ValueQueue<T> values;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Set while an async receive waits: resumes it. Taken (under the mutex) by whoever ends the
  // wait first - a send, the last sender's drop or the deadline - and called after unlocking.
  std::move_only_function<void()> waker;

  std::move_only_function<void()> take_waker() { return std::exchange(waker, nullptr); }

  // Ends an async wait whose waker a send or the last sender's drop has taken.
  void wake(std::move_only_function<void()> resume) {
    disarm();
    resume();
  }

 private:
  // The async wait's deadline has passed.
  void due() override {
    std::move_only_function<void()> resume;
    {
      std::lock_guard lock(mutex);
      resume = take_waker();
    }
    if (resume) resume();
  }
};

}  // namespace detail

template <class T>
class ReplyReceiver;

// The sending end. Copyable: every copy is one more sender. A default-constructed or moved-from
// sender is not connected and its send() gives false.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(const ReplySender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ReplySender(ReplySender&& other) noexcept : state_(std::move(other.state_)) {}
  ReplySender& operator=(ReplySender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ReplySender() { drop(); }

  // send() and the end of this sender in one step: once the receiver is woken, nothing of the
  // sender's is left to do that could hold the receiver up.
  bool send_and_close(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    bool sent = false;
    bool last = false;
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(state->mutex);
      last = --state->senders == 0;
      if (state->receiver_alive) {
        state->values.push(std::move(value));
        sent = true;
      }
      if (sent || last) wake = state->take_waker();
    }
    if (wake) {
      state->wake(std::move(wake));
    } else if (sent || last) {
      state->arrived.notify_all();
    }
    return sent;
  }

  // Queues the value for the receiver without blocking. False only when the receiver is gone
  // (or this sender is not connected); the value is then dropped.
  bool send(T value) {
    if (!state_) return false;
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->values.push(std::move(value));
      wake = state_->take_waker();
    }
    if (wake) {
      state_->wake(std::move(wake));
    } else {
      state_->arrived.notify_one();
    }
    return true;
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply_channel();
  explicit ReplySender(std::shared_ptr<detail::ReplyChannelState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    bool last = false;
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) wake = state_->take_waker();
    }
    if (wake) {
      state_->wake(std::move(wake));
    } else if (last) {
      state_->arrived.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ReplyChannelState<T>> state_;
};

// The receiving end. Move-only. A default-constructed or moved-from receiver is disconnected.
// Dropping it makes every later send() give false and discards values not yet received.
template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&& other) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { drop(); }

  // Waits for the next value until the deadline; Clock::time_point::max() waits without limit.
  // A deadline that has passed still takes a value that is already there.
  RecvOutcome<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    using Kind = typename RecvOutcome<T>::Kind;
    if (!state_) return {Kind::disconnected, std::nullopt};
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->values.empty() || state_->senders == 0; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->arrived.wait(lock, ready);
    } else {
      state_->arrived.wait_until(lock, deadline, ready);
    }
    return take_locked();
  }

  // The same wait for an async task: the task is suspended, holding no thread, until a value
  // arrives, every sender is gone or the deadline passes (time_point::max(): no limit), and is
  // then resumed on its executor (a runtime worker). One wait at a time.
  rt::Task<RecvOutcome<T>> async_recv_until(std::chrono::steady_clock::time_point deadline) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(RecvOutcome<T>)>(
        Initiation{state_, deadline}, asio::use_awaitable);
  }

 private:
  using State = detail::ReplyChannelState<T>;

  // What the channel holds now: its next value, else disconnected or timed out. Under the mutex.
  static RecvOutcome<T> take_locked(State& state) {
    using Kind = typename RecvOutcome<T>::Kind;
    if (!state.values.empty()) return RecvOutcome<T>{Kind::value, state.values.pop()};
    return {state.senders == 0 ? Kind::disconnected : Kind::timed_out, std::nullopt};
  }
  RecvOutcome<T> take_locked() { return take_locked(*state_); }

  struct Initiation {
    std::shared_ptr<State> state;
    std::chrono::steady_clock::time_point deadline;

    template <class Handler>
    void operator()(Handler handler) {
      auto executor = asio::get_associated_executor(handler, rt::detail::executor());
      // Resumes the task with what the channel holds by then.
      std::move_only_function<void()> resume = [handler = std::move(handler), executor,
                                                state = state]() mutable {
        asio::post(executor, [handler = std::move(handler), state = std::move(state)]() mutable {
          using Kind = typename RecvOutcome<T>::Kind;
          RecvOutcome<T> outcome{Kind::disconnected, std::nullopt};
          if (state) {
            std::lock_guard lock(state->mutex);
            outcome = take_locked(*state);
          }
          std::move(handler)(std::move(outcome));
        });
      };
      if (!state) {
        resume();
        return;
      }
      std::unique_lock lock(state->mutex);
      if (!state->values.empty() || state->senders == 0) {
        lock.unlock();
        resume();
        return;
      }
      state->waker = std::move(resume);
      // Armed under the channel's mutex, so the deadline cannot pass unseen before the waker is
      // in place; an end that comes first disarms it without waking anyone.
      if (deadline != std::chrono::steady_clock::time_point::max()) state->arm(deadline);
    }
  };

  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply_channel();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyChannelState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    detail::ValueQueue<T> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      discarded.swap(state_->values);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ReplyChannelState<T>> state_;
};

// A new channel with one sender (copy it for more) and its receiver.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto state = std::make_shared<detail::ReplyChannelState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(std::move(state))};
}

}  // namespace morvex
