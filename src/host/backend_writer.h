// The writing side of one launch's link: request lines go into the back-end's standard input in
// the order they are queued, each one whole, without any caller ever waiting for room in the pipe.
//
// The pipe is non-blocking. Whoever queues a line while nobody is writing writes at once what the
// pipe takes; when the pipe is full, the runtime's I/O thread carries on once it has room. So a
// back-end that stops reading holds up only the requests whose lines wait here: no thread is parked
// on it (not the UI thread, not a runtime worker, not the session thread, not
// show_connection_lost).
//
// A line that has not begun can be withdrawn (its request gave up); a line whose writing has begun
// is always finished, so the back-end never reads a partial line followed by another one. Closing
// the writer (a lost connection, a relaunch) drops every line still queued and reports it failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/locks.h"
#include "base/result.h"
#include "platform/process.h"

namespace morvex {

// One request line, built whole (line feed included) before it is queued.
struct BackendLine {
  explicit BackendLine(std::uint64_t request_id) : id(request_id) {}
  std::uint64_t id;
  std::string text;

 private:
  friend class LineWriter;
  // Guarded by the writer's mutex.
  std::size_t written = 0;
  bool in_write = false;  // part of a write system call in progress
  bool finished = false;  // written whole, failed, withdrawn or dropped by closing
  bool failed = false;
};

using BackendLineHandle = std::shared_ptr<BackendLine>;

// The shared core of a launch's writer. All methods: any thread; none waits for the pipe.
class LineWriter : public std::enable_shared_from_this<LineWriter> {
 public:
  enum class Queued {
    written,  // written whole before write_line returned
    waiting,  // queued; it is written later, or on_failed reports its failure
    failed,   // writing it failed at once (on_failed is not called for it)
    closed,   // the writer was closed; nothing was queued
  };

  // `on_failed` is called with the id of every queued line whose writing failed later, or that
  // closing dropped; never with a lock of the writer held.
  static std::shared_ptr<LineWriter> create(platform::PipeWriter pipe,
                                            std::function<void(std::uint64_t id)> on_failed);

  // Queues the line behind the ones already queued and writes what the pipe takes now.
  Queued write_line(const BackendLineHandle& line);

  // Takes a line out of the queue when its writing has not begun; false when it has (it will be
  // finished). A finished line counts as withdrawn.
  bool withdraw(const BackendLineHandle& line);

  // Closes the pipe (the back-end reads the end of its input) and reports every queued line
  // failed. A write in progress on another thread is left to close the pipe when it returns.
  void close();

  // For tests: lines queued and not yet finished.
  std::size_t queued() const;

 private:
  LineWriter(platform::PipeWriter pipe, std::function<void(std::uint64_t)> on_failed);

  enum class State { idle, writing, waiting };

  // Writes queued lines until the queue is empty, the pipe is full, or it has had its turn (a few
  // writes after `own`, when given, is finished); the I/O thread carries on with what is left.
  // Called with the lock held and state_ == writing; may unlock around the system call. Failed
  // lines are added to `failures`.
  void write_queued(std::unique_lock<BriefMutex>& lock, const BackendLine* own,
                    std::vector<std::uint64_t>& failures);
  // Continues writing on the runtime's I/O thread: once the pipe has room, or with the lines
  // queued behind a caller's own. Never waits.
  void resume(Status room);
  void report(const std::vector<std::uint64_t>& failures) const;

  mutable BriefMutex mutex_;
  platform::PipeWriter pipe_;
  std::deque<BackendLineHandle> queue_;
  State state_ = State::idle;
  bool closed_ = false;
  std::function<void(std::uint64_t)> on_failed_;
};

// What Host keeps: the launch's writer, closed when it is dropped or replaced.
class BackendWriter {
 public:
  explicit BackendWriter(std::shared_ptr<LineWriter> lines) : lines_(std::move(lines)) {}
  BackendWriter(BackendWriter&&) noexcept = default;
  BackendWriter& operator=(BackendWriter&& other) noexcept {
    if (this != &other) {
      if (lines_) lines_->close();
      lines_ = std::move(other.lines_);
    }
    return *this;
  }
  BackendWriter(const BackendWriter&) = delete;
  BackendWriter& operator=(const BackendWriter&) = delete;
  ~BackendWriter() {
    if (lines_) lines_->close();
  }

  const std::shared_ptr<LineWriter>& lines() const { return lines_; }

 private:
  std::shared_ptr<LineWriter> lines_;
};

}  // namespace morvex
