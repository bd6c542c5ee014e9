#include "host/requests.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace morvex {

namespace {

void forget_request(Host& host, std::uint64_t id) {
  // The entry goes out of the map under the lock and is let go after it.
  auto entry = host.pending_replies.lock()->extract(id);
}

// Ends a request whose line could not be written: its entry leaves the map and its waiting side,
// if any, gets the text.
void fail_request(Host& host, std::uint64_t id) {
  auto entry = host.pending_replies.lock()->extract(id);
  if (!entry.empty()) entry.mapped().send_and_close(fail(std::string(kConnectionBrokenText)));
}

Instant deadline_after(Clock::duration limit) {
  const auto now = Clock::now();
  if (now > Instant::max() - limit) return Instant::max();
  return now + limit;
}

}  // namespace

BackendWriter make_backend_writer(const HostHandle& host, platform::PipeWriter pipe) {
  std::weak_ptr<Host> weak = host;
  return BackendWriter(LineWriter::create(std::move(pipe), [weak](std::uint64_t id) {
    if (auto alive = weak.lock()) fail_request(*alive, id);
  }));
}

Result<SentRequest> send_backend_request_with_id(Host& host, Json request) {
  const std::uint64_t id = host.next_request_id.fetch_add(1);
  request["id"] = id;
  // The line is built once, whole, before anything is queued; the object is let go at once.
  auto line = std::make_shared<BackendLine>(id);
  const bool framed = append_json_text(line->text, request).has_value();
  if (framed) line->text.push_back('\n');
  request = Json();

  auto [sender, receiver] = make_reply_channel<ReplyOutcome>();
  {
    // The entry is made before the lock is taken: every request and every reply passes here.
    PendingReplies staging;
    auto entry = staging.extract(staging.emplace(id, std::move(sender)).first);
    host.pending_replies.lock()->insert(std::move(entry));
  }

  std::shared_ptr<LineWriter> writer;
  {
    auto current = host.backend_writer.lock();
    if (current->has_value()) writer = (*current)->lines();
  }
  std::string failure;
  if (!writer) {
    failure = std::string(kNotConnectedText);
  } else if (!framed) {
    failure = std::string(kConnectionBrokenText);
  } else {
    switch (writer->write_line(line)) {
      case LineWriter::Queued::written:
      case LineWriter::Queued::waiting:
        return SentRequest{id, std::move(receiver), std::move(line), std::move(writer)};
      case LineWriter::Queued::failed:
      case LineWriter::Queued::closed:
        failure = std::string(kConnectionBrokenText);
        break;
    }
  }
  forget_request(host, id);
  return fail(std::move(failure));
}

Result<ReplyReceiver<ReplyOutcome>> send_backend_request(Host& host, Json request) {
  auto sent = send_backend_request_with_id(host, std::move(request));
  if (!sent) return fail(sent.error());
  return std::move(sent->receiver);
}

ReplyOutcome wait_desktop_result(ReplyReceiver<ReplyOutcome> receiver) {
  auto outcome = receiver.recv_until(deadline_after(DESKTOP_RESULT_TIMEOUT));
  if (outcome.has_value()) return std::move(*outcome.value);
  return fail(std::string(kResultTimeoutText));
}

rt::Task<Result<Json>> request_backend(HostHandle host, Json request, Clock::duration limit) {
  const Instant deadline = deadline_after(limit);
  auto sent = send_backend_request_with_id(*host, std::move(request));
  if (!sent) co_return fail(sent.error());
  std::optional<RecvOutcome<ReplyOutcome>> outcome;
  try {
    outcome = co_await sent->receiver.async_recv_until(deadline);
  } catch (...) {
    // The wait itself did not complete.
    outcome.reset();
  }
  // A line still waiting for room in the pipe goes with its request; one already begun is
  // finished, and its late reply finds no entry.
  // An outcome comes only through a sender already taken out of the map; without one the entry
  // may still be there.
  if (!outcome || !outcome->has_value()) {
    sent->writer->withdraw(sent->line);
    forget_request(*host, sent->id);
  }
  if (!outcome) co_return fail(std::string(kWaitFailedText));
  if (!outcome->has_value()) co_return fail(std::string(kResultTimeoutText));
  co_return std::move(*outcome->value);
}

namespace {

// Runs the work of a task on a CompletionThread: what is posted goes through the thread's queue
// (never inside the poster); what is dispatched runs at once when the caller is on that thread
// already. The task's waits resume it there, straight from whichever thread ends them.
class CompletionExecutor {
 public:
  explicit CompletionExecutor(std::shared_ptr<const CompletionThread> thread,
                              bool may_run_here = false)
      : thread_(std::move(thread)), may_run_here_(may_run_here) {}

  asio::execution_context& query(
      asio::execution::context_as_t<asio::execution_context&>) const noexcept {
    return rt::detail::io_context();
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if (may_run_here_) return asio::execution::blocking.possibly;
    return asio::execution::blocking.never;
  }
  CompletionExecutor require(asio::execution::blocking_t::never_t) const {
    return CompletionExecutor(thread_, false);
  }
  CompletionExecutor require(asio::execution::blocking_t::possibly_t) const {
    return CompletionExecutor(thread_, true);
  }

  template <class F>
  void execute(F work) const {
    if (may_run_here_ && thread_->here()) {
      std::move(work)();
      return;
    }
    // The queue takes copyable closures; the work itself may only move.
    auto held = std::make_shared<F>(std::move(work));
    (void)thread_->post([held] { std::move (*held)(); });
  }

  bool operator==(const CompletionExecutor& other) const noexcept {
    return thread_ == other.thread_ && may_run_here_ == other.may_run_here_;
  }
  bool operator!=(const CompletionExecutor& other) const noexcept { return !(*this == other); }

 private:
  std::shared_ptr<const CompletionThread> thread_;
  bool may_run_here_;
};

}  // namespace

CompletionThread ui_completion_thread(const platform::App& app) {
  return CompletionThread{[app](std::function<void()> work) {
                            return app.queue_on_ui_thread(std::move(work)).has_value();
                          },
                          [app] { return app.is_ui_thread(); }};
}

void request_backend_then(HostHandle host, Json request, Instant deadline, CompletionThread thread,
                          RequestDone done) {
  const Clock::duration limit = std::max(deadline - Clock::now(), Clock::duration::zero());
  asio::any_io_executor executor(
      CompletionExecutor(std::make_shared<const CompletionThread>(std::move(thread))));
  // The task's start is dispatched: on the completion thread it runs at once, and the line is
  // written before this returns.
  asio::co_spawn(executor, request_backend(std::move(host), std::move(request), limit),
                 [done = std::move(done)](std::exception_ptr error, Result<Json> outcome) mutable {
                   if (error) outcome = fail(std::string(kWaitFailedText));
                   done(std::move(outcome));
                 });
}

}  // namespace morvex
