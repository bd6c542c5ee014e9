// The outgoing half of the back-end line protocol: requests with fresh ids, written as one compact
// JSON line each, and the wait for their replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/reply_channel.h"
#include "base/result.h"
#include "base/runtime.h"
#include "host/backend_writer.h"
#include "host/host.h"
#include "platform/app.h"
#include "platform/process.h"

namespace morvex {

// The longest that request_backend waits for a reply, counted from the call: the time its line
// waits to be written included.
inline constexpr auto DESKTOP_RESULT_TIMEOUT = std::chrono::seconds(90);

inline constexpr std::string_view kNotConnectedText = "工作台尚未连接";
inline constexpr std::string_view kConnectionBrokenText = "工作台连接已中断";
inline constexpr std::string_view kResultTimeoutText = "桌面操作等待超时，请检查任务状态后再操作";
inline constexpr std::string_view kWaitFailedText = "桌面连接已中断";

struct SentRequest {
  std::uint64_t id = 0;
  ReplyReceiver<ReplyOutcome> receiver;
  // The line and the writer it was queued on, to withdraw it when the request gives up first.
  BackendLineHandle line;
  std::shared_ptr<LineWriter> writer;
};

// The writer of a launched back-end's input, as Host::backend_writer keeps it: a line whose
// writing fails after it was queued, or that closing the writer drops, fails its request with
// "工作台连接已中断" and leaves pending_replies.
BackendWriter make_backend_writer(const HostHandle& host, platform::PipeWriter pipe);

// Gives the request the next id (replacing any "id" it holds), registers its reply channel and
// queues it as one line, written at once when the pipe has room; never waits for the back-end.
// Fails with "工作台尚未连接" when no back-end writer exists and with "工作台连接已中断" when the
// write fails at once; the registration is then removed. A line that fails later delivers
// "工作台连接已中断" through the reply channel.
Result<SentRequest> send_backend_request_with_id(Host& host, Json request);

// The same, for callers that do not need the id (the tray sends and drops the receiver).
Result<ReplyReceiver<ReplyOutcome>> send_backend_request(Host& host, Json request);

// Waits up to DESKTOP_RESULT_TIMEOUT for the outcome; the time-out text when none comes or every
// sender is gone. Blocks the calling thread.
ReplyOutcome wait_desktop_result(ReplyReceiver<ReplyOutcome> receiver);

// Sends the request and waits, holding no thread, for its outcome: the reply's value, the
// back-end's failure text or the shell's own text. The limit runs from the call; a request that
// runs out of it before its line has begun to be written takes the line back.
rt::Task<Result<Json>> request_backend(HostHandle host, Json request,
                                       Clock::duration limit = DESKTOP_RESULT_TIMEOUT);

// The thread that a completion is handed to: `post` queues a closure to it, never running it
// inside the caller (false when that thread takes no more work: the closure is then dropped
// unrun), and `here` tells whether the calling thread is that thread.
struct CompletionThread {
  std::function<bool(std::function<void()>)> post;
  std::function<bool()> here;
};

// The application's UI thread as a completion thread.
CompletionThread ui_completion_thread(const platform::App& app);

using RequestDone = std::move_only_function<void(Result<Json>)>;

// request_backend without a task to await it: runs it on `thread` and calls `done` there, once,
// with its outcome, the limit running to `deadline`. Called on `thread` itself, the request is
// sent before this returns (one that cannot be sent is answered inside the call). The reply, a
// lost link or the deadline resume it on `thread` straight from the thread that has the outcome
// (the session's reader, the writer, the deadline's timer), with no runtime worker between.
// Never waits. When `thread` takes no more work, `done` is dropped uncalled.
void request_backend_then(HostHandle host, Json request, Instant deadline, CompletionThread thread,
                          RequestDone done);

}  // namespace morvex
