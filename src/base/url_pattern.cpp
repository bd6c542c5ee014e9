#include "base/url_pattern.h"

namespace morvex {

Result<UrlPattern> UrlPattern::compile(std::string_view) {
  return fail("not implemented yet");
}
bool UrlPattern::matches(const Url&) const {
  return false;
}
bool UrlPattern::Part::matches(std::string_view) const {
  return false;
}

}  // namespace morvex
