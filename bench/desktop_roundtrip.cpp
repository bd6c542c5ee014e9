// Page calls as a user's page pays for them: window.morvexDesktop round trips from a real
// work-bench page through the real shell (morvex-agent on the GTK host) to a back-end that answers
// at once, and a page call that the shell answers itself (retry_backend, refused while the
// work-bench is ready). Beside them, in the same run and in rotating rounds, the floor: a bare
// WebKitGTK program on the same page doing the least such a call needs (see support/bare_webkit.h).
// Two more bare programs show where the shell's time beyond the floor goes: one whose calls go
// through the shell's page API object and isolated-world relay, and one with that relay and a
// thread of its own that reads the back-end's replies and hands them to the UI thread, as the
// shell's session does. The targets compare the shell with the floor.
//
// Clocks. A desktop call is timed at the back-end with the monotonic clock: the page makes its
// calls one after another, so the time between two consecutive requests arriving at the back-end
// is one whole round trip (back-end -> native -> page -> next call -> native -> back-end). A call
// answered without the back-end is timed on the page's own clock, which WebKitGTK runs in 20 us
// steps (instead of 1 ms) for a cross-origin-isolated page; the page is served with
// "Cross-Origin-Opener-Policy: same-origin" and "Cross-Origin-Embedder-Policy: require-corp".
// Desktop calls are timed on the page clock too, as a cross-check of the two clocks.
//
// The rounds are driven over HTTP: each page asks "/go" for its next order (a long poll), runs it
// and reports its times with the next ask. The shell dying ends the benchmark at once.
//
// This program is also the back-end (started with "--native-host", as the shell starts a source
// checkout's interpreter, here a link to this program) and the bare programs ("--bare", "--relay",
// "--paths").
//
// Options: --rounds N (6), --calls N per round and kind (2000), --warm N calls before each
// round (200).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "echo_backend.h"
#include "support/bare_webkit.h"
#include "support/measure.h"
#include "support/processes.h"
#include "support/shell_run.h"

namespace fs = std::filesystem;
using namespace morvex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCookieName = "morvex_session";
constexpr const char* kCookieValue = "bench";

// ---- The back-end ----

// Answers every request at once; stamps the arrival of each "drop-status" request and appends
// the stamps since the last flush to "arrivals.txt" (one line, nanoseconds) on "update-state".
// Announces the work-bench named in "bench-origin.txt" of its working directory, when there is one.
int run_backend() {
  std::string origin;
  std::ifstream("bench-origin.txt") >> origin;
  if (!origin.empty()) {
    const std::string ready =
        "{\"cookie\":{\"name\":\"" + std::string(kCookieName) + "\",\"value\":\"" + kCookieValue +
        "\"},\"entry\":\"/\",\"event\":\"ready\",\"origin\":\"" + origin + "\"}\n";
    if (!bench::write_stdout(ready)) return 1;
  }
  std::vector<std::int64_t> arrivals;
  arrivals.reserve(1 << 16);
  bench::echo_requests([&](std::string_view line) {
    if (line.find("\"command\":\"drop-status\"") != std::string_view::npos) {
      arrivals.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count());
    } else if (line.find("\"command\":\"update-state\"") != std::string_view::npos) {
      std::ofstream out("arrivals.txt", std::ios::app);
      for (auto stamp : arrivals) out << stamp << ' ';
      out << '\n';
      arrivals.clear();
    }
  });
  return 0;
}

// ---- The page ----

// The same page for the shell and the bare programs; it finds out where it runs. The shell loads
// it at "/", each bare program at "/" and its name.
constexpr const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>bench</title>
<script>
"use strict";
const shell = typeof window.morvexDesktop === "function";
// A bare program with the shell's relay has the shell's page API object, without its bridge.
const relayed = !shell && typeof window.__MORVEX__ === "object";
const who = shell ? "shell" : location.pathname.slice(1);
const handlers = window.webkit && window.webkit.messageHandlers;
// The bare program answers in the reply's failure slot, as the shell does.
const bareAnswer = (sent) =>
  sent.then(() => { throw new Error("not answered"); }, (error) => JSON.parse(error.message));
const desktop = shell
  ? (command, payload) => window.morvexDesktop(command, payload)
  : relayed
  ? (command, payload) => window.__MORVEX__.invoke("desktop_command", { command, payload })
  : (command, payload) =>
      bareAnswer(handlers.benchDesktop.postMessage(JSON.stringify({ command, payload })));
const answered = shell || relayed
  ? () => window.__MORVEX__.invoke("retry_backend").catch(() => {})
  : () => bareAnswer(handlers.benchHost.postMessage("retry_backend"));
const step = () => {
  let smallest = Infinity;
  for (let i = 0; i < 200; ++i) {
    const a = performance.now();
    let b = performance.now();
    while (b === a) b = performance.now();
    smallest = Math.min(smallest, b - a);
  }
  return smallest;
};
const go = async (query) => (await fetch("/go?who=" + who + "&" + query, { cache: "no-store" })).json();
const run = async () => {
  let order = await go("step=" + step() + "&isolated=" + self.crossOriginIsolated);
  while (order.kind !== "end") {
    const timed = order.kind === "desktop"
      ? () => desktop("drop-status", { round: order.round })
      : answered;
    for (let i = 0; i < order.warm; ++i) await timed();
    if (order.kind === "desktop") await desktop("update-state", null);
    const times = new Array(order.calls);
    for (let i = 0; i < order.calls; ++i) {
      const start = performance.now();
      await timed();
      times[i] = performance.now() - start;
    }
    if (order.kind === "desktop") await desktop("update-state", null);
    order = await go("kind=" + order.kind + "&times=" +
                     times.map((t) => Math.round(t * 1000)).join(","));
  }
};
run().catch((failure) => go("failed=" + encodeURIComponent(String(failure && failure.message || failure))));
</script>)HTML";

// ---- The benchmark ----

struct Options {
  int rounds = 6;
  int calls = 2000;
  int warm = 200;
};

std::map<std::string, std::string> query_of(std::string_view path) {
  std::map<std::string, std::string> out;
  auto question = path.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view rest = path.substr(question + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : test::percent_decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

std::vector<double> numbers_of(const std::string& text, char separator) {
  std::vector<double> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, separator);) {
    if (!item.empty()) out.push_back(std::atof(item.c_str()));
  }
  return out;
}

// What the pages said, and the orders waiting for them. The "/go" handler runs on the server's
// connection threads; the benchmark's own thread gives the orders and waits for the reports.
class Conductor {
 public:
  struct Hello {
    double step_ms = 0;
    bool isolated = false;
  };

  test::HttpReply on_go(const test::HttpRequest& request) {
    auto query = query_of(request.path);
    const std::string who = query["who"];
    std::unique_lock lock(mutex_);
    if (query.contains("failed")) {
      failure_ = "the " + who + " page's calls failed: " + query["failed"];
    } else if (query.contains("times")) {
      reports_[who] = numbers_of(query["times"], ',');
    } else if (query.contains("step")) {
      hellos_[who] = Hello{std::atof(query["step"].c_str()), query["isolated"] == "true"};
    }
    changed_.notify_all();
    changed_.wait(lock, [&] { return closing_ || orders_.contains(who); });
    Json order = Json{{"kind", "end"}};
    if (!closing_) {
      order = std::move(orders_[who]);
      orders_.erase(who);
    }
    return {200, "application/json", {}, order.dump()};
  }

  void give(const std::string& who, Json order) {
    std::lock_guard lock(mutex_);
    reports_.erase(who);
    orders_[who] = std::move(order);
    changed_.notify_all();
  }

  // Lets every waiting page go with "end"; later asks get it at once.
  void close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }

  // Waits up to `slice` for a change; true when `done` holds. A page's failure ends the wait.
  bool wait_a_little(const std::function<bool()>& done, std::string& failure) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20ms, [&] { return done() || !failure_.empty(); });
    failure = failure_;
    return done();
  }

  std::optional<Hello> hello(const std::string& who) {
    auto found = hellos_.find(who);
    return found == hellos_.end() ? std::nullopt : std::optional<Hello>(found->second);
  }
  std::optional<std::vector<double>> report(const std::string& who) {
    auto found = reports_.find(who);
    return found == reports_.end() ? std::nullopt
                                   : std::optional<std::vector<double>>(found->second);
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Hello> hellos_;
  std::map<std::string, std::vector<double>> reports_;
  std::map<std::string, Json> orders_;
  std::string failure_;
  bool closing_ = false;
};

struct Side {
  std::string who;  // "shell" or a bare program's name (its option and its page)
  std::string title;
  pid_t pid = -1;
  fs::path log;
  fs::path arrivals;
  // Pooled over the rounds, in microseconds; and per round.
  std::vector<double> desktop_native, desktop_page, answered_page;
  std::vector<bench::Summary> desktop_rounds, answered_rounds;
};

Side named(std::string who, std::string title) {
  Side side;
  side.who = std::move(who);
  side.title = std::move(title);
  return side;
}

std::vector<double> gaps_of_last_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  auto stamps = numbers_of(last, ' ');
  std::vector<double> gaps;
  for (std::size_t i = 1; i < stamps.size(); ++i) gaps.push_back((stamps[i] - stamps[i - 1]) / 1e3);
  return gaps;
}

class Run {
 public:
  Run(Options options, fs::path self, fs::path agent)
      : options_(options), self_(std::move(self)), agent_(std::move(agent)) {}

  ~Run() {
    conductor_.close();
    for (Side* side : sides()) {
      if (side->pid > 0) bench::end_tree(side->pid);
    }
  }

  // Starts the four programs and waits until their pages are ready for orders.
  Status start() {
    const fs::path root = temp_.path() / "checkout";
    test::write_shell_checkout(root, "# this checkout's back-end is the benchmark itself\n", self_);
    test::write_text(root / "bench-origin.txt", server_.origin());

    const std::vector<std::pair<std::string, std::string>> isolated = {
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Embedder-Policy", "require-corp"}};
    server_.route("/", {200, "text/html; charset=utf-8", isolated, kPage});
    for (Side* side : floors()) {
      server_.route("/" + side->who, {200, "text/html; charset=utf-8", isolated, kPage});
    }
    server_.route("/desktop/native/shell-script", {200, "text/javascript", {}, "void 0;"});
    server_.route_with(
        "/go", [this](const test::HttpRequest& request) { return conductor_.on_go(request); });

    shell_.who = "shell";
    shell_.title = "the shell (morvex-agent)";
    shell_.log = temp_.path() / "shell.log";
    shell_.arrivals = root / "arrivals.txt";
    shell_.pid = bench::start_program(agent_,
                                      {"--data-dir", (temp_.path() / "data").string(),
                                       "--source-root", root.string(), "--standalone"},
                                      shell_.log);
    for (Side* side : floors()) start_bare(*side);
    for (Side* side : sides()) {
      if (side->pid < 0) return fail("cannot start " + side->title);
    }
    return wait_for(
        [&] {
          for (Side* side : sides()) {
            if (!conductor_.hello(side->who)) return false;
          }
          return true;
        },
        "the pages", "while starting and loading the work-bench page", 180s);
  }

  std::array<Side*, 4> sides() { return {&shell_, &bare_, &relay_, &paths_}; }
  std::array<Side*, 3> floors() { return {&bare_, &relay_, &paths_}; }

  void start_bare(Side& side) {
    const std::string& who = side.who;
    const fs::path dir = temp_.path() / (who + "-backend");
    fs::create_directories(dir);
    side.log = temp_.path() / (who + ".log");
    side.arrivals = dir / "arrivals.txt";
    side.pid = bench::start_program(self_,
                                    {"--" + who, server_.origin() + "/" + who,
                                     (temp_.path() / (who + "-data")).string(), dir.string()},
                                    side.log);
  }

  Status measure() {
    for (int round = 0; round < options_.rounds; ++round) {
      for (const char* kind : {"desktop", "answered"}) {
        auto order = sides();
        std::rotate(order.begin(), order.begin() + round % order.size(), order.end());
        for (Side* side : order) {
          if (auto done = one_round(*side, kind, round); !done) return done;
        }
      }
      std::fprintf(stderr, "round %d of %d done\n", round + 1, options_.rounds);
    }
    return {};
  }

  void print() {
    std::printf(
        "bench_desktop_roundtrip: %d alternating rounds of %d calls per kind and program "
        "(%d warm-up calls before each)\n",
        options_.rounds, options_.calls, options_.warm);
    double page_step = 0;
    std::printf("page clock steps:");
    for (Side* side : sides()) {
      auto hello = conductor_.hello(side->who);
      std::printf(" %s %.3f ms (cross-origin isolated: %s)", side->who.c_str(), hello->step_ms,
                  hello->isolated ? "yes" : "no");
      page_step = std::max(page_step, hello->step_ms * 1000);
    }
    std::printf(
        "\nthe floor is the bare program (\"bare\"); beside it, to show where the rest goes, "
        "the bare program with the shell's page API object and isolated-world relay "
        "(\"relay\"), and with those and a thread of its own that reads the back-end's replies "
        "and hands them to the UI thread, as the shell's session does (\"paths\")\n");

    Kind desktop, desktop_page, answered;
    for (Side* side : sides()) {
      desktop.add(*side, bench::summarize(side->desktop_native), side->desktop_rounds);
      desktop_page.add(*side, bench::summarize_ticked(side->desktop_page, page_step), {});
      answered.add(*side, bench::summarize_ticked(side->answered_page, page_step),
                   side->answered_rounds);
    }
    std::printf(
        "\nwindow.morvexDesktop(\"drop-status\") round trip, back-end clock (%zu calls each):\n",
        desktop.of(shell_).all.count);
    print_table(desktop);
    std::printf("  cross-check on the page clock, median:");
    for (Side* side : sides()) {
      std::printf(" %s %s", side->who.c_str(),
                  bench::format_us(desktop_page.of(*side).all.median).c_str());
    }
    std::printf(
        "\n\npage call answered by the host (retry_backend, refused; floor: a script message "
        "answered at once), page clock in %.0f us steps, read between the steps:\n",
        page_step);
    print_table(answered);
    std::printf("\n");

    row("window.morvexDesktop median", desktop, false, 1.2);
    row("window.morvexDesktop p99", desktop, true, 2.0);
    if (page_step > 50) {
      std::printf(
          "the page clock is too coarse (%.0f us) for the calls the host answers: no "
          "figures for them\n",
          page_step);
      return;
    }
    row("invoke answered by the host median", answered, false, 1.1);
    row("invoke answered by the host p99", answered, true, 1.5);
  }

 private:
  Status one_round(Side& side, const std::string& kind, int round) {
    conductor_.give(side.who, Json{{"kind", kind == "desktop" ? "desktop" : "answered"},
                                   {"round", round},
                                   {"calls", options_.calls},
                                   {"warm", options_.warm}});
    const std::string doing =
        "while the page of " + side.title + " made " +
        std::string(kind == "desktop" ? "window.morvexDesktop calls" : "calls the host answers") +
        " (round " + std::to_string(round + 1) + " of " + std::to_string(options_.rounds) + ")";
    if (auto done = wait_for([&] { return conductor_.report(side.who).has_value(); },
                             "the page of " + side.title, doing, 300s);
        !done) {
      return done;
    }
    std::vector<double> times;
    double step = 0;
    {
      std::lock_guard lock(conductor_.mutex());
      times = *conductor_.report(side.who);
      step = conductor_.hello(side.who)->step_ms * 1000;
    }
    if (kind == "desktop") {
      auto gaps = gaps_of_last_line(side.arrivals);
      if (gaps.size() + 1 != static_cast<std::size_t>(options_.calls)) {
        return fail("the back-end of " + side.title + " saw " + std::to_string(gaps.size() + 1) +
                    " of the " + std::to_string(options_.calls) + " calls of round " +
                    std::to_string(round + 1));
      }
      side.desktop_rounds.push_back(bench::summarize(gaps));
      side.desktop_native.insert(side.desktop_native.end(), gaps.begin(), gaps.end());
      side.desktop_page.insert(side.desktop_page.end(), times.begin(), times.end());
    } else {
      side.answered_rounds.push_back(bench::summarize_ticked(times, step));
      side.answered_page.insert(side.answered_page.end(), times.begin(), times.end());
    }
    return {};
  }

  // Waits until `done` holds; fails at once when either program dies or a page's calls fail,
  // and after `limit`.
  Status wait_for(const std::function<bool()>& done, const std::string& waited,
                  const std::string& doing, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::string failure;
      if (conductor_.wait_a_little(done, failure)) return {};
      if (!failure.empty()) return fail(failure);
      for (Side* side : sides()) {
        if (side->pid <= 0) continue;
        if (auto how = bench::ended(side->pid)) {
          const std::string text = side->title + " died " + doing + ": " + *how +
                                   "\nits output, last lines:\n" + bench::tail_of(side->log, 30);
          side->pid = -1;
          return fail(text);
        }
      }
      if (Clock::now() > deadline) {
        return fail("no answer from " + waited + " within " + std::to_string(limit.count()) +
                    " s " + doing);
      }
    }
  }

  // One kind of call: each program's figures, pooled and per round.
  struct Figures {
    bench::Summary all;
    std::vector<bench::Summary> rounds;
  };
  struct Kind {
    std::map<std::string, Figures> by_who;
    void add(const Side& side, bench::Summary all, std::vector<bench::Summary> rounds) {
      by_who[side.who] = Figures{all, std::move(rounds)};
    }
    const Figures& of(const Side& side) const { return by_who.at(side.who); }
  };

  void print_table(const Kind& kind) {
    std::printf("  %-12s %12s %12s %12s\n", "", "median", "p99", "mean");
    for (Side* side : sides()) {
      const bench::Summary& figures = kind.of(*side).all;
      std::printf("  %-12s %12s %12s %12s\n", side->who.c_str(),
                  bench::format_us(figures.median).c_str(), bench::format_us(figures.p99).c_str(),
                  bench::format_us(figures.mean).c_str());
    }
    // What each step from the floor to the shell adds.
    const std::array<std::pair<Side*, Side*>, 4> steps = {
        std::pair{&shell_, &bare_}, std::pair{&relay_, &bare_}, std::pair{&paths_, &relay_},
        std::pair{&shell_, &paths_}};
    for (auto [side, base] : steps) {
      const Figures& a = kind.of(*side);
      const Figures& b = kind.of(*base);
      std::printf(
          "  %s / %s: median %s, p99 %s, mean %.2fx\n", side->who.c_str(), base->who.c_str(),
          bench::format_ratio(a.all.median / b.all.median, round_ratios(a.rounds, b.rounds, false))
              .c_str(),
          bench::format_ratio(a.all.p99 / b.all.p99, round_ratios(a.rounds, b.rounds, true))
              .c_str(),
          a.all.mean / b.all.mean);
    }
  }

  static bench::Spread round_ratios(const std::vector<bench::Summary>& shell,
                                    const std::vector<bench::Summary>& bare, bool p99) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(shell.size(), bare.size()); ++i) {
      ratios.push_back(p99 ? shell[i].p99 / bare[i].p99 : shell[i].median / bare[i].median);
    }
    return bench::spread_of(ratios);
  }

  // A target row: the shell against the floor.
  void row(std::string_view name, const Kind& kind, bool p99, double limit) {
    const Figures& shell = kind.of(shell_);
    const Figures& bare = kind.of(bare_);
    const double figure = p99 ? shell.all.p99 : shell.all.median;
    const double floor = p99 ? bare.all.p99 : bare.all.median;
    bench::print_row(name, bench::format_us(figure), bench::format_us(floor), figure / floor,
                     round_ratios(shell.rounds, bare.rounds, p99), limit);
  }

  Options options_;
  fs::path self_;
  fs::path agent_;
  Conductor conductor_;  // outlives the server, whose connection threads may wait in it
  test::TempDir temp_;
  test::LoopbackServer server_;
  Side shell_;
  // The floor, and the floor with the shell's relay, and with its relay and reader thread.
  Side bare_ = named("bare", "the bare WebKitGTK program");
  Side relay_ = named("relay", "the bare program with the shell's relay");
  Side paths_ = named("paths", "the bare program with the shell's relay and reader thread");
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    int* target = arg == "--rounds"  ? &options.rounds
                  : arg == "--calls" ? &options.calls
                  : arg == "--warm"  ? &options.warm
                                     : nullptr;
    if (target == nullptr || i + 1 >= argc) return std::nullopt;
    *target = std::atoi(argv[++i]);
    if (*target < 0 || (target != &options.warm && *target < 2)) return std::nullopt;
  }
  return options;
}

int run_benchmark(int argc, char** argv) {
  auto options = read_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: bench_desktop_roundtrip [--rounds N] [--calls N] [--warm N]\n");
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr,
                 "bench_desktop_roundtrip: needs a display (scripts/bench runs it under "
                 "Xvfb)\n");
    return 1;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path agent = self.parent_path().parent_path() / "morvex-agent";
  if (!fs::exists(agent)) {
    std::fprintf(stderr, "bench_desktop_roundtrip: build morvex-agent first (%s)\n", agent.c_str());
    return 1;
  }
  bench::become_subreaper();
  Run run(*options, self, agent);
  Status done = run.start();
  if (done) done = run.measure();
  if (!done) {
    std::fflush(stdout);
    std::fprintf(stderr, "bench_desktop_roundtrip: FAILED: %s\n", done.error().c_str());
    return 1;
  }
  run.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--native-host") == 0) return run_backend();
  }
  const std::string_view kind = argc == 5 ? argv[1] : "";
  if (kind == "--bare" || kind == "--relay" || kind == "--paths") {
    bench::BareOptions options;
    options.relay = kind != "--bare";
    options.reader_thread = kind == "--paths";
    options.url = argv[2];
    options.data_dir = argv[3];
    options.cookie_name = kCookieName;
    options.cookie_value = kCookieValue;
    options.backend = fs::read_symlink("/proc/self/exe");
    options.backend_dir = argv[4];
    return bench::run_bare_webkit(argc, argv, options);
  }
  return run_benchmark(argc, argv);
}
