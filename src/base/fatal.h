// The end of the process for a broken invariant: a fixed text on standard error and exit code 101.
#pragma once

#include <string_view>

namespace morvex {

// The exit code of a fatal error.
inline constexpr int kFatalExitCode = 101;

// Writes "<text>: <description>" (or "<text>" alone when the description is empty) and a line
// feed to standard error, flushes the C streams and ends the process with exit code 101 through
// std::_Exit: no atexit handler and no static destructor runs, so threads that are still at work
// never race with the tear-down of objects they use.
[[noreturn]] void fatal(std::string_view text, std::string_view description = {});

}  // namespace morvex
