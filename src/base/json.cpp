#include "base/json.h"

#include <charconv>
#include <cstring>
#include <exception>

#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvex {

namespace {

// The deepest nesting of arrays and objects in the text, counted without building anything, so
// that neither the parser nor the destructor of an over-deep value ever runs. Stops counting once
// the limit is passed.
bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return false;
        break;
      case ']':
      case '}':
        // An unbalanced closer is malformed; the parser reports it.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// ---- Writing --------------------------------------------------------------------------------
//
// The same text as nlohmann's compact dump with strict UTF-8 checking (keys in byte order, control
// characters as \b \t \n \f \r or \u00xx, '"' and '\\' escaped, everything else as itself), but
// written straight into one string: runs of bytes that need no escaping are found many at a time
// and copied whole.

// A guess of the text's size, to reserve the string once; escapes may still grow it.
std::size_t estimated_text_size(const Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::size_t size = 2;
      if (depth > kMaxJsonDepth) return size + 64 * value.size();
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        size += key.size() + 4 + estimated_text_size(member, depth + 1);
      }
      return size;
    }
    case Json::value_t::array: {
      std::size_t size = 2;
      if (depth > kMaxJsonDepth) return size + 16 * value.size();
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        size += estimated_text_size(element, depth + 1) + 1;
      }
      return size;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    default:
      return 24;
  }
}

// How many bytes from `p` on need neither escaping nor a UTF-8 check: none below 0x20, no
// quotation mark, no reverse solidus, nothing above 0x7F. Sixteen bytes at a time where SSE2 is
// there.
inline std::size_t plain_prefix(const char* p, const char* end) {
  std::size_t i = 0;
  const auto n = static_cast<std::size_t>(end - p);
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed comparison: bytes from 0x80 up count as below the space too.
    const __m128i care =
        _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const int mask = _mm_movemask_epi8(care);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(p[i]);
    if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) return i;
  }
  return n;
}

// The length of the well-formed multi-byte sequence at `p` (lead byte 0x80 or above), 0 when there
// is none: the same rules as utf8_sequence_length, written out per lead byte for long runs of
// non-ASCII text.
inline std::size_t multibyte_length(const unsigned char* p, const unsigned char* end) {
  const unsigned lead = p[0];
  const auto left = end - p;
  auto continuation = [&](int k) { return (p[k] & 0xC0) == 0x80; };
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return left >= 2 && continuation(1) ? 2 : 0;
  if (lead < 0xF0) {
    if (left < 3 || !continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (lead > 0xF4 || left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
  if (lead == 0xF0 && p[1] < 0x90) return 0;   // overlong
  if (lead == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
  return 4;
}

// Writes the string's escaped contents (no quotation marks); false at invalid UTF-8.
bool write_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the bytes not yet copied
  for (;;) {
    p += plain_prefix(p, end);
    if (p == end) break;
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x80) {
      // A run of non-ASCII characters is checked in one go.
      const auto* at = reinterpret_cast<const unsigned char*>(p);
      const auto* stop = reinterpret_cast<const unsigned char*>(end);
      while (at < stop && *at >= 0x80) {
        const std::size_t length = multibyte_length(at, stop);
        if (length == 0) return false;
        at += length;
      }
      p = reinterpret_cast<const char*>(at);
      continue;
    }
    out.append(run, p);
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t escape_size = 2;
    switch (byte) {
      case '"':
        escape[1] = '"';
        break;
      case '\\':
        escape[1] = '\\';
        break;
      case '\b':
        escape[1] = 'b';
        break;
      case '\t':
        escape[1] = 't';
        break;
      case '\n':
        escape[1] = 'n';
        break;
      case '\f':
        escape[1] = 'f';
        break;
      case '\r':
        escape[1] = 'r';
        break;
      default:
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[byte >> 4];
        escape[5] = kHex[byte & 0xF];
        escape_size = 6;
        break;
    }
    out.append(escape, escape_size);
    run = ++p;
  }
  out.append(run, end);
  return true;
}

bool write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (!write_escaped(out, text)) return false;
  out.push_back('"');
  return true;
}

template <class Integer>
void write_integer(std::string& out, Integer number) {
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
}

bool write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_string(out, key)) return false;
        out.push_back(':');
        if (!write_value(out, member)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_value(out, element)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::string:
      return write_string(out, value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return true;
    case Json::value_t::number_integer:
      write_integer(out, value.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      write_integer(out, value.get<std::uint64_t>());
      return true;
    case Json::value_t::null:
      out.append("null");
      return true;
    default:
      // Floats (shortest round-trip form), binary values and the discarded marker: rare enough
      // to leave to the library, which writes them exactly as its own dump does.
      try {
        out.append(value.dump(-1, ' ', false, Json::error_handler_t::strict));
        return true;
      } catch (const std::exception&) {
        return false;
      }
  }
}

}  // namespace

Result<std::string> to_json_text(const Json& value) {
  std::string text;
  if (auto written = append_json_text(text, value); !written) return fail(written.error());
  return text;
}

Status append_json_text(std::string& out, const Json& value) {
  const std::size_t start = out.size();
  out.reserve(start + estimated_text_size(value, 0));
  if (!write_value(out, value)) {
    out.resize(start);
    return fail(std::string("JSON value cannot be written: a string is not valid UTF-8"));
  }
  return {};
}

Result<Json> parse_json(std::string_view text) {
  // The reader takes a NUL for the end of its input and skips a leading byte order mark; in a
  // JSON text neither is white space nor part of a value, so the text would not be one value.
  if (text.find('\0') != std::string_view::npos) return fail("JSON text holds a NUL byte");
  if (text.starts_with("\xEF\xBB\xBF")) return fail("JSON text begins with a byte order mark");
  if (!nesting_within_limit(text)) {
    return fail("JSON text is nested too deeply");
  }
  try {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("JSON text is malformed");
    return value;
  } catch (const std::exception& error) {
    return fail(std::string("JSON text is malformed: ") + error.what());
  }
}

bool is_negative_integer(const Json& value) {
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() <= 0;
}

std::optional<std::uint64_t> json_request_id(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && !is_negative_integer(value)) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::string js_string_literal(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace morvex
