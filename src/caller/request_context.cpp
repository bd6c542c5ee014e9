#include "caller/request_context.h"

#include <memory>
#include <string>
#include <utility>

#include "caller/task_window_table.h"
#include "host/origin.h"

namespace morvex {

RequestCookies request_cookies(const std::vector<Cookie>& cookies) {
  RequestCookies object = Json::object();
  for (const Cookie& cookie : cookies) object[cookie.name] = cookie.value;
  return object;
}

void request_context(Host& host, const platform::Window& caller, RequestContextDone done) {
  // The URL is read before anything else, so every caller costs one read of it. A webview
  // destroyed meanwhile makes the read fail instead of waiting for ever.
  auto url = caller.url();
  if (!url) return done(fail(std::string(kWindowUnknownText)));
  const std::string& label = caller.label();
  if (label != "main" && !is_task_window(host, label)) {
    return done(fail(std::string(kOriginMismatchText)));
  }
  if (!is_workbench_origin(host, *url)) return done(fail(std::string(kOriginMismatchText)));
  // Read for each call: a login that changed in the store shows in the next command.
  caller.read_cookies(*url, [done = std::move(done)](Result<std::vector<Cookie>> cookies) {
    if (!cookies) return done(fail(std::string(kAccountUnknownText)));
    done(request_cookies(*cookies));
  });
}

}  // namespace morvex
