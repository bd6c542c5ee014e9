// One Set-Cookie style line: "name=value; Domain=127.0.0.1; Path=/; HttpOnly; SameSite=Strict".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace morvex {

struct Cookie {
  std::string name, value;
  std::optional<std::string> domain, path;
  bool http_only = false, secure = false;
  std::optional<std::string> same_site;  // "Strict" | "Lax" | "None"
};

// Refuses a line without a valid cookie name or with an invalid cookie value. Attribute names are
// matched without regard to case; unknown attributes are ignored.
Result<Cookie> parse_cookie(std::string_view text);

}  // namespace morvex
