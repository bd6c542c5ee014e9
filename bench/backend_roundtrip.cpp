// Request/reply round trips through the shell's back-end link as the commands that run as async
// tasks make them: request_backend awaited by tasks on the runtime (the page commands of task
// windows ask the back-end this way), with a real launch, real pipes, the session thread and the
// reply channels, against a C++ echo back-end that answers every request at once. Desktop commands
// and drops take the other way, request_backend_then, whose completion goes straight to the UI
// thread; this benchmark does not time that (bench_desktop_roundtrip times desktop calls from a
// real page). The requests here have a desktop command's shape and size.
//
// Beside each figure, a baseline measured in the same run with the same echo program and the same
// request bytes and no shell logic: a raw pipe that keeps the same number of requests in flight,
// or, for one request at a time, a raw pipe whose reader hands each reply to the waiting thread
// (the one thread hand-off that an answer from another thread needs at least).
//
// Besides the whole machine, one request at a time is also measured on a machine with few free
// CPUs: in a child process of this program pinned to one CPU beside a busy loop, and to two CPUs
// beside two busy loops (processes that spin, pinned the same way, as a laptop's other work). The
// shell's runtime, its back-end and the baseline all run on those CPUs.
//
// Rounds alternate between the shell and its baseline; every call is timed on the native side with
// the monotonic clock. Each row gives the median over rounds (per-call median, p99 and mean where
// useful) and the ratio with its spread over rounds. The last lines are machine-readable:
//   ROW <name>|<figure>|<baseline>|<ratio>|<target>|<met|missed>
// and the exit status is not 0 when a measurement could not be made.
//
// Options: a text measures only the rows whose names contain it; "--pinned N" is the child's.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "host/launch.h"
#include "host/requests.h"
#include "platform/headless/driver.h"
#include "platform/process.h"
#include "support/backend_fixture.h"
#include "support/busy_loop.h"
#include "support/measure.h"

namespace fs = std::filesystem;
using namespace morvex;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;

[[noreturn]] void subject_died(const std::string& what) {
  bench::subject_died("backend_roundtrip", what);
}
using bench::micros;

// Text for payloads: mostly ASCII with some CJK, as page data tends to be.
std::string payload_text(std::size_t bytes) {
  static const std::string kPattern =
      "The quick brown fox 工作台 jumps over the lazy dog; 0123456789 ";
  std::string text;
  text.reserve(bytes + kPattern.size());
  while (text.size() < bytes) text += kPattern;
  while (text.size() > bytes) {
    // Cut on a character boundary.
    text.pop_back();
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
      text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  }
  return text;
}

Json request_with(std::size_t payload_bytes) {
  Json payload = payload_bytes == 0 ? Json{{"n", 1}, {"text", "工作台"}}
                                    : Json{{"n", 1}, {"text", payload_text(payload_bytes)}};
  return {{"method", "desktop"},
          {"origin", "http://127.0.0.1:8000"},
          {"command", "ping"},
          {"payload", std::move(payload)},
          {"cookies", {{"sid", "0123456789abcdef"}}}};
}

// The line the shell writes for a request (with some id of the same length as most ids here).
std::string line_of(const Json& request) {
  Json framed = request;
  framed["id"] = 100000;
  return *to_json_text(framed) + "\n";
}

struct Stats {
  double median = 0;
  double p99 = 0;
  double mean = 0;
};

Stats stats_of(std::vector<double> values) {
  Stats s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.median = values[values.size() / 2];
  s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / static_cast<double>(values.size());
  return s;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- The shell: request_backend from async tasks ----

struct Shell {
  HostHandle host;
};

rt::Task<void> flight(HostHandle host, const Json* request, int calls, double* latencies,
                      std::latch* done) {
  for (int i = 0; i < calls; ++i) {
    Json copy = *request;  // a page command hands over a request built for it
    const auto start = BenchClock::now();
    auto reply = co_await request_backend(host, std::move(copy));
    latencies[i] = micros(BenchClock::now() - start);
    if (!reply) subject_died("the echo back-end behind the shell died: " + reply.error());
  }
  done->count_down();
}

struct Round {
  double rate = 0;  // calls per second
  std::vector<double> latencies;
};

Round shell_round(const Shell& shell, const Json& request, int in_flight, int calls_each) {
  Round round;
  round.latencies.resize(static_cast<std::size_t>(in_flight) * calls_each);
  std::latch done(in_flight);
  const auto start = BenchClock::now();
  for (int t = 0; t < in_flight; ++t) {
    rt::spawn_detached(flight(shell.host, &request, calls_each,
                              round.latencies.data() + static_cast<std::size_t>(t) * calls_each,
                              &done));
  }
  done.wait();
  const double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  round.rate = static_cast<double>(round.latencies.size()) / seconds;
  return round;
}

// ---- The baselines: a raw pipe pair to the same echo program ----

struct RawLink {
  explicit RawLink(const fs::path& echo) {
    platform::SpawnSpec spec;
    spec.program = echo;
    spec.args = {"--native-host"};
    auto made = platform::spawn_process(spec);
    if (!made) subject_died("cannot start the echo back-end: " + made.error());
    spawned.emplace(std::move(*made));
  }
  void write(const std::string& line) {
    if (!spawned->stdin_writer.write_all(line)) subject_died("the raw echo back-end has ended");
  }
  void read_line() {
    for (;;) {
      auto at = pending.find('\n');
      if (at != std::string::npos) {
        pending.erase(0, at + 1);
        return;
      }
      char buffer[65536];
      auto got = spawned->stdout_reader.read(buffer);
      if (!got || *got == 0) subject_died("the raw echo back-end has ended");
      pending.append(buffer, *got);
    }
  }
  std::optional<platform::Spawned> spawned;
  std::string pending;
};

// `in_flight` lines outstanding: one more written for every reply read.
Round raw_round(RawLink& raw, const std::string& line, int in_flight, int total) {
  Round round;
  round.latencies.reserve(total);
  std::deque<BenchClock::time_point> sent;
  int written = 0;
  const auto start = BenchClock::now();
  for (; written < std::min(in_flight, total); ++written) {
    sent.push_back(BenchClock::now());
    raw.write(line);
  }
  for (int read = 0; read < total; ++read) {
    raw.read_line();
    round.latencies.push_back(micros(BenchClock::now() - sent.front()));
    sent.pop_front();
    if (written < total) {
      sent.push_back(BenchClock::now());
      raw.write(line);
      ++written;
    }
  }
  const double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  round.rate = total / seconds;
  return round;
}

// One at a time, each reply read on another thread and handed to the waiting one. With `build`,
// each call first builds its line from that request, as the shell must.
Round handoff_round(RawLink& raw, const std::string& line, int total, const Json* build = nullptr) {
  Round round;
  round.latencies.reserve(total);
  // A mutex and a condition variable, as the runtime's own workers wait.
  std::mutex mutex;
  std::condition_variable replied;
  int replies = 0;
  std::thread reader([&] {
    for (int i = 0; i < total; ++i) {
      raw.read_line();
      {
        std::lock_guard lock(mutex);
        ++replies;
      }
      replied.notify_one();
    }
  });
  const auto start = BenchClock::now();
  std::string built;  // its memory is reused: the floor pays no page faults for it
  for (int i = 0; i < total; ++i) {
    Json copy = build ? *build : Json();
    const auto sent = BenchClock::now();
    if (build) {
      copy["id"] = 100000;
      built.clear();
      if (!append_json_text(built, copy)) subject_died("a request line cannot be built");
      built.push_back('\n');
      raw.write(built);
    } else {
      raw.write(line);
    }
    std::unique_lock lock(mutex);
    replied.wait(lock, [&] { return replies > i; });
    round.latencies.push_back(micros(BenchClock::now() - sent));
  }
  const double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  reader.join();
  round.rate = total / seconds;
  return round;
}

// ---- Rows ----

struct Measured {
  std::vector<double> figures;         // per round
  std::vector<double> baselines;       // per round
  std::vector<double> figure_tails;    // per round: the p99 of its calls
  std::vector<double> baseline_tails;  // per round: the p99 of its calls
  std::vector<double> shell_latencies;
  std::vector<double> base_latencies;
  double figure() const { return median_of(figures); }
  double baseline() const { return median_of(baselines); }
  // Per-round ratios figure/baseline, sorted.
  std::vector<double> ratios() const { return ratios_of(figures, baselines); }
  // Per-round ratios of the p99s, sorted.
  std::vector<double> tail_ratios() const { return ratios_of(figure_tails, baseline_tails); }

 private:
  static std::vector<double> ratios_of(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
    std::sort(r.begin(), r.end());
    return r;
  }
};

// Alternates shell and baseline rounds; `by_rate` says whether the figure is a rate (calls per
// second) or the per-call median latency in microseconds.
Measured measure(bool by_rate, const std::function<Round()>& shell_fn,
                 const std::function<Round()>& base_fn) {
  Measured m;
  (void)shell_fn();  // warm-up
  (void)base_fn();
  for (int r = 0; r < kRounds; ++r) {
    Round s = shell_fn();
    Round b = base_fn();
    const Stats shell_stats = stats_of(s.latencies);
    const Stats base_stats = stats_of(b.latencies);
    m.figures.push_back(by_rate ? s.rate : shell_stats.median);
    m.baselines.push_back(by_rate ? b.rate : base_stats.median);
    m.figure_tails.push_back(shell_stats.p99);
    m.baseline_tails.push_back(base_stats.p99);
    m.shell_latencies.insert(m.shell_latencies.end(), s.latencies.begin(), s.latencies.end());
    m.base_latencies.insert(m.base_latencies.end(), b.latencies.begin(), b.latencies.end());
  }
  return m;
}

std::string rate_text(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fk/s", rate / 1000);
  return text;
}

std::string micros_text(double us) {
  char text[32];
  if (us >= 10000) {
    std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.1f us", us);
  }
  return text;
}

std::string ratio_text(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", ratio);
  return text;
}

void print_row(const std::string& name, const std::string& base_name, bool by_rate,
               const Measured& m) {
  auto ratios = m.ratios();
  auto sl = stats_of(m.shell_latencies);
  auto bl = stats_of(m.base_latencies);
  auto fmt = [&](double v) { return by_rate ? rate_text(v) : micros_text(v); };
  std::printf("%s: %s | %s: %s | ratio %s (rounds %s..%s)\n", name.c_str(), fmt(m.figure()).c_str(),
              base_name.c_str(), fmt(m.baseline()).c_str(), ratio_text(median_of(ratios)).c_str(),
              ratio_text(ratios.front()).c_str(), ratio_text(ratios.back()).c_str());
  std::printf(
      "    per call: shell median %s, p99 %s, mean %s; baseline median %s, p99 %s, mean %s\n",
      micros_text(sl.median).c_str(), micros_text(sl.p99).c_str(), micros_text(sl.mean).c_str(),
      micros_text(bl.median).c_str(), micros_text(bl.p99).c_str(), micros_text(bl.mean).c_str());
  std::fflush(stdout);
}

struct TargetRow {
  std::string name;
  std::string figure;
  std::string baseline;
  std::string ratio;
  std::string target;
  bool met = false;
};

std::string row_line(const TargetRow& row) {
  return "ROW " + row.name + "|" + row.figure + "|" + row.baseline + "|" + row.ratio + "|" +
         row.target + "|" + (row.met ? "met" : "missed");
}

// The shell's back-end link to the echo program, launched as the shell launches its back-end on
// the headless host, and a raw pipe pair to another copy of it; `body(shell, raw)` measures with
// them. Starts the runtime.
template <class Body>
void with_links(const fs::path& echo, Body body) {
  test::TempDir temp;
  fs::create_directories(temp.path() / "bin");
  fs::create_symlink(echo, temp.path() / "bin/MorvexBackend");

  auto host = std::make_shared<Host>();
  host->data_dir = temp.path() / "data";
  platform::headless::Driver driver;
  platform::AppBuilder builder;
  builder.manage<Host>(host);
  auto app =
      builder.build(driver.host(), context::build_app_context(context::embedded_asset_table()));
  if (!app) subject_died("the application could not be built");
  driver.start(*app);
  auto launched = driver.on_ui(
      [&] { return launch_backend_beside(*app, host, temp.path() / "bin/morvex-agent"); });
  if (!launched || !*launched) subject_died("the echo back-end could not be launched");
  Shell shell{host};
  RawLink raw(echo);
  body(shell, raw);
  host->backend_writer.lock()->reset();
  driver.stop(0);
}

// ---- Few free CPUs ----

// The name of the pinned rows: "<prefix>, median" and "<prefix>, p99".
std::string pinned_prefix(int cpus) {
  return cpus == 1 ? "request_backend one at a time, tiny, 1 CPU beside a busy loop"
                   : "request_backend one at a time, tiny, " + std::to_string(cpus) +
                         " CPUs beside " + std::to_string(cpus) + " busy loops";
}

// Pins this process to the last `count` CPUs it may use: the threads it starts from now on and
// the processes it starts inherit that. Gives the CPUs chosen ("6,7"), or none when it may use
// fewer. Call it before any thread starts.
std::optional<std::string> pin_to_last_cpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::vector<int> chosen;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && static_cast<int>(chosen.size()) < count; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) chosen.insert(chosen.begin(), cpu);
  }
  if (static_cast<int>(chosen.size()) < count) return std::nullopt;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  std::string text;
  for (int cpu : chosen) {
    CPU_SET(cpu, &pinned);
    text += (text.empty() ? "" : ",") + std::to_string(cpu);
  }
  if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) return std::nullopt;
  return text;
}

// The child's part: pins itself to `cpus` CPUs beside as many busy loops and measures one tiny
// request at a time, the shell against the raw pipe + one hand-off; prints the median and p99
// rows.
int run_pinned(int cpus, const fs::path& echo) {
  auto pinned = pin_to_last_cpus(cpus);
  if (!pinned) subject_died("cannot pin to " + std::to_string(cpus) + " CPUs");
  const std::vector<pid_t> loops = bench::start_busy_loops(static_cast<unsigned>(cpus));
  const std::string prefix = pinned_prefix(cpus);
  std::vector<TargetRow> rows;
  with_links(echo, [&](const Shell& shell, RawLink& raw) {
    const Json tiny = request_with(0);
    const std::string tiny_line = line_of(tiny);
    constexpr int kCalls = 4000;
    std::printf("pinned to CPU %s beside %d busy loop%s\n", pinned->c_str(), cpus,
                cpus == 1 ? "" : "s");
    auto m = measure(
        false, [&] { return shell_round(shell, tiny, 1, kCalls); },
        [&] { return handoff_round(raw, tiny_line, kCalls); });
    print_row(prefix + " (per-call median)", "raw pipe + one hand-off, pinned the same way", false,
              m);
    const auto ratios = m.ratios();
    const auto tail_ratios = m.tail_ratios();
    std::printf("    p99 per round: shell %s, baseline %s, ratio %s (rounds %s..%s)\n",
                micros_text(median_of(m.figure_tails)).c_str(),
                micros_text(median_of(m.baseline_tails)).c_str(),
                ratio_text(median_of(tail_ratios)).c_str(), ratio_text(tail_ratios.front()).c_str(),
                ratio_text(tail_ratios.back()).c_str());
    const double ratio = median_of(ratios);
    const double tail_ratio = median_of(tail_ratios);
    rows.push_back({prefix + ", median", micros_text(m.figure()), micros_text(m.baseline()),
                    ratio_text(ratio), "<= 1.5x", ratio <= 1.5});
    rows.push_back({prefix + ", p99", micros_text(median_of(m.figure_tails)),
                    micros_text(median_of(m.baseline_tails)), ratio_text(tail_ratio), "<= 3x",
                    tail_ratio <= 3.0});
  });
  bench::end_busy_loops(loops);
  for (const auto& row : rows) std::printf("%s\n", row_line(row).c_str());
  std::fflush(stdout);
  return 0;
}

// Runs this program as the pinned child; passes its output on, keeps its ROW lines in `rows`.
// False when it failed.
bool run_pinned_child(int cpus, std::vector<std::string>& rows) {
  platform::SpawnSpec spec;
  spec.program = "/proc/self/exe";
  spec.args = {"--pinned", std::to_string(cpus)};
  auto made = platform::spawn_process(spec);
  if (!made) {
    std::fprintf(stderr, "backend_roundtrip: cannot start the pinned child: %s\n",
                 made.error().c_str());
    return false;
  }
  std::string pending;
  char buffer[4096];
  for (;;) {
    auto got = made->stdout_reader.read(buffer);
    if (!got || *got == 0) break;
    pending.append(buffer, *got);
    for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
      std::string line = pending.substr(0, at);
      pending.erase(0, at + 1);
      if (line.starts_with("ROW ")) {
        rows.push_back(std::move(line));
      } else {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      }
    }
  }
  auto code = made->process.wait();
  if (!code || *code != 0) {
    std::fprintf(stderr, "backend_roundtrip: the child pinned to %d CPUs failed (%s)\n", cpus,
                 code ? ("exit " + std::to_string(*code)).c_str() : code.error().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path echo = here / "bench_backend_echo";
  if (!fs::exists(echo)) {
    std::fprintf(stderr, "build bench_backend_echo first (%s)\n", echo.c_str());
    return 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--pinned") return run_pinned(std::atoi(argv[2]), echo);

  // An optional argument measures only the rows whose names contain it.
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  bool all_measured = true;

  std::printf("request_backend from async tasks against an echo back-end; %d rounds, alternating\n",
              kRounds);
  std::vector<TargetRow> rows;
  std::vector<std::string> pinned_rows;

  // Few free CPUs first, each in a child of its own, before this process starts its runtime.
  for (int cpus : {1, 2}) {
    const std::string prefix = pinned_prefix(cpus);
    if (!wanted(prefix + ", median") && !wanted(prefix + ", p99")) continue;
    std::printf("\n");
    if (!run_pinned_child(cpus, pinned_rows)) all_measured = false;
  }

  with_links(echo, [&](const Shell& shell, RawLink& raw) {
    const Json tiny = request_with(0);
    const std::string tiny_line = line_of(tiny);
    std::printf("\nthe whole machine; tiny request line: %zu bytes\n\n", tiny_line.size());

    // In flight, tiny requests.
    for (int in_flight : {1, 8, 64, 512}) {
      const int total = in_flight == 1 ? 4000 : std::max(20000, in_flight * 40);
      const int each = total / in_flight;
      const std::string name =
          in_flight == 1 ? "request_backend one at a time, tiny"
                         : "request_backend " + std::to_string(in_flight) + " in flight, tiny";
      if (!wanted(name)) continue;
      if (in_flight == 1) {
        auto m = measure(
            false, [&] { return shell_round(shell, tiny, 1, each); },
            [&] { return handoff_round(raw, tiny_line, total); });
        print_row(name + " (per-call median)", "raw pipe + one hand-off", false, m);
        const double ratio = median_of(m.ratios());
        rows.push_back({name, micros_text(m.figure()), micros_text(m.baseline()), ratio_text(ratio),
                        "<= 1.5x", ratio <= 1.5});
        continue;
      }
      auto m = measure(
          true, [&] { return shell_round(shell, tiny, in_flight, each); },
          [&] { return raw_round(raw, tiny_line, in_flight, each * in_flight); });
      print_row(name, "raw pipe echo, " + std::to_string(in_flight) + " in flight", true, m);
      const double ratio = median_of(m.ratios());
      if (in_flight >= 64) {
        rows.push_back({name, rate_text(m.figure()), rate_text(m.baseline()), ratio_text(ratio),
                        ">= 150k/s", m.figure() >= 150000});
      }
    }

    // Payloads, one request at a time, beside the raw pipe writing the same line. Each round
    // takes enough calls that the rounds agree: a round of a few 10 MB calls is at the mercy of
    // whatever else the machine does meanwhile.
    struct Payload {
      std::size_t bytes;
      const char* label;
      int calls;
    };
    for (const Payload& p : {Payload{1000, "1 kB", 3000}, Payload{100'000, "100 kB", 400},
                             Payload{10'000'000, "10 MB", 120}}) {
      const std::string name = std::string("request_backend ") + p.label;
      if (!wanted(name)) continue;
      const Json request = request_with(p.bytes);
      const std::string line = line_of(request);
      auto m = measure(
          false, [&] { return shell_round(shell, request, 1, p.calls); },
          [&] { return raw_round(raw, line, 1, p.calls); });
      print_row(name + " (per-call median)", "raw pipe", false, m);
      if (p.bytes >= 100'000) {
        // Not a target: the floor with the parts the shell cannot leave out, the line built from
        // the request and the reply handed over from the thread that reads it.
        auto floor = measure(
            false, [&] { return shell_round(shell, request, 1, p.calls); },
            [&] { return handoff_round(raw, line, p.calls, &request); });
        print_row(name + " (per-call median)", "raw pipe + the line built + one hand-off", false,
                  floor);
        const double ratio = median_of(m.ratios());
        rows.push_back({name, micros_text(m.figure()), micros_text(m.baseline()), ratio_text(ratio),
                        "<= 2x", ratio <= 2.0});
      }
    }
  });

  std::printf("\n");
  for (const auto& row : rows) std::printf("%s\n", row_line(row).c_str());
  for (const auto& row : pinned_rows) std::printf("%s\n", row.c_str());
  std::fflush(stdout);
  return all_measured ? 0 : 1;
}
