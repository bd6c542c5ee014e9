#include "base/brotli.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace morvex {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  // Starts at the compressed length and doubles whenever the decoder asks for more room.
  std::vector<std::uint8_t> out(std::max<std::size_t>(compressed.size(), 1));
  std::size_t produced = 0;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::uint8_t* next_out = out.data() + produced;
    std::size_t available_out = out.size() - produced;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or the input ended before the stream did.
    return std::nullopt;
  }
  // Bytes after the end of the stream mean it is not the one stream we expect.
  if (available_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace morvex
