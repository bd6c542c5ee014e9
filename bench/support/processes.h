// The processes a benchmark starts (the shell, a bare WebKitGTK program) and everything they start
// in turn (the engine's web and network processes, a back-end): starting them, noticing at once
// when one dies, their resident memory, and ending the whole tree.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvex::bench {

// Makes this process the reaper of its orphaned descendants, so the engine's helper processes stay
// in reach (and get reaped here) when the program that started them ends first.
void become_subreaper();

// Starts `program` with `args` (after argv[0]) in `working_dir` (empty: this one's), standard
// input from /dev/null and standard output and error appended to `log`. -1 when it cannot start.
pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& log,
                    const std::filesystem::path& working_dir = {});

// None while `pid` (a child of this process) runs; once it has ended, how: "exited with code 3",
// "killed by signal 11 (Segmentation fault)". Reaps it; later calls give the same text.
std::optional<std::string> ended(pid_t pid);

// Every process below `root` now, found through the parent links in /proc.
std::vector<pid_t> descendants(pid_t root);

// The executable of a process ("" when it cannot be read).
std::filesystem::path executable_of(pid_t pid);

// Resident and proportional set sizes of a process, in KiB (0 when it cannot be read).
struct Memory {
  double rss_kib = 0;
  double pss_kib = 0;
};
Memory memory_of(pid_t pid);

// Ends `root` and everything below it: SIGTERM to the root, then waits (up to 10 s) for every one
// of them to be gone, SIGKILL to what is left; reaps what ends up here.
void end_tree(pid_t root);

// The last `lines` lines of a text file, indented, for a failure message.
std::string tail_of(const std::filesystem::path& file, int lines);

}  // namespace morvex::bench
