/*
 * Starts benchmark subjects, records how each child ended, finds every process below a root
 * through /proc, reads their memory and tears a whole tree down. g_endings, guarded by g_mutex,
 * holds the ending of each child reaped so far. It is needed because reap_all, called by gone
 * while end_tree polls, reaps any ended child with waitpid(-1), and a later ended() call for that
 * child must still get its text. end_tree takes the list of descendants before it signals the
 * root, because once the root ends its children no longer name it as their parent.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// Passed to posix_spawn, so each child gets this process's environment as it stands.
extern char** environ;

namespace morvex::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex g_mutex;
// How the children reaped so far ended.
std::map<pid_t, std::string> g_endings;

// Turns a waitpid status into text: exit code 3 gives "exited with code 3", signal 11 gives
// "killed by signal 11 (" plus strsignal's name and ")". The last line covers any other status.
std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return "ended (status " + std::to_string(status) + ")";
}

// Reaps every child that has ended and keeps how it ended.
void reap_all() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    // 0 means children remain but none has ended, -1 means there is no child left; both end the
    // loop.
    if (pid <= 0) return;
    std::lock_guard lock(g_mutex);
    g_endings[pid] = describe(status);
  }
}

// Reaps first because an ended child that is not yet reaped is a zombie, and kill(pid, 0) still
// succeeds on it. Only ESRCH counts as gone; EPERM means the process exists.
bool gone(pid_t pid) {
  reap_all();
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t parent_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name in parentheses may hold spaces: the fields go on after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

double status_kib(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    // atof skips the spaces after the key and stops at " kB": "VmRSS:   1234 kB" gives 1234. A
    // missing file or key gives 0.
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  }
  return 0;
}

}  // namespace

void become_subreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

pid_t start_program(const fs::path& program, const std::vector<std::string>& args,
                    const fs::path& log, const fs::path& working_dir) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into `words`, which must stay alive until posix_spawn returns.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Runs after the open, so standard error shares standard output's append-mode descriptor on the
  // log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; any nonzero result becomes -1.
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

std::optional<std::string> ended(pid_t pid) {
  int status = 0;
  // A pid that is not a child of this one makes waitpid fail, and the map then decides the answer.
  pid_t got = ::waitpid(pid, &status, WNOHANG);
  std::lock_guard lock(g_mutex);
  if (got == pid) g_endings[pid] = describe(status);
  auto found = g_endings.find(pid);
  if (found == g_endings.end()) return std::nullopt;
  return found->second;
}

std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  // One snapshot: a child maps to its parent, read from each numeric /proc entry.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    children.emplace(parent_of(name), static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    // The walk is depth first and leaves the root itself out of the result.
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

fs::path executable_of(pid_t pid) {
  std::error_code error;
  auto path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? fs::path() : path;
}

Memory memory_of(pid_t pid) {
  return {status_kib(pid, "status", "VmRSS:"), status_kib(pid, "smaps_rollup", "Pss:")};
}

void end_tree(pid_t root) {
  std::set<pid_t> tree{root};
  for (pid_t pid : descendants(root)) tree.insert(pid);
  ::kill(root, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::erase_if(tree, gone);
    if (tree.empty()) return;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  // Whatever is left after 10 s gets SIGKILL, and the wait after it has no deadline.
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  while (!tree.empty()) {
    std::erase_if(tree, gone);
    std::this_thread::sleep_for(5ms);
  }
}

std::string tail_of(const fs::path& file, int lines) {
  std::ifstream in(file);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(std::move(line));
  std::string out;
  // With 50 lines and lines = 20, it starts at index 30; a shorter file is shown whole.
  for (std::size_t i = all.size() > static_cast<std::size_t>(lines) ? all.size() - lines : 0;
       i < all.size(); ++i) {
    out += "  | " + all[i] + "\n";
  }
  return out.empty() ? "  (nothing)\n" : out;
}

}  // namespace morvex::bench
