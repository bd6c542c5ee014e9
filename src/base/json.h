// JSON values and the project's strict text form: compact, keys in byte order, UTF-8 throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace morvex {

// std::map-backed, so object keys are always held (and written) in byte order.
using Json = nlohmann::json;

// The deepest nesting of arrays and objects that parse_json accepts.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Compact text, keys sorted at every level, non-ASCII written as UTF-8. Fails when a string in
// the value is not valid UTF-8.
Result<std::string> to_json_text(const Json& value);

// The same text appended to `out`, which is left as it was when the value cannot be written.
Status append_json_text(std::string& out, const Json& value);

// Parses one JSON text: one value, with nothing but JSON white space around it (a NUL byte or a
// leading byte order mark makes the text malformed). Fails on malformed text or nesting deeper
// than kMaxJsonDepth; never throws and never recurses deeper than that limit.
//
// Number kinds follow the text: the reader keeps an integer written without a minus sign as
// number_unsigned, one written with a minus sign as number_integer ("-0" too, held as 0) and
// anything with a fraction, an exponent or beyond the 64-bit range as number_float.
Result<Json> parse_json(std::string_view text);

// Whether the value is an integer written with a minus sign, "-0" included. A value built in code
// from a signed C++ integer is number_integer as well: code that means a non-negative 0 builds it
// unsigned (0u), since a signed 0 reads as "-0".
bool is_negative_integer(const Json& value);

// A request id: a JSON integer written without minus sign, fraction or exponent, in 0..2^64-1
// (or a positive integer put into a value by code). Floats (7.0, 7e0, 2^64 and beyond), negative
// numbers ("-0" included), strings and everything else are not ids.
std::optional<std::uint64_t> json_request_id(const Json& value);

// The text as a compact JSON string literal, for embedding in a page script. Invalid UTF-8 is
// replaced by U+FFFD (scripts only; data never goes through here).
std::string js_string_literal(std::string_view text);

}  // namespace morvex
