#include "base/glob.h"

namespace morvex {

Result<Glob> Glob::compile(std::string_view pattern) {
  return Glob(std::string(pattern));
}

bool Glob::matches(std::string_view label) const {
  // Greedy match with one backtrack point: the most recent '*' may absorb one more byte.
  const std::string_view pattern = text_;
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace morvex
