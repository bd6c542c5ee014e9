// The echo back-end of bench_backend_roundtrip: answers every request line at once with
// {"id":N,"ok":true,"result":null}. It speaks only when started as a back-end ("--native-host").
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool as_backend = false;
  for (int i = 1; i < argc; ++i)
    as_backend = as_backend || std::strcmp(argv[i], "--native-host") == 0;
  if (!as_backend) {
    std::puts(
        "bench_backend_echo: the echo back-end of bench_backend_roundtrip (nothing to measure "
        "alone)");
    return 0;
  }
  std::string pending;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
    out.clear();
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      auto at = line.find("\"id\":");
      if (at == std::string_view::npos) continue;
      std::size_t digits = at + 5;
      std::size_t stop = digits;
      while (stop < line.size() && line[stop] >= '0' && line[stop] <= '9') ++stop;
      out += "{\"id\":";
      out += line.substr(digits, stop - digits);
      out += ",\"ok\":true,\"result\":null}\n";
    }
    pending.erase(0, start);
    if (!out.empty() && !write_all(out)) return 0;
  }
}
