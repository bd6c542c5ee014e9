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

// Parses one JSON text. Fails on malformed text or nesting deeper than kMaxJsonDepth; never
// throws and never recurses deeper than that limit.
Result<Json> parse_json(std::string_view text);

// A request id: a JSON integer written without fraction or exponent, in 0..2^64-1 (or a
// non-negative integer put into a value by code). Floats (7.0, 7e0, 2^64 and beyond), negative
// numbers, strings and everything else are not ids.
std::optional<std::uint64_t> json_request_id(const Json& value);

// The text as a compact JSON string literal, for embedding in a page script. Invalid UTF-8 is
// replaced by U+FFFD (scripts only; data never goes through here).
std::string js_string_literal(std::string_view text);

}  // namespace morvex
