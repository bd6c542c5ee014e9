/*
 * Checks brotli_decode against streams made by the reference Brotli encoder. Every sample must
 * round-trip exactly, and cut, extended or foreign input must give no value.
 */
#include "base/brotli.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace morvex {
namespace {

// Compressed the way the asset-embedding build step does it: one stream, quality 11.
std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data) {
  // Allocates the encoder's worst-case bound plus spare room. size goes in as the capacity and
  // comes back as the byte count written, so the buffer is then cut to it.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), data.data(), &size, out.data()));
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::vector<std::vector<std::uint8_t>> samples() {
  std::vector<std::vector<std::uint8_t>> result = {
      {},
      bytes("x"),
      bytes("<!doctype html><title>\xE5\xB7\xA5\xE4\xBD\x9C\xE5\x8F\xB0</title>"),
      std::vector<std::uint8_t>(1 << 20, 'a'),  // expands ~100000-fold: the buffer must grow
  };
  // A fixed seed keeps the noise, and so each run's stream, the same.
  std::mt19937 random(42);
  std::vector<std::uint8_t> noise(200000);
  // Keeps the low byte of each 32-bit draw.
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  result.push_back(noise);
  return result;
}

TEST(BrotliDecode, RoundTrips) {
  for (const auto& data : samples()) {
    const auto decoded = brotli_decode(compress(data));
    // The sample's size identifies which input failed.
    ASSERT_TRUE(decoded.has_value()) << data.size();
    EXPECT_EQ(*decoded, data);
  }
}

TEST(BrotliDecode, TruncatedOrCorruptStreamGivesNothing) {
  for (const auto& data : samples()) {
    const auto compressed = compress(data);
    for (const std::size_t keep : {std::size_t{0}, compressed.size() / 2, compressed.size() - 1}) {
      // Guards an empty stream, where size() - 1 would wrap around to a huge keep.
      if (keep >= compressed.size()) continue;
      EXPECT_FALSE(brotli_decode(std::span(compressed).first(keep)).has_value())
          << data.size() << " cut to " << keep;
    }
    auto trailing = compressed;
    // A zero byte after a complete stream must also be refused, so the decoder has to consume its
    // input exactly.
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decode(trailing).has_value()) << data.size();
  }
  // Not a Brotli stream at all: the window-size bits here are reserved.
  const std::vector<std::uint8_t> garbage = {0x11, 0x00, 0x00, 0x00};
  EXPECT_FALSE(brotli_decode(garbage).has_value());
  // Ordinary text is not a valid stream either.
  const auto text = bytes("plain text, not compressed at all");
  EXPECT_FALSE(brotli_decode(text).has_value());
}

}  // namespace
}  // namespace morvex
