// The host's page API bundle: the script that defines the page-global API object
// (window.__MORVEX__) with its invoke function. Every webview runs it at the start of each page
// load of its top-level frame, before the shell's own scripts.
#pragma once

#include <string_view>

namespace morvex::context {

std::string_view page_api_bundle();

}  // namespace morvex::context
