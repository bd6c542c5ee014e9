/*
 * Supports end-to-end tests that run the shell binary as a child process against a scripted Python
 * back-end and a loopback web server. SetUp lays out a checkout holding the chosen back-end script
 * and scripted_backend.py; launch writes e2e-backend.json and spawns the shell on the data and
 * source folders; start also waits for a new "loaded" report from the page. Pages report by
 * requesting /report?kind=...&data=..., which page_reports decodes from the server's request log,
 * and what the back-end read comes back from e2e-record.jsonl. TearDown dumps requests, the agent
 * log and that record on failure, then stops the shell.
 */
#include "support/shell_run.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace morvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kReportPrefix = "/report?kind=";
constexpr const char* kRecordFile = "e2e-record.jsonl";

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign, otherwise the sign is kept as is;
    // "a%2Cb" decodes to "a,b" and "+" becomes a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

void write_shell_checkout(const fs::path& root, const std::string& backend,
                          const fs::path& interpreter) {
  write_text(root / "project.json", "{}\n");
  write_text(root / "app/desktop.py", backend);
  fs::create_directories(root / ".venv/bin");
  fs::create_symlink(interpreter, root / ".venv/bin/python");
}

platform::SpawnSpec shell_spawn_spec(const fs::path& program, const fs::path& data_dir,
                                     const fs::path& root, const fs::path& log) {
  platform::SpawnSpec spec;
  spec.program = program;
  // Test-specific agent_args are appended after these fixed arguments in launch.
  spec.args = {"--data-dir", data_dir.string(), "--source-root", root.string(), "--standalone"};
  spec.stderr_append_path = log;
  return spec;
}

void stop_shell(platform::ChildProcess& shell) {
  ::kill(shell.pid(), SIGTERM);
  bool ended = eventually(
      [&] {
        auto state = shell.try_wait();
        return !state || state->has_value();
      },
      15s);
  if (!ended) {
    ::kill(shell.pid(), SIGKILL);
    (void)shell.wait();
  }
}

std::vector<Json> read_json_lines(const fs::path& file) {
  std::vector<Json> found;
  std::string all = read_text(file);
  std::size_t at = 0;
  // A last line without a newline is still parsed; lines that do not parse, empty ones included,
  // are skipped.
  while (at < all.size()) {
    auto end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    auto value = parse_json(std::string_view(all).substr(at, end - at));
    if (value) found.push_back(*value);
    at = end + 1;
  }
  return found;
}

std::vector<PageReport> page_reports(const LoopbackServer& server) {
  std::vector<PageReport> found;
  for (const auto& request : server.requests()) {
    std::string_view path = request.path;
    if (!path.starts_with(kReportPrefix)) continue;
    path.remove_prefix(kReportPrefix.size());
    // The kind is the text before "&data=" and the data follows it; 6 is the length of "&data=".
    auto split = path.find("&data=");
    PageReport report{percent_decode(path.substr(0, split)), nullptr};
    // data stays null when the decoded text is not JSON.
    auto data = parse_json(percent_decode(path.substr(split + 6)));
    if (data) report.data = *data;
    found.push_back(std::move(report));
  }
  return found;
}

void ShellEndToEnd::SetUp() {
  // Without an X display the test is skipped, not failed.
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test)";
  root = temp.path() / "checkout";
  data_dir = temp.path() / "data";
  fs::create_directories(data_dir);
  const fs::path scripts = fs::path(MORVEX_SOURCE_DIR) / "tests/e2e";
  write_shell_checkout(root, read_text(scripts / backend_script_), python_interpreter());
  write_text(root / "app/scripted_backend.py", read_text(scripts / "scripted_backend.py"));
}

void ShellEndToEnd::TearDown() {
  if (HasFailure()) {
    std::string seen;
    for (const auto& request : server.requests()) seen += request.path + "\n";
    ADD_FAILURE() << "page requests:\n"
                  << seen << "agent log:\n"
                  << read_text(temp.path() / "agent.log") << "back-end read:\n"
                  << read_text(root / kRecordFile);
  }
  // The shell is stopped after every test that launched one, failed or not.
  if (agent) stop_shell(*agent);
}

void ShellEndToEnd::start(const Json& ready, std::optional<fs::path> program) {
  // A new shell's page reports "loaded" once more.
  std::size_t loaded_before = 0;
  // Counting earlier reports first makes the wait below need a "loaded" from this shell, not one
  // left by a previous shell on the same server.
  for (const auto& report : reports()) loaded_before += report.kind == "loaded" ? 1 : 0;
  ASSERT_NO_FATAL_FAILURE(launch({{"ready", ready}}, std::move(program)));
  bool loaded = eventually([&] {
    std::size_t count = 0;
    for (const auto& report : reports()) count += report.kind == "loaded" ? 1 : 0;
    return count > loaded_before;
  });
  ASSERT_TRUE(loaded) << read_text(temp.path() / "agent.log");
}

void ShellEndToEnd::launch(const Json& config, std::optional<fs::path> program) {
  write_text(root / "e2e-backend.json", config.dump());
  // A new back-end numbers its event files from 0 again.
  events_sent_ = 0;
  // MORVEX_AGENT names another build of the shell to run (for instance one without sanitizers).
  const char* other = std::getenv("MORVEX_AGENT");
  // Program precedence: the explicit argument, then MORVEX_AGENT, then morvex-agent in the build
  // folder.
  if (!program) program = other ? fs::path(other) : fs::path(MORVEX_BINARY_DIR) / "morvex-agent";
  auto spec = shell_spawn_spec(*program, data_dir, root, temp.path() / "agent.log");
  spec.args.insert(spec.args.end(), agent_args.begin(), agent_args.end());
  spec.extra_env = {{"ASAN_OPTIONS", agent_asan_options},
                    {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" MORVEX_SOURCE_DIR
                                      "/tests/platform/gtk/ubsan.supp"}};
  auto spawned = platform::spawn_process(spec);
  ASSERT_TRUE(spawned) << spawned.error();
  // agent keeps the child process so TearDown can stop it.
  agent.emplace(std::move(spawned->process));
}

void ShellEndToEnd::serve_workbench(const std::string& page) {
  // /report and /command answer empty; their requests still reach the server's log, which
  // page_reports reads.
  server.route("/", {200, "text/html; charset=utf-8", {}, page});
  server.route("/desktop/native/shell-script", {200, "text/javascript", {}, "void 0;"});
  server.route("/report", {200, "text/plain", {}, ""});
  server.route("/command", {200, "text/plain", {}, ""});
}

Json ShellEndToEnd::workbench_ready() const {
  return {{"event", "ready"},
          {"origin", server.origin()},
          {"entry", "/"},
          {"downloads", "/tmp"},
          {"cookie", {{"name", "morvex_session"}, {"value", "e2e-login"}}}};
}

void ShellEndToEnd::backend_emits(const Json& event) {
  // Files are numbered event-0, event-1 and so on; launch resets the counter for each new
  // back-end.
  const fs::path file = root / ("event-" + std::to_string(events_sent_++) + ".json");
  write_text(root / "event.tmp", event.dump());
  // Written aside and renamed so the file appears whole; the call returns only once the file has
  // disappeared.
  fs::rename(root / "event.tmp", file);
  ASSERT_TRUE(eventually([&] { return !fs::exists(file); }));
}

std::optional<Json> ShellEndToEnd::report_of(const std::string& kind,
                                             std::chrono::seconds limit) const {
  std::optional<Json> data;
  // The result of eventually is ignored: on timeout data stays nullopt, and otherwise it holds the
  // first report of that kind.
  eventually(
      [&] {
        for (auto& report : reports()) {
          if (report.kind == kind) {
            data = std::move(report.data);
            return true;
          }
        }
        return false;
      },
      limit);
  return data;
}

std::vector<Json> ShellEndToEnd::backend_requests() const {
  return read_json_lines(root / kRecordFile);
}

std::vector<Json> ShellEndToEnd::backend_requests(const std::string& method) const {
  std::vector<Json> found;
  for (Json& request : backend_requests()) {
    // Requests without "method" read as "" and only match an empty method.
    if (request.value("method", "") == method) found.push_back(std::move(request));
  }
  return found;
}

}  // namespace morvex::test
