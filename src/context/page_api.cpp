#include "context/page_api.h"

namespace morvex::context {

std::string_view page_api_bundle() {
  // Until the desktop host's IPC transport is wired in, invoke rejects every call.
  return R"js((() => {
  if (window.__MORVEX__) return;
  Object.defineProperty(window, "__MORVEX__", {
    value: Object.freeze({
      invoke: (command) => Promise.reject("Command " + command + " not found"),
    }),
  });
})();
)js";
}

}  // namespace morvex::context
