// The caller check that every page command runs first, and the caller's login cookies.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/cookie.h"
#include "base/json.h"
#include "base/result.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

// The calling page's cookies as a JSON object {name: value}, sent with every back-end request.
using RequestCookies = Json;

inline constexpr std::string_view kWindowUnknownText = "无法确认当前窗口";
inline constexpr std::string_view kOriginMismatchText = "桌面操作来源不匹配";
inline constexpr std::string_view kAccountUnknownText = "无法确认当前登录账号";

using RequestContextDone = std::function<void(Result<RequestCookies>)>;

// Admits a call only from the main window or a registered task window whose page lies on the
// work-bench origin, then reads that page's cookies for its URL (HttpOnly ones included).
//
// Made on the UI thread as a page call arrives, the tests run inline on the page's URL of that
// moment and the cookie read is started; nothing waits. `done` is called exactly once: inside
// this call with the text of a test that fails, otherwise on the UI thread when the cookie store
// has answered, with the cookies or "无法确认当前登录账号" (also when the webview was destroyed
// before the answer). Any thread; off the UI thread the URL read blocks until the UI thread
// answers. Never call it holding a lock that the UI thread may take.
void request_context(Host& host, const platform::Window& caller, RequestContextDone done);

// One member per cookie name; a name seen again takes the later value.
RequestCookies request_cookies(const std::vector<Cookie>& cookies);

}  // namespace morvex
