#include "base/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace morvex {

namespace {

void write_all_to_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void fatal(std::string_view text, std::string_view description) {
  std::string line(text);
  if (!description.empty()) {
    line += ": ";
    line += description;
  }
  line += '\n';
  // Whatever the C streams still buffer goes out first, so the fatal line is the last one.
  std::fflush(nullptr);
  write_all_to_stderr(line);
  // _Exit skips atexit handlers and static destructors: other threads may still be running and
  // must not see the process's statics torn down under them.
  std::_Exit(kFatalExitCode);
}

}  // namespace morvex
