// Semantic versions ("1.6.37", "2.0.0-rc.1+build.5").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace morvex {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;  // without the leading '-' / '+'; empty when absent
};

Result<SemVer> parse_semver(std::string_view text);

}  // namespace morvex
