// The baseline program of the desktop benchmarks: a bare WebKitGTK program with one window and one
// webview, nothing of the shell. It places its window as the shell places its main window on a
// first run (three quarters of the primary monitor's work area, centred), keeps its website data
// and cookies (SQLite) in a folder of its own, and loads one page.
//
// Optionally it answers two script messages from the page, the floor of the shell's page calls:
//   benchDesktop: what a desktop command needs at least, all on the UI thread: the page URL, the
//     page's cookies from the engine's cookie store, one request line written to a back-end over a
//     pipe and its reply line read back; the page's promise resolves with {"ok":true,"value":...}.
//   benchHost: answered at once, {"ok":false,"error":"refused"}.
// Optionally the structural parts of the shell's paths: the calls go through the shell's page API
// object and its relay in a script world of its own ("desktop_command" and any other command),
// and the back-end's replies are read by a thread of their own that hands each to the UI thread,
// as the shell's session does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvex::bench {

struct BareOptions {
  std::string url;                 // the page to load
  std::filesystem::path data_dir;  // website data and cookies
  bool serve_start_page = false;   // the shell's start page on morvex://app.morvex.localhost/
  std::optional<std::string> cookie_name;  // set for 127.0.0.1 (HttpOnly, SameSite=Strict, as
  std::string cookie_value;                // the shell sets its login) before the page loads
  std::filesystem::path backend;      // with the two message handlers: the back-end program, run
  std::filesystem::path backend_dir;  // with "--native-host" in this folder
  bool relay = false;                 // the shell's page API object and relay
  bool reader_thread = false;         // replies read on a thread of their own
};

// Runs the program until it is ended; gives the process's exit code.
int run_bare_webkit(int argc, char** argv, const BareOptions& options);

}  // namespace morvex::bench
