// URL patterns of the grant table: a constructor string such as "http://127.0.0.1:*/*", read once
// and then matched against page URLs component by component.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace morvex {

class UrlPattern {
 public:
  // Reads a constructor string. Each component is a literal or "*" (anything); the pathname may
  // also end in "*" (any rest). Anything else fails to compile rather than match wrongly.
  static Result<UrlPattern> compile(std::string_view text);

  bool matches(const Url& url) const;
  const std::string& text() const { return text_; }

 private:
  // One compiled component: matches anything, an exact text, or a prefix followed by anything.
  struct Part {
    enum class Kind { any, exact, prefix } kind = Kind::any;
    std::string text;
    bool matches(std::string_view value) const;
  };

  std::string text_;
  Part protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace morvex
