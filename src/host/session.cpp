/*
 * Runs one back-end session on its own thread: LineReader splits the back-end's standard output
 * into UTF-8 lines, and each line is handled under Host::launch_lock, either as a reply (an object
 * with a request id, handed to its waiting request) or as an event that updates Host state or
 * hands window work to the UI thread. A session whose generation no longer matches
 * Host::launch_generation stops at its next line without touching anything. UiBacklog keeps the
 * reader at most kUiBacklogLines event lines ahead of the UI thread by posting a marker after each
 * line that gave it work. When the output ends, the session either ends the shell (verify mode) or
 * shows the lost link.
 */
#include "host/session.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/cookie.h"
#include "base/url.h"
#include "context/app_context.h"
#include "host/origin.h"

namespace morvex {

// ---- Reading lines ----------------------------------------------------------------------------

std::optional<std::string> LineReader::next_line() {
  // Once the stream has ended, failed or held invalid UTF-8, every later call returns nothing,
  // even if bytes remain buffered.
  if (done_) return std::nullopt;
  std::string line;
  for (;;) {
    if (start_ == end_) {
      // The buffer is refilled only when fully consumed, so a line may span several reads and is
      // built up in `line`.
      auto got = read_(std::span<char>(buffer_.data(), buffer_.size()));
      if (!got) {
        done_ = true;
        return std::nullopt;
      }
      // A read of zero bytes is the end of the stream; a read error ends it the same way, but also
      // drops any partial line.
      if (*got == 0) {
        done_ = true;
        if (line.empty()) return std::nullopt;
        // A final line without a line feed keeps every byte, a carriage return included.
        if (!is_valid_utf8(line)) return std::nullopt;
        return line;
      }
      start_ = 0;
      end_ = *got;
    }
    const char* begin = buffer_.data() + start_;
    const std::size_t available = end_ - start_;
    const void* found = std::memchr(begin, '\n', available);
    if (found == nullptr) {
      line.append(begin, available);
      start_ = end_;
      continue;
    }
    const std::size_t length = static_cast<const char*>(found) - begin;
    line.append(begin, length);
    start_ += length + 1;
    // One carriage return before the line feed is dropped, so "a\r\n" and "a\n" both give "a".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Invalid UTF-8 ends the whole stream, not just this line.
    if (!is_valid_utf8(line)) {
      done_ = true;
      return std::nullopt;
    }
    return line;
  }
}

// ---- Pure pieces ------------------------------------------------------------------------------

ReplyOutcome reply_outcome(Json&& reply) {
  auto ok = reply.find("ok");
  // Only a literal true "ok" counts as success; a success without "result" yields JSON null.
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = reply.find("result");
    return result == reply.end() ? Json(nullptr) : Json(std::move(*result));
  }
  auto error = reply.find("error");
  if (error != reply.end() && error->is_string()) {
    return fail(std::move(error->get_ref<std::string&>()));
  }
  // A reply with neither a true "ok" nor a string "error" gets the generic failure text.
  return fail(std::string(kReplyFailedText));
}

ReplyOutcome reply_outcome(const Json& reply) {
  return reply_outcome(Json(reply));
}

std::string activity_tooltip(const Json& event) {
  auto count = event.find("count");
  if (count != event.end() && count->is_number_integer()) {
    // The sign is tested in the integer's own signedness so that a negative count is not read as a
    // huge unsigned one; a count of 3 gives "Morvex Agent · 正在运行 3 个任务", while 0, a negative
    // number or a non-integer gives the waiting text.
    const bool positive = count->is_number_unsigned() ? count->get<std::uint64_t>() > 0
                                                      : count->get<std::int64_t>() > 0;
    if (positive) {
      return "Morvex Agent · 正在运行 " + std::to_string(count->get<std::uint64_t>()) + " 个任务";
    }
  }
  return "Morvex Agent · 后台等待任务";
}

std::string startup_line(Instant launched_at, Instant now) {
  double seconds = 0;
  // When elapsed_since gives nothing the line reports 0.00 seconds; otherwise, for example, 1.5 s
  // elapsed formats as "[startup] backend_ready=1.50s\n".
  if (auto elapsed = elapsed_since(launched_at, now)) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(*elapsed - whole);
    seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  }
  // Independent of the process locale (the UI toolkit may set one with a decimal comma).
  char digits[64];
  auto written =
      std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 2);
  return "[startup] backend_ready=" + std::string(digits, written.ptr) + "s\n";
}

std::string native_status_text(const Json& backend_pid, std::uint32_t host_pid) {
  Json status = Json::object();
  status["backend_pid"] = backend_pid;
  status["host_pid"] = host_pid;
  status["shell"] = std::string(SHELL_KIND);
  status["version"] = std::string(context::kAppVersion);
  auto text = to_json_text(status);
  // A status that cannot be serialised becomes an empty string.
  return text ? *text : std::string();
}

// ---- Handling lines ---------------------------------------------------------------------------

namespace {

using LaunchGuard = MutexGuard<std::monostate>;

enum class Next { go_on, stop };

// How far the session runs ahead of the UI thread, counted in marker closures posted behind the
// work of event lines and not yet run (see session.h).
class UiBacklog {
 public:
  // Posts a marker behind everything posted so far.
  void mark(const platform::App& app) {
    {
      std::lock_guard lock(shared_->mutex);
      // The count rises before the closure is posted, so wait_for_room never sees fewer markers
      // waiting than are really queued.
      ++shared_->waiting;
    }
    auto place = std::make_shared<Place>(shared_);
    // A marker that never runs gives its place back when it is released: the host releases the
    // closures it can no longer run once its loop has ended.
    (void)app.run_on_ui_thread([place] { place->give_back(); });
  }

  // Blocks until fewer than kUiBacklogLines markers wait.
  void wait_for_room() {
    std::unique_lock lock(shared_->mutex);
    shared_->room.wait(lock, [&] { return shared_->waiting < kUiBacklogLines; });
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable room;
    std::size_t waiting = 0;
  };

  class Place {
   public:
    explicit Place(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { give_back(); }
    // Idempotent: the first call resets shared_, so the destructor after a run marker does not
    // decrement a second time.
    void give_back() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->waiting;
      }
      shared_->room.notify_all();
      shared_.reset();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What the session thread keeps beside its record while it reads.
struct Reader {
  explicit Reader(BackendSession& record) : session(record) {}
  BackendSession& session;
  UiBacklog backlog;
  // Whether the line in hand gave the UI thread work.
  bool gave_ui_work = false;
  // The tray tooltip this session set last; the same text is not set again.
  std::optional<std::string> tooltip;
};

// A relaunch bumps launch_generation, so every line read by an older session is discarded from
// then on.
bool is_stale(const BackendSession& session) {
  return session.host->launch_generation.load() != session.generation;
}

void deliver_reply(Host& host, std::uint64_t id, Json&& reply) {
  // The entry leaves the map under the lock and is answered after it; a reply whose id is unknown
  // or already answered is dropped.
  auto entry = host.pending_replies.lock()->extract(id);
  if (!entry.empty()) entry.mapped().send_and_close(reply_outcome(std::move(reply)));
}

const std::string* string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

void write_startup_line(BackendSession& session) {
  // Written at most once per session: the file is moved out and the optional cleared, so a second
  // "ready" finds nothing.
  if (!session.log_file) return;
  auto file = std::move(*session.log_file);
  session.log_file.reset();
  // The back-end's standard error shares the file and may have left its last line unfinished.
  std::string line = startup_line(session.launched_at, Clock::now());
  // The trailing line feed from startup_line is dropped; append_line is given the text alone.
  line.pop_back();
  (void)platform::append_line(file, line);
}

void write_native_status(const Host& host, const Json& event) {
  auto pid = event.find("pid");
  const Json backend_pid = pid == event.end() ? Json(nullptr) : *pid;
  (void)platform::write_whole_file(host.data_dir / "native-status.json",
                                   native_status_text(backend_pid, platform::current_process_id()));
}

Next handle_ready(BackendSession& session, LaunchGuard& guard, const Json& event) {
  Host& host = *session.host;
  const std::string* origin_text = string_member(event, "origin");
  if (origin_text == nullptr) return Next::go_on;
  auto origin = Url::parse(*origin_text);
  if (!origin) return Next::go_on;
  if (origin->scheme() != "http" || origin->host() != "127.0.0.1" || !origin->port()) {
    show_connection_lost(session.app, host, kWorkbenchAddressInvalidText);
    return Next::go_on;
  }
  *host.workbench_url.write() = *origin;
  {
    const std::string* downloads = string_member(event, "downloads");
    auto dir = host.downloads_dir.write();
    // A "ready" without "downloads" clears any directory an earlier event set.
    if (downloads != nullptr) {
      *dir = std::filesystem::path(*downloads);
    } else {
      dir->reset();
    }
  }
  host.workbench_ready.exchange(true);
  host.main_page.lock()->lost_message.reset();

  if (auto main = session.app.find_window("main")) {
    // The placement and the cookie store answer on the UI thread, which may itself be waiting
    // for launch_lock (a relaunch): let go of it meanwhile.
    { LaunchGuard released = std::move(guard); }
    if (host.windows.settle_placement) host.windows.settle_placement(*main, host);
    Status cookie_set;
    auto cookie_object = event.find("cookie");
    if (cookie_object != event.end() && cookie_object->is_object()) {
      const std::string* name = string_member(*cookie_object, "name");
      const std::string* value = string_member(*cookie_object, "value");
      if (name != nullptr && value != nullptr) {
        auto cookie = parse_cookie(*name + "=" + *value +
                                   "; Domain=127.0.0.1; Path=/; HttpOnly; SameSite=Strict");
        if (cookie) cookie_set = main->set_cookie(*cookie);
      }
    }
    guard = host.launch_lock.lock();
    // A relaunch may have started while the lock was released; this session then stops before
    // touching the new one's state.
    if (is_stale(session)) return Next::stop;
    if (!cookie_set) {
      show_connection_lost(session.app, host, kLoginRestoreFailedText);
      return Next::go_on;
    }

    const std::string* entry_text = string_member(event, "entry");
    // The entry is resolved against the origin, "/" when absent, and the main window navigates
    // only if the result stays on the work-bench origin.
    auto entry = Url::parse(entry_text != nullptr ? *entry_text : "/", &*origin);
    if (entry && is_workbench_origin(host, *entry)) (void)main->navigate(*entry);
    auto background = event.find("background");
    const bool stay_hidden =
        background != event.end() && background->is_boolean() && background->get<bool>();
    if (!stay_hidden) show_main_unfocused(session.app);
  }
  // The status file is written even when no main window exists.
  write_native_status(host, event);
  return Next::go_on;
}

void show_main(const platform::App& app, const Host& host) {
  if (host.windows.show_main) host.windows.show_main(app);
}

void handle_show(BackendSession& session, const Json& event) {
  show_main(session.app, *session.host);
  const std::string* target = string_member(event, "target");
  if (target == nullptr) return;
  auto main = session.app.find_window("main");
  if (!main) return;
  std::optional<Url> base = *session.host->workbench_url.read();
  if (!base) return;
  auto resolved = Url::parse(*target, &*base);
  // Only targets that resolve onto the work-bench origin reach the page, passed as a JS string
  // literal so the text cannot break out of the call.
  if (!resolved || !is_workbench_origin(*session.host, *resolved)) return;
  (void)main->eval("window.morvexNativeShowTarget?.(" + js_string_literal(resolved->href()) + ")");
}

void handle_drop(BackendSession& session, const Json& event) {
  auto paths = event.find("paths");
  if (paths == event.end() || !paths->is_array()) return;
  std::vector<std::filesystem::path> list;
  for (const auto& item : *paths) {
    // One non-string item abandons the whole drop rather than dropping a partial list.
    if (!item.is_string()) return;
    list.emplace_back(item.get<std::string>());
  }
  Host& host = *session.host;
  if (host.windows.register_drop)
    host.windows.register_drop(session.app, host, std::move(list), "main");
}

Next handle_event(Reader& reader, LaunchGuard& guard, const Json& value) {
  if (!value.is_object()) return Next::go_on;
  const std::string* name = string_member(value, "event");
  if (name == nullptr) return Next::go_on;
  BackendSession& session = reader.session;
  // The startup line is written before the "ready" is validated, so even a rejected address
  // records the time.
  if (*name == "ready") write_startup_line(session);

  Host& host = *session.host;
  const platform::App& app = session.app;
  // Every event below but the last two hands work to the UI thread (or ends the loop).
  reader.gave_ui_work = true;
  if (*name == "ready") return handle_ready(session, guard, value);
  if (*name == "hide") {
    if (host.windows.hide_main) host.windows.hide_main(app);
  } else if (*name == "show") {
    handle_show(session, value);
  } else if (*name == "drop") {
    handle_drop(session, value);
  } else if (*name == "closed" || *name == "shutdown") {
    host.quitting.exchange(true);
    app.exit(0);
  } else if (*name == "configure-drop") {
    show_main(app, host);
    if (auto main = app.find_window("main")) (void)main->eval("window.morvexConfigureDrop?.()");
  } else if (*name == "activity") {
    // The tooltip is set on the tray without posting work, so it counts as UI work only when
    // set_tooltip succeeds; without a tray the text is not remembered and is retried on the next
    // event.
    reader.gave_ui_work = false;
    std::string tooltip = activity_tooltip(value);
    if (tooltip == reader.tooltip) return Next::go_on;
    if (auto tray = app.tray_by_id("main")) {
      reader.gave_ui_work = tray->set_tooltip(tooltip).has_value();
      reader.tooltip = std::move(tooltip);
    }
  } else {
    // Unknown events and "work-download-directory" change no window, so they add no backlog
    // marker.
    reader.gave_ui_work = false;
    if (*name == "work-download-directory") {
      if (const std::string* path = string_member(value, "path")) {
        *host.downloads_dir.write() = std::filesystem::path(*path);
      }
    }
  }
  return Next::go_on;
}

Next handle_line(Reader& reader, std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) return Next::go_on;
  BackendSession& session = reader.session;
  // The lock is held for the whole line, so lines are handled strictly in arrival order against a
  // launch that cannot change underneath.
  LaunchGuard guard = session.host->launch_lock.lock();
  if (is_stale(session)) return Next::stop;
  Json& value = *parsed;
  if (value.is_object()) {
    auto id = value.find("id");
    if (id != value.end()) {
      // An object whose "id" json_request_id does not accept falls through and is treated as an
      // event.
      if (auto reply_id = json_request_id(*id)) {
        deliver_reply(*session.host, *reply_id, std::move(value));
        return Next::go_on;
      }
    }
  }
  return handle_event(reader, guard, value);
}

void handle_end_of_stream(BackendSession& session) {
  Host& host = *session.host;
  LaunchGuard guard = host.launch_lock.lock();
  // In verify mode the shell's exit code is the back-end's own, or 1 when there is no process or
  // its end cannot be read.
  if (is_stale(session)) return;
  if (is_verify_mode(host)) {
    std::optional<platform::ExitWatch> watch;
    {
      auto process = host.backend_process.lock();
      if (process->has_value()) watch = (*process)->exit_watch();
    }
    // A back-end that closed its output but lives on must not hold anything the UI thread needs.
    { LaunchGuard released = std::move(guard); }
    int code = 1;
    if (watch) {
      if (auto ended = watch->wait()) code = *ended;
    }
    session.app.exit(code);
    return;
  }
  // A shutdown already under way ("closed" or "shutdown" set quitting) shows no lost link.
  if (!host.quitting.load()) show_connection_lost(session.app, host, kBackendStoppedText);
}

}  // namespace

void run_backend_session(BackendSession session) {
  {
    Reader reader(session);
    LineReader lines([&session](std::span<char> buffer) {
      // With backend_exit set, reads are also bounded by the back-end's exit.
      if (session.backend_exit) return session.stdout_reader.read(buffer, *session.backend_exit);
      return session.stdout_reader.read(buffer);
    });
    for (;;) {
      // Between lines, holding nothing: the UI thread catches up before more is read.
      reader.backlog.wait_for_room();
      auto line = lines.next_line();
      if (!line) break;
      reader.gave_ui_work = false;
      // A stale session returns without handling end of stream, which belongs to the session that
      // replaced it.
      if (handle_line(reader, *line) == Next::stop) return;
      if (reader.gave_ui_work) reader.backlog.mark(session.app);
    }
  }
  // Close our end of the output before the end of the stream is handled.
  { platform::PipeReader closed = std::move(session.stdout_reader); }
  handle_end_of_stream(session);
}

}  // namespace morvex
