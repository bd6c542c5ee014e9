// The process entry of the Morvex Agent shell.
#include <string>
#include <vector>

#include "host/host_main.h"
#include "platform/gtk/gtk_host.h"

int main(int argc, char** argv) {
  // The shell's own options are read from the command line as it was given; GTK takes its own
  // options out of argc/argv when it starts.
  std::vector<std::string> args(argv, argv + argc);
  auto native = morvex::platform::make_gtk_host(argc, argv);
  return morvex::host_main(std::move(args), std::move(native));
}
