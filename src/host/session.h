// The incoming half of the back-end line protocol: one session thread per launch reads the
// back-end's output line by line, hands replies to the waiting requests and carries out events.
//
// Deadlock freedom. launch_lock orders launches (run on the UI thread) against the handling of
// lines. A session never waits for the UI thread while it holds launch_lock: the steps of "ready"
// that wait for the UI thread (the placement restore and save, setting the login cookie) run with
// launch_lock released, after the session has stored the address and set the ready flag; it then
// takes launch_lock again and ends without further effect when a newer launch has taken over
// meanwhile. Verify mode's wait for the back-end's exit likewise holds no lock. So a launch on the
// UI thread waits at most for a line whose handling never waits for the UI thread.
//
// Back-pressure. Events hand their window and tray work to the UI thread without waiting for it.
// So that a back-end flooding events cannot queue work without bound, the session follows every
// event line that gave the UI thread work with a marker closure, and reads no further line while
// kUiBacklogLines markers wait: it then stops reading, the pipe fills and the back-end waits. The
// wait sits between lines, with no lock held (launch_lock above all), and a marker that never
// runs (the loop is gone) gives its place back when it is destroyed.
//
// The end of the back-end. The session reads until the end of its stream or until the back-end
// process has ended and the pipe holds nothing more, whichever comes first: a child that
// inherited the back-end's output and lives on does not keep the session waiting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/utf8.h"
#include "host/host.h"
#include "platform/app.h"
#include "platform/process.h"

namespace morvex {

inline constexpr std::size_t BACKEND_LINE_BUFFER_BYTES = 8192;
// How many event lines' work the session may have waiting for the UI thread.
inline constexpr std::size_t kUiBacklogLines = 16;
// The kind of desktop shell named in "native-status.json".
inline constexpr std::string_view SHELL_KIND = "lathe";

inline constexpr std::string_view kWorkbenchAddressInvalidText = "本机工作台地址无效";
inline constexpr std::string_view kLoginRestoreFailedText = "登录信息未能恢复，请重新打开程序";
inline constexpr std::string_view kBackendStoppedText =
    "后台未能连接或已停止，请查看本机日志后重新打开。";
inline constexpr std::string_view kReplyFailedText = "桌面操作未完成";

// What a successful launch hands to its session thread.
struct BackendSession {
  std::optional<platform::FileHandle> log_file;
  platform::App app;
  Instant launched_at;
  HostHandle host;
  platform::PipeReader stdout_reader;
  std::uint64_t generation = 0;
  // The end of the back-end process, which ends the reading too; none: read to the end only.
  std::optional<platform::ExitWatch> backend_exit;
};

// The session thread's body; owns the session until it ends.
void run_backend_session(BackendSession session);

// Splits a byte stream into lines: the line feed and one carriage return before it are removed;
// bytes after the last line feed at the end of the stream form a final line as they are. Gives
// none at the end of the stream, at a read error and at a line that is not valid UTF-8.
class LineReader {
 public:
  using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;
  explicit LineReader(ReadFn read) : read_(std::move(read)) {}
  std::optional<std::string> next_line();

 private:
  ReadFn read_;
  std::array<char, BACKEND_LINE_BUFFER_BYTES> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
};

// The outcome a reply carries: "result" (null when absent) when "ok" is true, else the "error"
// string or "桌面操作未完成". The second form moves the result out of the reply.
ReplyOutcome reply_outcome(const Json& reply);
ReplyOutcome reply_outcome(Json&& reply);

// The tray tooltip for an "activity" event's "count".
std::string activity_tooltip(const Json& event);

// "[startup] backend_ready=<seconds, two decimals>s\n"; 0 when `now` lies before `launched_at`.
std::string startup_line(Instant launched_at, Instant now);

// The compact text of "native-status.json".
std::string native_status_text(const Json& backend_pid, std::uint32_t host_pid);

}  // namespace morvex
