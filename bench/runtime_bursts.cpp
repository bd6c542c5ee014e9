// Jobs reaching the runtime's workers in bursts from several threads at once, as replies, events
// and window messages come in on a busy desktop: three threads each post bursts of 1 to 64 jobs
// and pause between bursts for a random one of 0, 50 us, 400 us or 5 ms. Each job is a short step
// of work, as a task's between two awaits. What is timed is the wait each job pays: from the
// moment it is posted until a worker starts it.
//
// The machine is loaded the way a laptop is while the back-end and the engine work: beside the
// runs spin half as many busy loops as the process may use CPUs (processes, on all those CPUs).
//
// The baseline, measured in the same run with the same posting threads and the same random bursts
// and pauses: asio::thread_pool with as many threads as the runtime has workers, a pool that wakes
// an idle thread for every job posted while one sleeps. Rounds alternate between the two. Each row
// gives the median over rounds of a round's per-job median or p99, and the ratio with its spread
// over rounds. The last lines are machine-readable:
//   ROW <name>|<figure>|<baseline>|<ratio>|<target>|<met|missed>
// and the exit status is not 0 when a measurement could not be made.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>

#include "base/runtime.h"
#include "support/busy_loop.h"
#include "support/measure.h"

namespace {

using BenchClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 7;
constexpr int kPosters = 3;
constexpr int kBurstsEach = 300;
constexpr int kMostInBurst = 64;
constexpr std::array<std::chrono::microseconds, 4> kPauses = {0us, 50us, 400us, 5000us};
// How long every job of a round may take to start before the subject counts as stuck.
constexpr auto kStuck = 30s;

[[noreturn]] void subject_died(const std::string& what) {
  morvex::bench::subject_died("runtime_bursts", what);
}
using morvex::bench::micros;

// A job's own work: under a microsecond of arithmetic on this machine.
void work(std::uint64_t seed) {
  std::uint64_t x = seed | 1;
  for (int i = 0; i < 400; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  static std::atomic<std::uint64_t> sink{0};
  sink.fetch_add(x & 1, std::memory_order_relaxed);
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One round: every poster posts its bursts through `post`; gives each job's wait to start, in
// microseconds. The bursts and pauses follow `seed`, so both subjects of a round see the same.
template <class Post>
std::vector<double> burst_round(Post post, unsigned seed) {
  std::vector<std::vector<double>> waits(kPosters);
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> posted{0};
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p) {
      waits[p].resize(static_cast<std::size_t>(kBurstsEach) * kMostInBurst);
      posters.emplace_back([&, p] {
        std::mt19937 random(seed * kPosters + static_cast<unsigned>(p));
        std::uniform_int_distribution<int> burst_size(1, kMostInBurst);
        std::uniform_int_distribution<std::size_t> pause(0, kPauses.size() - 1);
        double* slot = waits[p].data();
        for (int b = 0; b < kBurstsEach; ++b) {
          for (int n = burst_size(random); n > 0; --n) {
            const auto at = BenchClock::now();
            post([at, slot, &started] {
              *slot = micros(BenchClock::now() - at);
              work(static_cast<std::uint64_t>(at.time_since_epoch().count()));
              started.fetch_add(1, std::memory_order_release);
            });
            ++slot;
          }
          const auto wait = kPauses[pause(random)];
          if (wait > 0us) std::this_thread::sleep_for(wait);
        }
        const auto count = static_cast<std::size_t>(slot - waits[p].data());
        waits[p].resize(count);
        posted.fetch_add(count);
      });
    }
  }  // the posters are joined
  const auto give_up = BenchClock::now() + kStuck;
  while (started.load(std::memory_order_acquire) < posted.load()) {
    if (BenchClock::now() > give_up) subject_died("a posted job never started");
    std::this_thread::sleep_for(1ms);
  }
  std::vector<double> all;
  for (const auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  return all;
}

// Prints a round's or the whole run's figures of both subjects.
void print_figures(const std::string& label, const std::vector<double>& runtime,
                   const std::vector<double>& pool) {
  const auto r = morvex::bench::summarize(runtime);
  const auto p = morvex::bench::summarize(pool);
  std::printf("%s: runtime median %s, p99 %s, max %s | pool median %s, p99 %s, max %s\n",
              label.c_str(), morvex::bench::format_us(r.median).c_str(),
              morvex::bench::format_us(r.p99).c_str(),
              morvex::bench::format_us(*std::max_element(runtime.begin(), runtime.end())).c_str(),
              morvex::bench::format_us(p.median).c_str(), morvex::bench::format_us(p.p99).c_str(),
              morvex::bench::format_us(*std::max_element(pool.begin(), pool.end())).c_str());
  std::fflush(stdout);
}

// One target row from per-round figures beside the baseline's: the median over rounds of each,
// and of the per-round ratios.
void print_target_row(const std::string& name, const std::vector<double>& figures,
                      const std::vector<double>& baselines, double limit) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < figures.size(); ++i) ratios.push_back(figures[i] / baselines[i]);
  morvex::bench::print_row(name, morvex::bench::format_us(median_of(figures)),
                           morvex::bench::format_us(median_of(baselines)), median_of(ratios),
                           morvex::bench::spread_of(ratios), limit);
}

}  // namespace

int main() {
  const unsigned cpus = morvex::rt::detail::usable_cpus();
  const auto loops = morvex::bench::start_busy_loops(cpus / 2);

  const unsigned workers = morvex::rt::detail::worker_count();
  asio::thread_pool pool(workers);
  auto runtime_post = [](auto job) { asio::post(morvex::rt::detail::executor(), std::move(job)); };
  auto pool_post = [&pool](auto job) { asio::post(pool, std::move(job)); };

  std::printf(
      "jobs posted in bursts of 1 to %d by %d threads, pauses of 0, 50 us, 400 us or 5 ms; "
      "%d bursts a thread a round, %d rounds, alternating; %u CPUs, beside %zu busy loops; "
      "runtime of %u workers against asio::thread_pool of %u threads\n",
      kMostInBurst, kPosters, kBurstsEach, kRounds, cpus, loops.size(), workers, workers);
  std::fflush(stdout);

  std::vector<double> medians, pool_medians, tails, pool_tails;
  std::vector<double> runtime_all, pool_all;
  (void)burst_round(runtime_post, 1000);  // warm-up
  (void)burst_round(pool_post, 1000);
  for (int r = 0; r < kRounds; ++r) {
    const auto seed = static_cast<unsigned>(r + 1);
    const auto runtime_waits = burst_round(runtime_post, seed);
    const auto pool_waits = burst_round(pool_post, seed);
    print_figures(
        "round " + std::to_string(r + 1) + " (" + std::to_string(runtime_waits.size()) + " jobs)",
        runtime_waits, pool_waits);
    const auto s = morvex::bench::summarize(runtime_waits);
    const auto b = morvex::bench::summarize(pool_waits);
    medians.push_back(s.median);
    pool_medians.push_back(b.median);
    tails.push_back(s.p99);
    pool_tails.push_back(b.p99);
    runtime_all.insert(runtime_all.end(), runtime_waits.begin(), runtime_waits.end());
    pool_all.insert(pool_all.end(), pool_waits.begin(), pool_waits.end());
  }
  morvex::bench::end_busy_loops(loops);
  print_figures("all rounds", runtime_all, pool_all);

  const std::string prefix = "runtime jobs in bursts from three threads, post to start";
  print_target_row(prefix + ", median", medians, pool_medians, 1.2);
  print_target_row(prefix + ", p99", tails, pool_tails, 1.0);
  return 0;
}
