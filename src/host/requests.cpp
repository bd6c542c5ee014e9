#include "host/requests.h"

#include <memory>
#include <optional>

#include "base/clock.h"

namespace morvex {

namespace {

void forget_request(Host& host, std::uint64_t id) {
  host.pending_replies.lock()->erase(id);
}

}  // namespace

Result<SentRequest> send_backend_request_with_id(Host& host, Json request) {
  const std::uint64_t id = host.next_request_id.fetch_add(1);
  request["id"] = id;
  auto [sender, receiver] = make_reply_channel<ReplyOutcome>();
  host.pending_replies.lock()->insert_or_assign(id, std::move(sender));

  // The whole line is built before anything is written; building it outside the writer's lock
  // keeps other requests' waits short (lines still never interleave).
  auto text = to_json_text(request);
  if (text) text->push_back('\n');
  auto writer = host.backend_writer.lock();
  std::string failure;
  if (!writer->has_value()) {
    failure = std::string(kNotConnectedText);
  } else if (text && (*writer)->write_all(*text)) {
    return SentRequest{id, std::move(receiver)};
  } else {
    failure = std::string(kConnectionBrokenText);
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
  const auto now = Clock::now();
  auto deadline = Clock::time_point::max();
  if (now <= Clock::time_point::max() - DESKTOP_RESULT_TIMEOUT)
    deadline = now + DESKTOP_RESULT_TIMEOUT;
  auto outcome = receiver.recv_until(deadline);
  if (outcome.has_value()) return std::move(*outcome.value);
  return fail(std::string(kResultTimeoutText));
}

rt::Task<Result<Json>> request_backend(HostHandle host, Json request) {
  auto sent = send_backend_request_with_id(*host, std::move(request));
  if (!sent) co_return fail(sent.error());
  const std::uint64_t id = sent->id;
  // The receiver stays in this frame, which outlives the blocking job; the job only borrows it.
  ReplyReceiver<ReplyOutcome> receiver = std::move(sent->receiver);
  std::optional<ReplyOutcome> outcome;
  try {
    outcome = co_await rt::spawn_blocking(
        [&receiver] { return wait_desktop_result(std::move(receiver)); });
  } catch (...) {
    // The blocking job did not complete.
    outcome.reset();
  }
  forget_request(*host, id);
  if (!outcome) co_return fail(std::string(kWaitFailedText));
  co_return std::move(*outcome);
}

}  // namespace morvex
