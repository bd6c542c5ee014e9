// The caller check that every page command runs first, and the caller's login cookies.
#pragma once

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

// Admits a call only from the main window or a registered task window whose page lies on the
// work-bench origin, then reads that page's cookies for its URL (HttpOnly ones included).
// Blocks the calling thread on the UI thread twice; never call it on the UI thread.
Result<RequestCookies> request_context(Host& host, const platform::Window& caller);

// One member per cookie name; a name seen again takes the later value.
RequestCookies request_cookies(const std::vector<Cookie>& cookies);

}  // namespace morvex
