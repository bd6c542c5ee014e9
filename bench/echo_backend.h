// The answering loop of the benchmarks' own back-ends (programs started with "--native-host"):
// every request line is answered at once with {"id":N,"ok":true,"result":null}.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace morvex::bench {

// Writes all of `bytes` to standard output; false when it cannot.
inline bool write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads request lines on standard input until it ends (or standard output fails) and answers
// every line with an "id" at once; `on_request` sees each such line before its answer is queued.
template <class OnRequest>
void echo_requests(OnRequest on_request) {
  std::string pending;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return;
    // Only the new bytes can hold the next line feed: a long line is not searched again per read.
    std::size_t searched = pending.size();
    pending.append(buffer, static_cast<std::size_t>(n));
    out.clear();
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', searched)) != std::string::npos;
         start = searched = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      auto at = line.find("\"id\":");
      if (at == std::string_view::npos) continue;
      on_request(line);
      std::size_t digits = at + 5;
      std::size_t stop = digits;
      while (stop < line.size() && line[stop] >= '0' && line[stop] <= '9') ++stop;
      out += "{\"id\":";
      out += line.substr(digits, stop - digits);
      out += ",\"ok\":true,\"result\":null}\n";
    }
    pending.erase(0, start);
    if (!out.empty() && !write_stdout(out)) return;
  }
}

}  // namespace morvex::bench
