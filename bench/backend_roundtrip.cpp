// Request/reply round trips through the shell's back-end link (real launch, real pipes, the
// session thread, the reply channels) against a C++ echo back-end, beside a baseline that sends
// the same bytes over a raw pipe pair to the same echo with no shell logic.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "host/launch.h"
#include "host/requests.h"
#include "platform/headless/driver.h"
#include "platform/process.h"
#include "support/backend_fixture.h"

namespace fs = std::filesystem;
using namespace morvex;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr int kSequential = 20000;
constexpr int kInFlight = 64;
constexpr int kPerFlight = 2000;

const Json kRequest = {{"method", "desktop"},
                       {"origin", "http://127.0.0.1:8000"},
                       {"command", "ping"},
                       {"payload", {{"n", 1}, {"text", "工作台"}}},
                       {"cookies", {{"sid", "0123456789abcdef"}}}};

double seconds_since(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// The raw pipe pair: the same echo, the same request bytes, one line read back per request.
struct RawLink {
  explicit RawLink(const fs::path& echo) {
    platform::SpawnSpec spec;
    spec.program = echo;
    spec.args = {"--native-host"};
    auto made = platform::spawn_process(spec);
    if (!made) {
      std::fprintf(stderr, "cannot start the echo: %s\n", made.error().c_str());
      std::exit(1);
    }
    spawned.emplace(std::move(*made));
  }
  bool read_line() {
    for (;;) {
      auto at = pending.find('\n');
      if (at != std::string::npos) {
        pending.erase(0, at + 1);
        return true;
      }
      char buffer[8192];
      auto got = spawned->stdout_reader.read(buffer);
      if (!got || *got == 0) return false;
      pending.append(buffer, *got);
    }
  }
  std::optional<platform::Spawned> spawned;
  std::string pending;
};

// One of the requests in flight through request_backend: its replies awaited in turn.
rt::Task<void> async_flight(HostHandle host, int count, std::mutex* mutex,
                            std::condition_variable* done, int* finished) {
  for (int i = 0; i < count; ++i) (void)co_await request_backend(host, kRequest);
  std::lock_guard lock(*mutex);
  ++*finished;
  done->notify_all();
}

}  // namespace

int main() {
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path echo = here / "bench_backend_echo";
  if (!fs::exists(echo)) {
    std::fprintf(stderr, "build bench_backend_echo first (%s)\n", echo.c_str());
    return 1;
  }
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
  if (!app) return 1;
  driver.start(*app);
  auto launched = driver.on_ui(
      [&] { return launch_backend_beside(*app, host, temp.path() / "bin/morvex-agent"); });
  if (!launched || !*launched) {
    std::fprintf(stderr, "launch failed\n");
    return 1;
  }

  // The line the shell writes, for the baseline.
  Json framed = kRequest;
  framed["id"] = 1;
  const std::string line = *to_json_text(framed) + "\n";

  auto shell_round_trip = [&] {
    auto sent = send_backend_request_with_id(*host, kRequest);
    if (!sent) std::exit(2);
    auto outcome = sent->receiver.recv_until(BenchClock::time_point::max());
    if (!outcome.has_value()) std::exit(3);
  };

  for (int i = 0; i < 2000; ++i) shell_round_trip();
  auto start = BenchClock::now();
  for (int i = 0; i < kSequential; ++i) shell_round_trip();
  const double shell_seq = seconds_since(start) / kSequential;

  const int async_runs = kSequential / 4;
  start = BenchClock::now();
  for (int i = 0; i < async_runs; ++i) {
    if (!rt::block_on(request_backend(host, kRequest))) return 4;
  }
  const double shell_async_seq = seconds_since(start) / async_runs;

  RawLink raw(echo);
  for (int i = 0; i < 2000; ++i) {
    (void)raw.spawned->stdin_writer.write_all(line);
    raw.read_line();
  }
  start = BenchClock::now();
  for (int i = 0; i < kSequential; ++i) {
    (void)raw.spawned->stdin_writer.write_all(line);
    raw.read_line();
  }
  const double raw_seq = seconds_since(start) / kSequential;

  // 64 requests in flight from one client: send 64, then for each reply taken send one more.
  start = BenchClock::now();
  {
    std::deque<ReplyReceiver<ReplyOutcome>> window;
    const int total = kInFlight * kPerFlight;
    for (int sent = 0, taken = 0; taken < total;) {
      while (sent < total && window.size() < kInFlight) {
        auto request = send_backend_request(*host, kRequest);
        if (!request) return 5;
        window.push_back(std::move(*request));
        ++sent;
      }
      if (!window.front().recv_until(BenchClock::time_point::max()).has_value()) return 6;
      window.pop_front();
      ++taken;
    }
  }
  const double shell_window_rate = kInFlight * kPerFlight / seconds_since(start);

  // 64 requests in flight: 64 threads, each sending and waiting in turn.
  start = BenchClock::now();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kInFlight; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerFlight; ++i) shell_round_trip();
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const double shell_rate = kInFlight * kPerFlight / seconds_since(start);

  // The same through request_backend: 64 async tasks, each awaiting its replies in turn.
  const int async_per_flight = kPerFlight / 4;
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0;
  start = BenchClock::now();
  for (int t = 0; t < kInFlight; ++t) {
    rt::spawn_detached(async_flight(host, async_per_flight, &mutex, &done, &finished));
  }
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished == kInFlight; });
  }
  const double shell_async_rate = kInFlight * async_per_flight / seconds_since(start);

  // Baseline with 64 in flight: keep 64 lines outstanding on the raw pipe.
  const int raw_total = kInFlight * kPerFlight;
  start = BenchClock::now();
  {
    std::thread writer([&] {
      for (int i = 0; i < raw_total; ++i) (void)raw.spawned->stdin_writer.write_all(line);
    });
    for (int i = 0; i < raw_total; ++i) raw.read_line();
    writer.join();
  }
  const double raw_rate = raw_total / seconds_since(start);

  std::printf(
      "sequential round trip: shell %.2f us, shell via request_backend %.2f us, raw pipe %.2f us\n",
      shell_seq * 1e6, shell_async_seq * 1e6, raw_seq * 1e6);
  std::printf("  ratio shell/raw %.2fx (target <= 2x), request_backend/raw %.2fx\n",
              shell_seq / raw_seq, shell_async_seq / raw_seq);
  std::printf(
      "64 in flight: shell %.0f/s from one client, %.0f/s from 64 threads, %.0f/s via "
      "request_backend; raw pipe %.0f/s (streamed)\n",
      shell_window_rate, shell_rate, shell_async_rate, raw_rate);
  std::printf("  one client %s the target of 100000/s\n",
              shell_window_rate >= 100000 ? "meets" : "misses");

  host->backend_writer.lock()->reset();
  driver.stop(0);
  return 0;
}
