// The page bridge: the one script the shell injects into every page of its windows (the main
// window for the main frame only; every task window after its own two assignments). It defines
// the window.morvex* functions through which pages reach the shell and the shell reaches pages,
// runs the drop pump, and bootstraps the work-bench's desktop features on 127.0.0.1 pages.
#pragma once

#include <string_view>

namespace morvex {

extern const std::string_view BRIDGE_SCRIPT;

}  // namespace morvex
