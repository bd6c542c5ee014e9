/*
 * Escapes and cuts outside text for log lines, and folds bursts of lines by time. escaped_for_log
 * walks the text one UTF-8 sequence at a time, using utf8_sequence_length to tell well-formed
 * sequences from stray bytes. LineBursts measures each burst from a start read from its clock;
 * add() first closes a burst whose length has passed, so that burst's count is written before the
 * new line.
 */
#include "base/log_lines.h"

#include <utility>

#include "base/utf8.h"

namespace morvex {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

// The code point of a well-formed sequence of two to four bytes.
std::uint32_t code_point(std::string_view sequence) {
  // The mask keeps the lead byte's payload bits: 0xFF >> 3 = 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  std::uint32_t code = static_cast<unsigned char>(sequence[0]) & (0xFF >> (sequence.size() + 1));
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    code = (code << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
  }
  return code;
}

}  // namespace

std::string escaped_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length <= 1) {  // ASCII, or a byte that starts no well-formed sequence
      const auto byte = static_cast<unsigned char>(text[0]);
      if (byte < 0x20 || byte >= 0x7F) {
        out += "\\x";
        append_hex(out, byte, 2);
      } else {
        out += byte == '\\' ? "\\\\" : std::string_view(text.data(), 1);
      }
      text.remove_prefix(1);
      continue;
    }
    const std::uint32_t code = code_point(text.substr(0, length));
    // Covers the C1 controls 0x80 to 0x9F along with the two separators.
    if (code <= 0x9F || code == 0x2028 || code == 0x2029) {
      out += "\\u";
      append_hex(out, code, 4);
    } else {
      out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string cut_for_log(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  return std::string(whole_characters(text, bytes)) + "…";
}

LineBursts::Entry LineBursts::add() {
  Entry entry;
  entry.ended_left_out = end_burst();
  if (!started_) {
    started_ = clock_();
    written_ = 0;
  }
  if (written_ < at_once_) {
    ++written_;
    entry.write = true;
  } else if (left_out_++ == 0) {
    entry.count_due = *started_ + length_;
  }
  return entry;
}

std::uint64_t LineBursts::end_burst() {
  // The burst is over once its length has fully passed: with a length of 1s and a start at t=0, it
  // ends at t=1s.
  if (!started_ || clock_() - *started_ < length_) return 0;
  return end_burst_now();
}

std::uint64_t LineBursts::end_burst_now() {
  started_.reset();
  return std::exchange(left_out_, 0);
}

}  // namespace morvex
