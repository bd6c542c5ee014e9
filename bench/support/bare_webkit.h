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
};

// Runs the program until it is ended; gives the process's exit code.
int run_bare_webkit(int argc, char** argv, const BareOptions& options);

}  // namespace morvex::bench
