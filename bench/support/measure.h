// Figures of the benchmarks: summaries of samples, ratios against a baseline measured in the same
// run with their spread over alternating rounds, and the target rows that scripts/bench collects.
//
// A target row is one line of the form
//   ROW <name>|<figure>|<baseline>|<ratio>|<target>|<met|missed>
// and nothing else on the line; no field holds a '|'.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::bench {

struct Summary {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;
  double mean = 0;
};

// Median and p99 by nearest rank (the smallest sample with at least that share of the samples at
// or below it), and the mean. For samples of a fine clock.
Summary summarize(std::vector<double> samples);

// The same for samples read off a clock that ticks every `step`: each sample stands for the
// stretch of one step around its value, and the percentiles are read off the resulting piecewise
// linear distribution, so a median does not snap to a tick. The mean needs no correction (the
// phase of the ticks is random against the timed calls).
Summary summarize_ticked(std::vector<double> samples, double step);

// The lowest and highest of per-round ratios.
struct Spread {
  double low = 0;
  double high = 0;
};
Spread spread_of(const std::vector<double>& ratios);

// A duration of the steady clock in microseconds.
inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The subject of benchmark `program` died or hung: says what and ends at once, with status 1.
[[noreturn]] void subject_died(std::string_view program, const std::string& what);

// "812 us" below a millisecond, "1.234 ms" below 100 ms, else "2810.8 ms"; the argument is in
// microseconds.
std::string format_us(double microseconds);
// "123.4 MiB"; the argument is in KiB.
std::string format_kib(double kib);
// "1.67x (rounds 1.52-1.80)".
std::string format_ratio(double ratio, const Spread& spread);

// Prints one target row. `figure` and `baseline` are already formatted; the target is met when
// ratio <= limit.
void print_row(std::string_view name, const std::string& figure, const std::string& baseline,
               double ratio, const Spread& spread, double limit);

}  // namespace morvex::bench
