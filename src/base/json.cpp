#include "base/json.h"

#include <exception>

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

}  // namespace

Result<std::string> to_json_text(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return fail(std::string("JSON value cannot be written: ") + error.what());
  }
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
