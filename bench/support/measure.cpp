/*
 * Summarizes timing samples and formats figures and result rows for the benchmarks. summarize
 * sorts a copy and takes the nearest-rank median and p99 plus the mean; summarize_ticked counts
 * samples per tick of a coarse clock and interpolates within a tick, so its percentiles do not
 * snap to tick values. print_row writes one ROW line and judges it met or missed against a limit.
 */
#include "support/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>

namespace morvex::bench {

namespace {

double nearest_rank(const std::vector<double>& sorted, double share) {
  auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double mean_of(const std::vector<double>& samples) {
  return std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
}

// The value below which `share` of the samples lie when each tick value v holds its samples
// spread evenly over [v - step/2, v + step/2].
double ticked_percentile(const std::map<long long, std::size_t>& counts, std::size_t total,
                         double step, double share) {
  const double wanted = share * static_cast<double>(total);
  double below = 0;
  for (const auto& [tick, count] : counts) {
    const double here = static_cast<double>(count);
    // Example: step 1, counts {3:2, 4:2}, share 0.5: wanted is 2, tick 3 reaches it, giving 2.5 +
    // 2/2 * 1 = 3.5.
    if (below + here >= wanted) {
      const double start = (static_cast<double>(tick) - 0.5) * step;
      return start + (wanted - below) / here * step;
    }
    below += here;
  }
  // Fallback when no tick reaches the wanted count: the upper edge of the highest tick.
  return (static_cast<double>(counts.rbegin()->first) + 0.5) * step;
}

}  // namespace

Summary summarize(std::vector<double> samples) {
  Summary out;
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  out.count = samples.size();
  out.median = nearest_rank(samples, 0.5);
  out.p99 = nearest_rank(samples, 0.99);
  out.mean = mean_of(samples);
  return out;
}

Summary summarize_ticked(std::vector<double> samples, double step) {
  Summary out;
  // Empty samples, or a step of zero or less, fall back to the nearest-rank summary.
  if (samples.empty() || step <= 0) return summarize(std::move(samples));
  std::map<long long, std::size_t> counts;
  for (double sample : samples) ++counts[std::llround(sample / step)];
  out.count = samples.size();
  out.median = ticked_percentile(counts, samples.size(), step, 0.5);
  out.p99 = ticked_percentile(counts, samples.size(), step, 0.99);
  out.mean = mean_of(samples);
  return out;
}

Spread spread_of(const std::vector<double>& ratios) {
  // No ratios give a default Spread.
  if (ratios.empty()) return {};
  auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  return {*low, *high};
}

void subject_died(std::string_view program, const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
               what.c_str());
  std::fflush(stderr);
  // Status 1 after flushing stderr, with no other cleanup.
  std::_Exit(1);
}

std::string format_us(double microseconds) {
  char text[64];
  // Under 1000 us in whole microseconds, under 100 ms in milliseconds to three places, above that
  // to one place; 250000 gives "250.0 ms".
  if (microseconds < 1000) {
    std::snprintf(text, sizeof text, "%.0f us", microseconds);
  } else if (microseconds < 100000) {
    std::snprintf(text, sizeof text, "%.3f ms", microseconds / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.1f ms", microseconds / 1000);
  }
  return text;
}

std::string format_kib(double kib) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MiB", kib / 1024);
  return text;
}

std::string format_ratio(double ratio, const Spread& spread) {
  char text[96];
  std::snprintf(text, sizeof text, "%.2fx (rounds %.2f-%.2f)", ratio, spread.low, spread.high);
  return text;
}

void print_row(std::string_view name, const std::string& figure, const std::string& baseline,
               double ratio, const Spread& spread, double limit) {
  char target[32];
  std::snprintf(target, sizeof target, "<= %.3gx", limit);
  // A ratio that is NaN or infinite, as from a zero baseline, always counts as missed.
  const bool met = std::isfinite(ratio) && ratio <= limit;
  std::printf("ROW %.*s|%s|%s|%s|%s|%s\n", static_cast<int>(name.size()), name.data(),
              figure.c_str(), baseline.c_str(), format_ratio(ratio, spread).c_str(), target,
              met ? "met" : "missed");
  std::fflush(stdout);
}

}  // namespace morvex::bench
