#include "caller/request_context.h"

#include <string>

#include "caller/task_window_table.h"
#include "host/origin.h"

namespace morvex {

RequestCookies request_cookies(const std::vector<Cookie>& cookies) {
  RequestCookies object = Json::object();
  for (const Cookie& cookie : cookies) object[cookie.name] = cookie.value;
  return object;
}

Result<RequestCookies> request_context(Host& host, const platform::Window& caller) {
  // The URL is read before anything else, so every caller costs one query of the UI thread. A
  // webview destroyed meanwhile makes the query fail instead of waiting for ever.
  auto url = caller.url();
  if (!url) return fail(std::string(kWindowUnknownText));
  const std::string& label = caller.label();
  if (label != "main" && !is_task_window(host, label)) {
    return fail(std::string(kOriginMismatchText));
  }
  if (!is_workbench_origin(host, *url)) return fail(std::string(kOriginMismatchText));
  auto cookies = caller.cookies_for_url(*url);
  if (!cookies) return fail(std::string(kAccountUnknownText));
  return request_cookies(*cookies);
}

}  // namespace morvex
