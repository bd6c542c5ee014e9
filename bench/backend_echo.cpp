// The echo back-end of bench_backend_roundtrip: answers every request line at once with
// {"id":N,"ok":true,"result":null}. It speaks only when started as a back-end ("--native-host").
#include <cstdio>
#include <cstring>
#include <string_view>

#include "echo_backend.h"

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
  morvex::bench::echo_requests([](std::string_view) {});
  return 0;
}
