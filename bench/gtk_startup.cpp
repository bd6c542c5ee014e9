// Start-up of the real shell (morvex-agent, with its tray, Host state, placement, back-end launch
// and bridge) beside a bare WebKitGTK program that shows the same embedded start page (see
// support/bare_webkit.h): the time from starting the program to the first paint of the start
// page, and the resident memory of all the program's processes (UI, web, network) once it idles
// on that page. Samples of the two alternate.
//
// First paint is seen from outside, on the X server: this program polls the pixels of the
// program's "Morvex Agent" window until they show the start page's own background colour
// (#faf8f5), which neither the toolkit's window background nor an empty webview has. The shell's
// back-end here never reports ready, so the start page stays, as it does while a real back-end
// starts.
//
// This program is also that back-end (started with "--native-host": reads its input until it
// ends, says nothing) and the bare program ("--bare <data folder>").
//
// Options: --samples N of each program (12), after one warm-up sample of each.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bare_webkit.h"
#include "support/measure.h"
#include "support/processes.h"
#include "support/screen.h"
#include "support/shell_run.h"

namespace fs = std::filesystem;
using namespace morvex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned long kPageBackground = 0xfaf8f5;
constexpr auto kIdle = 3s;
constexpr auto kPaintLimit = 60s;

int run_silent_backend() {
  char buffer[4096];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

struct Sample {
  double shown_us = 0;  // the window first seen on the screen
  double paint_us = 0;
  double rss_kib = 0;
  double pss_kib = 0;
  std::map<std::string, double> rss_by_process;
};

struct Program {
  std::string name;  // "shell" or "bare"
  std::string title;
  std::vector<Sample> samples;
};

std::string process_name(pid_t pid) {
  return bench::executable_of(pid).filename().string();
}

class Bench {
 public:
  Bench(fs::path self, fs::path agent) : self_(std::move(self)), agent_(std::move(agent)) {}

  Status sample(Program& program, bool keep) {
    test::TempDir temp;
    fs::path executable = self_;
    std::vector<std::string> args;
    if (program.name == "shell") {
      const fs::path root = temp.path() / "checkout";
      test::write_shell_checkout(root, "# the back-end is the benchmark, silent\n", self_);
      executable = agent_;
      args = {"--data-dir", (temp.path() / "data").string(), "--source-root", root.string(),
              "--standalone"};
    } else {
      args = {"--bare", (temp.path() / "data").string()};
    }
    const fs::path log = temp.path() / "output.log";

    const auto started = Clock::now();
    const pid_t pid = bench::start_program(executable, args, log);
    if (pid < 0) return fail("cannot start " + program.title);
    Sample sample;
    std::optional<unsigned long> window;
    for (;;) {
      if (auto how = bench::ended(pid)) {
        return fail(program.title + " died before its first paint: " + *how +
                    "\nits output, last lines:\n" + bench::tail_of(log, 30));
      }
      if (!window) {
        window = screen_.find_window("Morvex Agent");
        if (window) {
          sample.shown_us =
              std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        }
      }
      if (window && screen_.shows_colour(*window, kPageBackground)) {
        sample.paint_us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        break;
      }
      if (Clock::now() - started > kPaintLimit) {
        bench::end_tree(pid);
        return fail(program.title + " painted no start page within 60 s");
      }
      std::this_thread::sleep_for(500us);
    }

    const auto idle_until = Clock::now() + kIdle;
    while (Clock::now() < idle_until) {
      if (auto how = bench::ended(pid)) {
        return fail(program.title + " died while idle on its start page: " + *how +
                    "\nits output, last lines:\n" + bench::tail_of(log, 30));
      }
      std::this_thread::sleep_for(50ms);
    }
    std::vector<pid_t> processes{pid};
    for (pid_t below : bench::descendants(pid)) {
      // The shell's back-end (this program, silent) is not the shell's memory.
      if (bench::executable_of(below) != self_) processes.push_back(below);
    }
    for (pid_t one : processes) {
      auto memory = bench::memory_of(one);
      sample.rss_kib += memory.rss_kib;
      sample.pss_kib += memory.pss_kib;
      sample.rss_by_process[process_name(one)] += memory.rss_kib;
    }
    bench::end_tree(pid);
    if (keep) program.samples.push_back(std::move(sample));
    return {};
  }

  bool has_screen() const { return static_cast<bool>(screen_); }

 private:
  fs::path self_;
  fs::path agent_;
  bench::Screen screen_;
};

std::vector<double> field(const Program& program, double Sample::*member) {
  std::vector<double> out;
  for (const auto& sample : program.samples) out.push_back(sample.*member);
  return out;
}

bench::Spread pair_spread(const Program& shell, const Program& bare, double Sample::*member) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(shell.samples.size(), bare.samples.size()); ++i) {
    ratios.push_back(shell.samples[i].*member / bare.samples[i].*member);
  }
  return bench::spread_of(ratios);
}

void print_memory(const Program& program) {
  auto rss = bench::summarize(field(program, &Sample::rss_kib));
  auto pss = bench::summarize(field(program, &Sample::pss_kib));
  std::map<std::string, std::vector<double>> by_process;
  for (const auto& sample : program.samples) {
    for (const auto& [name, kib] : sample.rss_by_process) by_process[name].push_back(kib);
  }
  std::string parts;
  for (const auto& [name, values] : by_process) {
    parts += (parts.empty() ? "" : ", ") + name + " " +
             bench::format_kib(bench::summarize(values).median);
  }
  std::printf("  %-6s RSS %s (PSS %s): %s\n", program.name.c_str(),
              bench::format_kib(rss.median).c_str(), bench::format_kib(pss.median).c_str(),
              parts.c_str());
}

int run_benchmark(int argc, char** argv) {
  int samples = 12;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      samples = std::atoi(argv[++i]);
    } else {
      samples = 0;
      break;
    }
  }
  if (samples < 1) {
    std::fprintf(stderr, "usage: bench_gtk_startup [--samples N]\n");
    return 2;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path agent = self.parent_path().parent_path() / "morvex-agent";
  if (!fs::exists(agent)) {
    std::fprintf(stderr, "bench_gtk_startup: build morvex-agent first (%s)\n", agent.c_str());
    return 1;
  }
  bench::become_subreaper();
  Bench bench(self, agent);
  if (!bench.has_screen()) {
    std::fprintf(stderr,
                 "bench_gtk_startup: needs an X display (scripts/bench runs it under "
                 "Xvfb)\n");
    return 1;
  }
  Program shell{"shell", "the shell (morvex-agent)", {}};
  Program bare{"bare", "the bare WebKitGTK program", {}};
  for (int i = -1; i < samples; ++i) {
    std::array<Program*, 2> order = {&bare, &shell};
    if (i % 2 != 0) std::swap(order[0], order[1]);
    for (Program* program : order) {
      if (auto done = bench.sample(*program, i >= 0); !done) {
        std::fflush(stdout);
        std::fprintf(stderr, "bench_gtk_startup: FAILED: %s\n", done.error().c_str());
        return 1;
      }
    }
  }

  auto paint_s = bench::summarize(field(shell, &Sample::paint_us));
  auto paint_b = bench::summarize(field(bare, &Sample::paint_us));
  std::printf(
      "bench_gtk_startup: %d samples of each program, alternating, after a warm-up "
      "sample of each\n",
      samples);
  std::printf("\nstart to first paint of the start page (seen on the X server):\n");
  for (const Program* program : {&shell, &bare}) {
    auto paint = bench::summarize(field(*program, &Sample::paint_us));
    auto shown = bench::summarize(field(*program, &Sample::shown_us));
    std::printf("  %-6s median %s, mean %s (its window shown after %s)\n", program->name.c_str(),
                bench::format_us(paint.median).c_str(), bench::format_us(paint.mean).c_str(),
                bench::format_us(shown.median).c_str());
  }
  std::printf("\nresident memory of all processes after %lld s on the start page (medians):\n",
              static_cast<long long>(std::chrono::seconds(kIdle).count()));
  print_memory(shell);
  print_memory(bare);
  std::printf("\n");

  auto rss_s = bench::summarize(field(shell, &Sample::rss_kib));
  auto rss_b = bench::summarize(field(bare, &Sample::rss_kib));
  bench::print_row("start to first paint, real binary", bench::format_us(paint_s.median),
                   bench::format_us(paint_b.median), paint_s.median / paint_b.median,
                   pair_spread(shell, bare, &Sample::paint_us), 1.15);
  bench::print_row("idle memory, all processes", bench::format_kib(rss_s.median),
                   bench::format_kib(rss_b.median), rss_s.median / rss_b.median,
                   pair_spread(shell, bare, &Sample::rss_kib), 1.10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--native-host") == 0) return run_silent_backend();
  }
  if (argc == 3 && std::strcmp(argv[1], "--bare") == 0) {
    bench::BareOptions options;
    options.url = "morvex://app.morvex.localhost/index.html";
    options.data_dir = argv[2];
    options.serve_start_page = true;
    return bench::run_bare_webkit(argc, argv, options);
  }
  return run_benchmark(argc, argv);
}
