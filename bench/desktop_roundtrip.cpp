// window.morvexDesktop round trips from a real work-bench page through the real shell
// (morvex-agent on the GTK host) to a back-end that answers at once, beside the bare invoke round
// trip of the same page (retry_backend, which the host answers without the back-end). Median and
// p99 of 10,000 calls each, per call on the page's clock and as the mean of batches of 50 calls
// (the page's clock may be coarse).
//
// This program is also that back-end: started with "--native-host" (as the shell starts a source
// checkout's interpreter, here a link to this program) it announces the work-bench named in
// "bench-origin.txt" of its working directory and answers every request line at once. It stamps
// each request's arrival, so the desktop round trips are also measured at the back-end (the time
// between two consecutive requests of the sequential page loop) at the monotonic clock's
// resolution, whatever the page's timer resolution is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "echo_backend.h"
#include "support/shell_run.h"

namespace fs = std::filesystem;
using namespace morvex;
using namespace std::chrono_literals;

namespace {

constexpr int kCalls = 10000;
constexpr int kWarmUp = 500;

// ---- The back-end ----

int run_backend() {
  std::string origin;
  std::ifstream("bench-origin.txt") >> origin;
  const std::string ready =
      "{\"cookie\":{\"name\":\"morvex_session\",\"value\":\"bench\"},"
      "\"entry\":\"/\",\"event\":\"ready\",\"origin\":\"" +
      origin + "\"}\n";
  if (!bench::write_stdout(ready)) return 1;
  std::vector<std::int64_t> arrivals;
  arrivals.reserve(kCalls + kWarmUp + 16);
  bench::echo_requests([&](std::string_view line) {
    if (line.find("\"drop-status\"") == std::string_view::npos) return;
    arrivals.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
    if (arrivals.size() == static_cast<std::size_t>(kCalls + kWarmUp)) {
      std::ofstream record("bench-arrivals.txt");
      for (auto stamp : arrivals) record << stamp << "\n";
    }
  });
  return 0;
}

// ---- The benchmark ----

// The page: warm-up, then kCalls sequential desktop commands, then kCalls bare invokes, each
// timed with performance.now(); the figures go back as a query of "/done".
constexpr const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>bench</title>
<script>
const N = 10000, WARM = 500;
const stats = (times) => {
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)],
           p99: times[Math.floor(times.length * 0.99)] };
};
const run = async () => {
  await new Promise((resolve) => setTimeout(resolve, 500));
  let resolution = Infinity;
  for (let i = 0; i < 1000; ++i) {
    const a = performance.now();
    let b = performance.now();
    while (b === a) b = performance.now();
    resolution = Math.min(resolution, b - a);
  }
  const desktop = [], bare = [];
  for (let i = 0; i < WARM; ++i) await window.morvexDesktop("drop-status");
  for (let i = 0; i < N; ++i) {
    const t = performance.now();
    await window.morvexDesktop("drop-status");
    desktop.push(performance.now() - t);
  }
  for (let i = 0; i < WARM + N; ++i) {
    const t = performance.now();
    try { await window.__MORVEX__.invoke("retry_backend"); } catch (e) {}
    if (i >= WARM) bare.push(performance.now() - t);
  }
  // The page's clock may be coarse: also time batches of 50 calls and take the mean per call.
  const batches = async (call) => {
    const means = [];
    for (let b = 0; b < N / 50; ++b) {
      const t = performance.now();
      for (let i = 0; i < 50; ++i) await call();
      means.push((performance.now() - t) / 50);
    }
    return stats(means);
  };
  const desktopBatches = await batches(() => window.morvexDesktop("update-state"));
  const bareBatches = await batches(
      () => window.__MORVEX__.invoke("retry_backend").catch(() => {}));
  const figures = { resolution, desktop: stats(desktop), bare: stats(bare), desktopBatches,
                    bareBatches };
  await fetch("/done?" + encodeURIComponent(JSON.stringify(figures)));
};
run();
</script>)HTML";

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(static_cast<double>(values.size()) * fraction)];
}

int run_benchmark() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display (scripts/bench runs it under Xvfb)\n");
    return 1;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path agent = self.parent_path().parent_path() / "morvex-agent";
  if (!fs::exists(agent)) {
    std::fprintf(stderr, "build morvex-agent first (%s)\n", agent.c_str());
    return 1;
  }
  test::TempDir temp;
  const fs::path root = temp.path() / "checkout";
  test::write_shell_checkout(root, "# this checkout's back-end is the benchmark itself\n", self);

  test::LoopbackServer server;
  server.route("/", {200, "text/html; charset=utf-8", {}, kPage});
  server.route("/desktop/native/shell-script", {200, "text/javascript", {}, "void 0;"});
  server.route("/done", {200, "text/plain", {}, ""});
  test::write_text(root / "bench-origin.txt", server.origin());

  // MORVEX_BENCH_LOG keeps the shell's standard error in a file of one's choosing.
  const char* log = std::getenv("MORVEX_BENCH_LOG");
  const auto spec = test::shell_spawn_spec(agent, temp.path() / "data", root,
                                           log ? fs::path(log) : temp.path() / "agent.log");
  auto spawned = platform::spawn_process(spec);
  if (!spawned) {
    std::fprintf(stderr, "cannot start the shell: %s\n", spawned.error().c_str());
    return 1;
  }
  std::optional<std::string> figures;
  test::eventually(
      [&] {
        for (const auto& request : server.requests()) {
          if (request.path.starts_with("/done?")) {
            figures = test::percent_decode(request.path.substr(6));
          }
        }
        return figures.has_value();
      },
      600s);
  test::stop_shell(spawned->process);
  if (!figures) {
    std::fprintf(stderr, "the page reported nothing:\n%s\n",
                 test::read_text(spec.stderr_append_path).c_str());
    return 1;
  }
  auto page = parse_json(*figures);
  if (!page) return 1;
  const Json& p = *page;
  std::printf("page timer resolution: %.3f ms\n", p["resolution"].get<double>());
  std::printf("window.morvexDesktop round trip (page clock): median %.3f ms, p99 %.3f ms\n",
              p["desktop"]["median"].get<double>(), p["desktop"]["p99"].get<double>());
  std::printf("bare invoke round trip (page clock):          median %.3f ms, p99 %.3f ms\n",
              p["bare"]["median"].get<double>(), p["bare"]["p99"].get<double>());
  std::printf(
      "mean per call in batches of 50 (page clock): window.morvexDesktop median %.3f ms, p99 "
      "%.3f ms; bare invoke median %.3f ms, p99 %.3f ms\n",
      p["desktopBatches"]["median"].get<double>(), p["desktopBatches"]["p99"].get<double>(),
      p["bareBatches"]["median"].get<double>(), p["bareBatches"]["p99"].get<double>());

  std::vector<double> gaps;
  std::ifstream record(root / "bench-arrivals.txt");
  std::int64_t previous = -1;
  for (std::int64_t stamp; record >> stamp; previous = stamp) {
    if (previous >= 0) gaps.push_back(static_cast<double>(stamp - previous) / 1e6);
  }
  if (gaps.size() > static_cast<std::size_t>(kWarmUp)) {
    gaps.erase(gaps.begin(), gaps.begin() + kWarmUp);
    std::printf(
        "window.morvexDesktop round trip (back-end clock, %zu calls): median %.3f ms, p99 %.3f "
        "ms\n",
        gaps.size(), percentile(gaps, 0.5), percentile(gaps, 0.99));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--native-host") == 0) return run_backend();
  }
  return run_benchmark();
}
