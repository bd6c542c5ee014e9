// Operating-system services of the shell: child processes with pipes, owned file handles, the
// shell's own executable and process id, private directories, and a thread with a chosen stack.
//
// Every descriptor made here is close-on-exec, and a child started by spawn_process receives only
// its standard input, output and error: nothing else of the shell leaks into it. A write to a pipe
// whose reader has gone reports an error and never ends the shell (SIGPIPE is ignored
// process-wide; the child gets the default disposition back).
//
// All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace morvex::platform {

namespace detail {
struct ChildState;
struct WritableWait;
}  // namespace detail

// An owned file descriptor. Move-only; closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  bool valid() const { return fd_ >= 0; }
  // A second handle on the same open file (same access, same offset, close-on-exec).
  Result<FileHandle> duplicate() const;
  // Writes all of `bytes`: partial writes go on, interrupted writes are repeated; a write that
  // accepts nothing or any other error fails.
  Status write_all(std::string_view bytes) const;
  void close();
  // The descriptor itself, for the platform layer only.
  int native() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens (creating when missing) a file for appending; earlier content stays.
Result<FileHandle> open_append_file(const std::filesystem::path& path);

// Appends `line` and a line feed to the file (made when missing) on a line of its own: a line
// feed goes first when the file's last byte is not one (another writer's line left unfinished).
// The whole text is one write in append mode, which writers appending to the file at the same
// time never split. Any thread; blocks on the file.
Status append_line(const std::filesystem::path& path, std::string_view line);
// The same, on a file opened with open_append_file.
Status append_line(const FileHandle& file, std::string_view line);

// Creates or truncates the file and writes `bytes` into it in place (no temporary file).
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file; the system's text when it cannot be opened or read
// (missing, no permission, an input error part way), and a text of its own, at once, when
// something else is there (a directory, a FIFO, a device): nothing is waited for.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates the directory and its missing parents; the directories made here are owner-only (0700).
// Directories that already exist are left as they are.
Status create_directories_private(const std::filesystem::path& path);

// The longest file name, in bytes, that the file system holding `folder` accepts in it (an empty
// path is the current directory): what the file system reports, but never more than 255 bytes;
// 255 where it cannot say (a missing folder too). Any thread; blocks on one query of the file
// system.
std::size_t longest_file_name(const std::filesystem::path& folder);
// The same for a file system that reports `reported` bytes (pathconf's answer; -1 when it cannot
// say). vfat and exFAT take 255 UTF-16 units and report six bytes for each (1530), more than any
// name of theirs may have in UTF-8 once a character takes more than one byte.
std::size_t longest_file_name_reported(long reported);

// Whether the path names an existing file: its metadata can be read with links followed and it is
// not a directory.
bool is_existing_file(const std::filesystem::path& path);

// The path of the running executable (/proc/self/exe).
Result<std::filesystem::path> current_exe_path();

// This process's id.
std::uint32_t current_process_id();

// Makes a write to a closed pipe report EPIPE instead of ending the process. Idempotent.
void ignore_sigpipe();

// Runs `body` on a new thread with the given stack size and name and waits for it to end.
// Fails with the system's error text when the thread cannot be created.
Status run_on_thread_with_stack(std::string name, std::size_t stack_bytes,
                                std::function<void()> body);

// A wait for the end of a child process that holds no reference to the ChildProcess record and
// no lock of its owner, so the record may be used (or dropped) while someone waits. Copyable.
class ExitWatch {
 public:
  explicit ExitWatch(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  // Blocks until the child has ended; its exit code (128+N for signal N).
  Result<int> wait() const;

 private:
  friend class PipeReader;
  std::shared_ptr<detail::ChildState> state_;
};

// A started child process. Move-only. Dropping it closes its handles; the child is neither ended
// nor waited for.
class ChildProcess {
 public:
  explicit ChildProcess(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  int pid() const;
  // Does not block: none while the child runs, else its exit code (128+N for a signal N). The
  // code is kept once the child has been reaped, so later calls give it again.
  Result<std::optional<int>> try_wait();
  // Blocks until the child ends; its exit code.
  Result<int> wait();
  ExitWatch exit_watch() const { return ExitWatch(state_); }

 private:
  std::shared_ptr<detail::ChildState> state_;
};

// The write end of a pipe. Move-only; closing it lets the reader see the end of its input.
//
// Used either blocking (write_all) or, after set_nonblocking(), without ever waiting: write_some
// takes what fits and when_writable asks the async runtime to call back once there is room. The
// object is not thread-safe: its owner serialises every call (a wait in progress may overlap
// other calls, and its callback runs on the runtime's I/O thread without touching the object).
class PipeWriter {
 public:
  explicit PipeWriter(FileHandle handle);
  PipeWriter(PipeWriter&& other) noexcept;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter();

  // All of `bytes` is written (partial writes go on, interrupted ones are repeated); a closed
  // reader, a write that accepts nothing or any other error fails. Blocking mode only.
  Status write_all(std::string_view bytes) { return handle_.write_all(bytes); }

  // From now on no write waits for room in the pipe.
  Status set_nonblocking();
  // Asks for a pipe buffer of at least `bytes` (the system may cap it); large writes then go in
  // fewer, larger pieces.
  Status set_capacity(std::size_t bytes);
  // Writes the pieces in order with one system call, as much as the pipe takes now: the number
  // of bytes written, 0 when the pipe is full. A closed reader or any other error fails.
  Result<std::size_t> write_some(std::span<const std::string_view> pieces);
  // Calls `ready` once on the runtime's I/O thread when the pipe has room (or its reader has
  // gone), or with a failure when the wait fails or close() ends it first. `ready` must not wait
  // for anything: timers and other pipes share that thread. One wait at a time.
  void when_writable(std::move_only_function<void(Status)> ready);
  // Closes the write end at once; a wait in progress ends with a failure.
  void close();
  bool is_open() const { return handle_.valid(); }

 private:
  FileHandle handle_;
  std::unique_ptr<detail::WritableWait> wait_;
};

// The read end of a pipe. Move-only.
class PipeReader {
 public:
  explicit PipeReader(FileHandle handle) : handle_(std::move(handle)) {}
  // Reads what is there (blocking until something is); 0 at the end of the stream. An
  // interrupted read is repeated.
  Result<std::size_t> read(std::span<char> buffer);
  // The same, and also 0 once `writer` (the process that writes into the pipe) has ended and the
  // pipe holds nothing more, though another process may still hold the pipe open.
  Result<std::size_t> read(std::span<char> buffer, const ExitWatch& writer);

 private:
  FileHandle handle_;
  FileHandle waiter_;  // what the second form waits on, made at its first use
};

struct SpawnSpec {
  std::filesystem::path program;      // run as given (make it absolute for another cwd)
  std::vector<std::string> args;      // after argv[0], which is the program path
  std::filesystem::path working_dir;  // empty: the shell's own
  std::vector<std::pair<std::string, std::string>> extra_env;  // over the inherited environment
  // Standard error: this file when given, else the file at stderr_append_path opened for
  // appending when that is not empty, else the shell's own standard error.
  const FileHandle* stderr_file = nullptr;
  std::filesystem::path stderr_append_path;
};

struct Spawned {
  ChildProcess process;
  PipeWriter stdin_writer;
  PipeReader stdout_reader;
};

// Starts the program with new pipes on its standard input and output. Fails with the system's
// error text when the program cannot be started (not found, not executable, no such working
// directory, ...).
Result<Spawned> spawn_process(const SpawnSpec& spec);

}  // namespace morvex::platform
