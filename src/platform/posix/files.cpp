// Files, directories, the running executable and threads with a chosen stack on Linux.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/process.h"

namespace morvex::platform {

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<FileHandle> FileHandle::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail("dup: " + errno_text(errno));
  return FileHandle(fd);
}

Status FileHandle::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return fail("write: nothing was accepted");
    return fail("write: " + errno_text(errno));
  }
  return {};
}

Result<FileHandle> open_append_file(const std::filesystem::path& path) {
  // Opened for reading too, so that a line appended later can see how the file ends; a file that
  // may be written but not read is opened for appending alone.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(path.string() + ": " + errno_text(errno));
  return FileHandle(fd);
}

Status append_line(const FileHandle& file, std::string_view line) {
  std::string text;
  struct stat info {};
  char last = '\n';
  // A file that cannot be read takes the line as it is.
  if (::fstat(file.native(), &info) == 0 && info.st_size > 0 &&
      ::pread(file.native(), &last, 1, info.st_size - 1) == 1 && last != '\n') {
    text.push_back('\n');
  }
  text.append(line);
  text.push_back('\n');
  return file.write_all(text);
}

Status append_line(const std::filesystem::path& path, std::string_view line) {
  auto file = open_append_file(path);
  if (!file) return fail(file.error());
  return append_line(*file, line);
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(path.string() + ": " + errno_text(errno));
  FileHandle file(fd);
  return file.write_all(bytes);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Opened without waiting: a FIFO in the file's place would hold the caller until someone wrote
  // to it, and a terminal would become the controlling one. Only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(path.string() + ": " + errno_text(errno));
  FileHandle file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(path.string() + ": " + errno_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(path.string() + ": not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(path.string() + ": " + errno_text(errno));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(file.native(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return text;
    if (errno == EINTR) continue;
    return fail(path.string() + ": " + errno_text(errno));
  }
}

Status create_directories_private(const std::filesystem::path& path) {
  if (path.empty()) return fail("empty directory path");
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return {};
  // Make the parents first, then this one; a directory made by someone else meanwhile is fine.
  auto parent = path.parent_path();
  if (!parent.empty() && parent != path && !std::filesystem::is_directory(parent, error)) {
    if (auto made = create_directories_private(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int saved = errno;
    if (saved == EEXIST && std::filesystem::is_directory(path, error)) return {};
    return fail(path.string() + ": " + errno_text(saved));
  }
  return {};
}

std::size_t longest_file_name(const std::filesystem::path& folder) {
  const char* where = folder.empty() ? "." : folder.c_str();
  return longest_file_name_reported(::pathconf(where, _PC_NAME_MAX));
}

std::size_t longest_file_name_reported(long reported) {
  constexpr std::size_t kUsual = 255;
  // -1: the query failed, or the file system sets no limit.
  if (reported <= 0) return kUsual;
  return std::min(static_cast<std::size_t>(reported), kUsual);
}

bool is_existing_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode);
}

Result<std::filesystem::path> current_exe_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("/proc/self/exe: " + error.message());
  return path;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

Status run_on_thread_with_stack(std::string name, std::size_t stack_bytes,
                                std::function<void()> body) {
  struct Start {
    std::string name;
    std::function<void()> body;
  };
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The stack is reserved as address space; pages are committed as they are touched.
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (error == 0) {
    error = pthread_create(
        &thread, &attributes,
        [](void* raw) -> void* {
          auto* start = static_cast<Start*>(raw);
          // Linux thread names hold at most 15 bytes.
          pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
          start->body();
          return nullptr;
        },
        start.get());
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(errno_text(error));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace morvex::platform
