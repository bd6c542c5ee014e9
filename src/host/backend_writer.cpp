#include "host/backend_writer.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/runtime.h"

namespace morvex {

namespace {

// The most lines handed to one write system call.
constexpr std::size_t kLinesPerWrite = 64;
// How many more write calls a caller makes for lines queued behind its own before it hands the
// rest to the I/O thread (each one non-blocking, at most one pipe buffer).
constexpr std::size_t kWritesAfterOwnLine = 2;
// The most write calls the I/O thread makes in one turn before it lets its other waits run.
constexpr std::size_t kWritesPerWakeUp = 8;
// The pipe buffer asked for: the usual unprivileged limit.
constexpr std::size_t kPipeCapacity = 1 << 20;

}  // namespace

std::shared_ptr<LineWriter> LineWriter::create(platform::PipeWriter pipe,
                                               std::function<void(std::uint64_t)> on_failed) {
  return std::shared_ptr<LineWriter>(new LineWriter(std::move(pipe), std::move(on_failed)));
}

LineWriter::LineWriter(platform::PipeWriter pipe, std::function<void(std::uint64_t)> on_failed)
    : pipe_(std::move(pipe)), on_failed_(std::move(on_failed)) {
  // Should this fail, writes still work; they may then wait for room in the pipe.
  (void)pipe_.set_nonblocking();
  // A larger buffer takes a large line in fewer pieces, each one a wait for the back-end less.
  // Where the system refuses it, the default buffer serves.
  (void)pipe_.set_capacity(kPipeCapacity);
}

LineWriter::Queued LineWriter::write_line(const BackendLineHandle& line) {
  std::vector<std::uint64_t> failures;
  Queued queued = Queued::waiting;
  {
    std::unique_lock lock(mutex_);
    if (closed_) return Queued::closed;
    queue_.push_back(line);
    if (state_ != State::idle) return Queued::waiting;
    state_ = State::writing;
    write_queued(lock, line.get(), failures);
    if (line->finished) queued = line->failed ? Queued::failed : Queued::written;
  }
  std::erase(failures, line->id);
  report(failures);
  return queued;
}

void LineWriter::write_queued(std::unique_lock<BriefMutex>& lock, const BackendLine* own,
                              std::vector<std::uint64_t>& failures) {
  std::size_t writes_after_own = 0;
  std::size_t writes = 0;
  for (;;) {
    if (closed_) {
      // close() has dropped the queue and left the pipe to us.
      pipe_.close();
      state_ = State::idle;
      return;
    }
    if (queue_.empty()) {
      state_ = State::idle;
      return;
    }
    // A caller whose own line is out has made a few more writes, or the I/O thread has had its
    // turn: the rest goes on on the I/O thread, behind whatever else it has to do. So no caller
    // (the UI thread among them) writes other requests' lines for long, and neither timers nor
    // other pipes wait long for a busy writer.
    const bool caller_done =
        own != nullptr && own->finished && ++writes_after_own > kWritesAfterOwnLine;
    const bool turn_over = own == nullptr && ++writes > kWritesPerWakeUp;
    if (caller_done || turn_over) {
      state_ = State::waiting;
      asio::post(rt::detail::io_context(), [self = shared_from_this()] { self->resume(Status{}); });
      return;
    }

    // The batch holds its lines while the system call reads them, whatever close() drops.
    std::array<BackendLineHandle, kLinesPerWrite> batch;
    std::array<std::string_view, kLinesPerWrite> pieces;
    const std::size_t count = std::min(queue_.size(), kLinesPerWrite);
    std::size_t offered = 0;
    for (std::size_t i = 0; i < count; ++i) {
      batch[i] = queue_[i];
      pieces[i] = std::string_view(batch[i]->text).substr(batch[i]->written);
      offered += pieces[i].size();
      batch[i]->in_write = true;
    }
    lock.unlock();
    auto wrote = pipe_.write_some(std::span<const std::string_view>(pieces.data(), count));
    lock.lock();
    for (std::size_t i = 0; i < count; ++i) batch[i]->in_write = false;
    if (closed_) continue;

    if (!wrote) {
      // The pipe is broken for the first line; the next ones find out for themselves.
      BackendLineHandle front = std::move(queue_.front());
      queue_.pop_front();
      front->finished = front->failed = true;
      failures.push_back(front->id);
      continue;
    }
    std::size_t left = *wrote;
    while (left > 0) {
      BackendLine& front = *queue_.front();
      const std::size_t take = std::min(left, front.text.size() - front.written);
      front.written += take;
      left -= take;
      if (front.written == front.text.size()) {
        front.finished = true;
        queue_.pop_front();
      }
    }
    if (*wrote < offered) {
      // The pipe took less than it was offered: it is full. Trying again now would only be
      // refused; the wait ends at once should the back-end have made room meanwhile.
      state_ = State::waiting;
      pipe_.when_writable([self = shared_from_this()](Status room) { self->resume(room); });
      return;
    }
  }
}

void LineWriter::resume(Status /*room*/) {
  // A failed wait is not an answer by itself: the next write tells whether the pipe still works.
  std::vector<std::uint64_t> failures;
  {
    std::unique_lock lock(mutex_);
    if (closed_ || state_ != State::waiting) return;
    state_ = State::writing;
    write_queued(lock, nullptr, failures);
  }
  report(failures);
}

bool LineWriter::withdraw(const BackendLineHandle& line) {
  std::lock_guard lock(mutex_);
  if (line->finished) return true;
  if (line->in_write || line->written > 0) return false;
  auto found = std::find(queue_.begin(), queue_.end(), line);
  if (found != queue_.end()) queue_.erase(found);
  line->finished = true;
  return true;
}

void LineWriter::close() {
  std::vector<std::uint64_t> failures;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (const auto& line : queue_) {
      line->finished = line->failed = true;
      failures.push_back(line->id);
    }
    queue_.clear();
    // A writer in the middle of a system call closes the pipe when it returns; a wait for room
    // ends with the pipe.
    if (state_ != State::writing) {
      pipe_.close();
      state_ = State::idle;
    }
  }
  report(failures);
}

std::size_t LineWriter::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void LineWriter::report(const std::vector<std::uint64_t>& failures) const {
  if (!on_failed_) return;
  for (std::uint64_t id : failures) on_failed_(id);
}

}  // namespace morvex
