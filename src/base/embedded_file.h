// One file embedded in the program at build time by the morvex_embed_files() CMake function
// (tools/embed_assets.cpp writes the source that defines the table).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvex {

struct EmbeddedFile {
  std::string_view key;                      // as given to the build step, e.g. "/index.html"
  std::span<const std::uint8_t> compressed;  // the whole file as one Brotli stream
  std::string_view csp_hash;                 // "'sha256-<base64>'" for a hashed file, else empty
};

}  // namespace morvex
