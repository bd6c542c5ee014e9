// The process entry of the Morvex Agent shell.
#include <string>
#include <vector>

#include "main/host_main.h"
#include "platform/gtk/gtk_host.h"

int main(int argc, char** argv) {
  // The whole command line is the shell's; the toolkit gets the program's name only.
  std::vector<std::string> args(argv, argv + argc);
  auto native = morvex::platform::make_gtk_host(argc > 0 ? argv[0] : "morvex-agent");
  return morvex::host_main(std::move(args), std::move(native));
}
