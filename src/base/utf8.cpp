/*
 * Checks, repairs and cuts UTF-8 text by stepping through it one well-formed sequence at a time
 * with utf8_sequence_length.
 */
#include "base/utf8.h"

#include <algorithm>

namespace morvex {

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

void append_replacing_invalid_utf8(std::string& out, std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is dropped, so each bad byte gets its own U+FFFD and a valid sequence right
      // after it is kept.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
}

std::string_view whole_characters(std::string_view text, std::size_t bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    // A bad byte counts as length 1 so the loop always advances; for example, "aé" (3 bytes) cut
    // to 2 bytes gives "a".
    const std::size_t length = std::max<std::size_t>(1, utf8_sequence_length(text.substr(end)));
    if (end + length > bytes) break;
    end += length;
  }
  return text.substr(0, end);
}

}  // namespace morvex
