// Child processes and pipes on Linux: posix_spawn with every other descriptor closed in the
// child, a pidfd to wait for the end without reaping under a lock, and SIGPIPE ignored.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>

#include "base/runtime.h"

extern char** environ;

namespace morvex::platform {

namespace detail {

struct ChildState {
  int pid = -1;
  FileHandle pidfd;  // may be invalid when the kernel has no pidfd_open
  std::mutex mutex;  // guards the reaping and `code`
  std::optional<int> code;
};

// The runtime's view of a pipe's write end, for waits on room in it. It shares the descriptor
// with the PipeWriter's FileHandle and never closes it: release() hands it back first.
struct WritableWait {
  explicit WritableWait(int fd) : descriptor(rt::detail::io_context(), fd) {}
  ~WritableWait() { (void)descriptor.release(); }
  asio::posix::stream_descriptor descriptor;
};

}  // namespace detail

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

Result<std::optional<int>> reap_if_ended(detail::ChildState& state) {
  std::lock_guard lock(state.mutex);
  if (state.code) return state.code;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(state.pid, &status, WNOHANG);
    if (got == 0) return std::optional<int>();
    if (got == state.pid) {
      state.code = decode_status(status);
      return state.code;
    }
    if (got < 0 && errno == EINTR) continue;
    return fail("waitpid: " + errno_text(errno));
  }
}

Result<int> wait_for_end(detail::ChildState& state) {
  for (;;) {
    auto ended = reap_if_ended(state);
    if (!ended) return fail(ended.error());
    if (*ended) return **ended;
    if (state.pidfd.valid()) {
      // Readable once the child has ended; the reaping itself happens under the state's mutex.
      pollfd pfd{state.pidfd.native(), POLLIN, 0};
      int n = ::poll(&pfd, 1, -1);
      if (n < 0 && errno != EINTR) return fail("poll: " + errno_text(errno));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

int ChildProcess::pid() const {
  return state_->pid;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  return reap_if_ended(*state_);
}

Result<int> ChildProcess::wait() {
  return wait_for_end(*state_);
}

Result<int> ExitWatch::wait() const {
  if (!state_) return fail("no child process");
  return wait_for_end(*state_);
}

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(handle_.native(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail("read: " + errno_text(errno));
  }
}

Result<std::size_t> PipeReader::read(std::span<char> buffer, const ExitWatch& writer) {
  detail::ChildState* child = writer.state_.get();
  if (child == nullptr) return read(buffer);
  // One epoll set over the pipe and the writer's pidfd, made at the first wait. (A thread asleep
  // in epoll_wait is woken as cheaply as one asleep in read; poll was far slower to wake here.)
  if (!waiter_.valid()) {
    int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return fail("epoll_create1: " + errno_text(errno));
    waiter_ = FileHandle(set);
    epoll_event pipe_event{};
    pipe_event.events = EPOLLIN;
    pipe_event.data.fd = handle_.native();
    if (::epoll_ctl(set, EPOLL_CTL_ADD, handle_.native(), &pipe_event) != 0) {
      return fail("epoll_ctl: " + errno_text(errno));
    }
    if (child->pidfd.valid()) {
      epoll_event exit_event{};
      exit_event.events = EPOLLIN;
      exit_event.data.fd = child->pidfd.native();
      if (::epoll_ctl(set, EPOLL_CTL_ADD, child->pidfd.native(), &exit_event) != 0) {
        return fail("epoll_ctl: " + errno_text(errno));
      }
    }
  }
  // Without a pidfd the end of the writer is looked at this often.
  constexpr int kExitPollMs = 100;
  for (;;) {
    epoll_event events[2];
    int n = ::epoll_wait(waiter_.native(), events, 2, child->pidfd.valid() ? -1 : kExitPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("epoll_wait: " + errno_text(errno));
    }
    bool ended = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == handle_.native()) return read(buffer);
      ended = true;
    }
    if (!ended) {
      auto reaped = reap_if_ended(*child);
      ended = reaped && reaped->has_value();
    }
    if (!ended) continue;
    // The writer has ended: whatever it wrote is in the pipe already. Take what is left, then
    // report the end even if someone else still holds the pipe open.
    pollfd rest{handle_.native(), POLLIN, 0};
    int left = ::poll(&rest, 1, 0);
    if (left < 0 && errno == EINTR) continue;
    if (left > 0) return read(buffer);
    return std::size_t{0};
  }
}

PipeWriter::PipeWriter(FileHandle handle) : handle_(std::move(handle)) {}

PipeWriter::PipeWriter(PipeWriter&& other) noexcept = default;

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::move(other.handle_);
    wait_ = std::move(other.wait_);
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  close();
}

Status PipeWriter::set_nonblocking() {
  const int flags = ::fcntl(handle_.native(), F_GETFL);
  if (flags < 0 || ::fcntl(handle_.native(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("fcntl: " + errno_text(errno));
  }
  return {};
}

Status PipeWriter::set_capacity(std::size_t bytes) {
  if (::fcntl(handle_.native(), F_SETPIPE_SZ, static_cast<int>(bytes)) < 0) {
    return fail("fcntl: " + errno_text(errno));
  }
  return {};
}

Result<std::size_t> PipeWriter::write_some(std::span<const std::string_view> pieces) {
  iovec vectors[64];
  const std::size_t count = std::min<std::size_t>(pieces.size(), std::size(vectors));
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<char*>(pieces[i].data());
    vectors[i].iov_len = pieces[i].size();
  }
  for (;;) {
    ssize_t n = ::writev(handle_.native(), vectors, static_cast<int>(count));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return fail("write: " + errno_text(errno));
  }
}

void PipeWriter::when_writable(std::move_only_function<void(Status)> ready) {
  auto& io = rt::detail::io_context();
  if (!handle_.valid()) {
    asio::post(io, [ready = std::move(ready)]() mutable { ready(fail("the pipe is closed")); });
    return;
  }
  if (!wait_) {
    try {
      wait_ = std::make_unique<detail::WritableWait>(handle_.native());
    } catch (const std::exception& error) {
      asio::post(io, [ready = std::move(ready), text = std::string(error.what())]() mutable {
        ready(fail(text));
      });
      return;
    }
  }
  // Watched by the runtime's I/O thread, which also runs `ready`: room in the pipe is used at
  // once, without a hand-over to a worker.
  wait_->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [ready = std::move(ready)](const asio::error_code& error) mutable {
                                 if (error) {
                                   ready(fail(error.message()));
                                 } else {
                                   ready({});
                                 }
                               });
}

void PipeWriter::close() {
  // The runtime lets go of the descriptor (ending a wait) before it is closed.
  wait_.reset();
  handle_.close();
}

Result<Spawned> spawn_process(const SpawnSpec& spec) {
  ignore_sigpipe();

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe2: " + errno_text(errno));
  FileHandle in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe2: " + errno_text(errno));
  FileHandle out_read(out_pipe[0]), out_write(out_pipe[1]);

  FileHandle opened_stderr;
  int stderr_fd = STDERR_FILENO;
  if (spec.stderr_file != nullptr) {
    stderr_fd = spec.stderr_file->native();
  } else if (!spec.stderr_append_path.empty()) {
    auto file = open_append_file(spec.stderr_append_path);
    if (!file) return fail(file.error());
    opened_stderr = std::move(*file);
    stderr_fd = opened_stderr.native();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.native(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.native(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  if (!spec.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());
  }
  // Whatever descriptor another thread made without close-on-exec still stays in the shell.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.program.string());
  for (const auto& arg : spec.args) argv_text.push_back(arg);
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::set<std::string, std::less<>> replaced;
  for (const auto& [name, value] : spec.extra_env) replaced.insert(name);
  std::vector<std::string> env_text;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    if (!replaced.contains(name)) env_text.emplace_back(text);
  }
  for (const auto& [name, value] : spec.extra_env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int error =
      ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(spec.program.string() + ": " + errno_text(error));

  auto state = std::make_shared<detail::ChildState>();
  state->pid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    state->pidfd = FileHandle(pidfd);
  }

  return Spawned{ChildProcess(std::move(state)), PipeWriter(std::move(in_write)),
                 PipeReader(std::move(out_read))};
}

}  // namespace morvex::platform
