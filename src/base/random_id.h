// Unpredictable identifiers from the kernel's random source.
#pragma once

#include <cstdint>
#include <string>

namespace morvex {

// 16 random bytes made a version-4 UUID, written as 32 lower-case hex digits without hyphens.
std::string random_identifier();

// A random 64-bit number.
std::uint64_t random_u64();

}  // namespace morvex
