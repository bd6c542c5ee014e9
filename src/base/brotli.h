// Decoding of the Brotli streams embedded at build time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvex {

// The whole decoded stream, or none when the stream is truncated or corrupt (nothing partial).
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed);

}  // namespace morvex
