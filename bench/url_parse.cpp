// Parsing a typical work-bench page URL (and resolving a reference against it), beside a plain
// string copy of the same text as the baseline, both measured in this run.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/url.h"

namespace {

// The mean wall time per call, including the lambda's own cost: 200000 calls in 40 ms give 200 ns.
template <class F>
double nanoseconds_per_call(int rounds, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / rounds;
}

}  // namespace

int main() {
  constexpr int kRounds = 200000;
  const std::string text = "http://127.0.0.1:8000/desktop/tasks/42?view=full&tab=log#entry-17";
  const auto base = morvex::Url::parse("http://127.0.0.1:8000/");
  // Every lambda adds to sink, so each call's result feeds a value the program uses.
  std::size_t sink = 0;

  double copy = nanoseconds_per_call(kRounds, [&] {
    std::string copied = text;
    sink += copied.size();
  });
  double parse = nanoseconds_per_call(kRounds, [&] {
    auto url = morvex::Url::parse(text);
    sink += url ? url->href().size() : 0;
  });
  double resolve = nanoseconds_per_call(kRounds, [&] {
    // A relative reference with a ".." segment, resolved against the page's root URL.
    auto url = morvex::Url::parse("/desktop/x/../y?q=1", &*base);
    sink += url ? url->href().size() : 0;
  });
  double origin = nanoseconds_per_call(kRounds, [&] {
    auto url = morvex::Url::parse(text);
    sink += url && url->origin().same_origin(base->origin()) ? 1 : 0;
  });

  std::printf("baseline  string copy             %8.1f ns\n", copy);
  // Each ratio is a time per call divided by the copy's time per call, both from this run.
  std::printf("url parse work-bench URL          %8.1f ns  ratio %.1fx\n", parse, parse / copy);
  std::printf("url resolve reference             %8.1f ns  ratio %.1fx\n", resolve, resolve / copy);
  std::printf("url parse + same-origin check     %8.1f ns  ratio %.1fx\n", origin, origin / copy);
  // Exits with 1 when nothing was added to sink.
  return sink == 0 ? 1 : 0;
}
