// Label patterns: '*' matches any run of bytes (also empty, also '/' and '\'); everything else
// matches itself, byte for byte; the whole label must match.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace morvex {

class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit Glob(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace morvex
