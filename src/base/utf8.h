// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvex {

// The length (1 to 4) of the well-formed sequence that `text` starts with; 0 when it starts with
// none (or is empty).
std::size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Appends `text`, writing U+FFFD for each byte that does not start a well-formed sequence.
void append_replacing_invalid_utf8(std::string& out, std::string_view text);

}  // namespace morvex
