/*
 * Tests the JSON helpers. to_json_text and append_json_text write compact text with byte-sorted
 * keys, must equal the library's own dump, and fail rather than throw on invalid UTF-8. parse_json
 * refuses anything but one whole, well-formed value within kMaxJsonDepth. json_request_id accepts
 * only unsigned integer literals, and js_string_literal yields one quoted JavaScript string.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvex {
namespace {

TEST(JsonText, SortsKeysByByteOrderAtEveryLevelAndWritesUtf8) {
  auto value = parse_json(
      R"({"zeta":1,"工作台":{"b":[{"y":true,"x":null}],"a":"工作台"},"Alpha":2,"alpha":3})");
  ASSERT_TRUE(value.has_value()) << value.error();
  auto text = to_json_text(*value);
  ASSERT_TRUE(text.has_value()) << text.error();
  // 'A' < 'a' < 'z' < 0xE5 (the first byte of "工").
  EXPECT_EQ(
      *text,
      "{\"Alpha\":2,\"alpha\":3,\"zeta\":1,"
      "\"\xE5\xB7\xA5\xE4\xBD\x9C\xE5\x8F\xB0\":{\"a\":\"\xE5\xB7\xA5\xE4\xBD\x9C\xE5\x8F\xB0\","
      "\"b\":[{\"x\":null,\"y\":true}]}}");
}

TEST(JsonText, SortsKeysOfValuesBuiltInCode) {
  // Built from initializer lists in arbitrary order; the text must still come out sorted.
  Json request = {{"origin", "http://127.0.0.1:1"},
                  {"method", "desktop"},
                  {"command", "open"},
                  {"payload", {{"z", 1}, {"b", Json::array({1, 2})}}},
                  {"id", 7},
                  {"cookies", Json::object()}};
  EXPECT_EQ(to_json_text(request).value(),
            R"({"command":"open","cookies":{},"id":7,"method":"desktop",)"
            R"("origin":"http://127.0.0.1:1","payload":{"b":[1,2],"z":1}})");
}

TEST(JsonText, FailsOnInvalidUtf8InsteadOfThrowing) {
  for (const std::string& bad :
       {std::string("\xFF"), std::string("a\xC3"), std::string("\xED\xA0\x80"),
        std::string("\xC0\xAF"), std::string("\xE0\x80\xAF"), std::string("\xF0\x80\x80\xAF"),
        std::string("\xF4\x90\x80\x80"), std::string("\xE5\xB7"), std::string("\xE5\xB7\xA5\x80"),
        std::string("\xF8\x88\x80\x80\x80")}) {
    // Each bad string is tried three ways: as a plain value, nested in an array under a key, and
    // as a key itself.
    EXPECT_FALSE(to_json_text(Json(bad)).has_value());
    EXPECT_FALSE(to_json_text(Json{{"k", {bad}}}).has_value());
    EXPECT_FALSE(to_json_text(Json{{bad, 1}}).has_value());
  }
}

// The writer copies runs of plain bytes many at a time: every byte that needs escaping or checking
// must still be found wherever it sits in such a run, and the text must be the library's own.
TEST(JsonText, AgreesWithTheLibrarysCompactDumpByteForByte) {
  std::vector<std::string> pieces = {"\x7f", "\xC3\xA9", "\xE5\xB7\xA5", "\xF0\x9F\x98\x80", "/"};
  // Each control byte below 0x20 is added as its own piece.
  for (int c = 0; c < 0x20; ++c) pieces.push_back(std::string(1, static_cast<char>(c)));
  pieces.push_back("\"");
  pieces.push_back("\\");
  // Scalars at the edges are included, such as INT64_MIN, UINT64_MAX and 1e300, along with empty
  // containers.
  std::vector<Json> values = {Json(nullptr),     true,          false,         0,    -1,
                              INT64_MIN,         UINT64_MAX,    1.0,           -0.5, 1e300,
                              3.141592653589793, Json::array(), Json::object()};
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at < 40; ++at) {
      // Each piece lands at every offset from 0 to 39, with nine plain bytes after it.
      std::string text(at, 'a');
      text += piece;
      text.append(9, 'b');
      values.push_back(text);
      // The same text is also checked as a key and inside an array.
      values.push_back(Json{{text, Json::array({text, 1})}});
    }
  }
  values.push_back(Json{{"z", {{"b", 1}, {"a", Json::array({2.5, nullptr})}}}, {"A", "x"}});
  for (const Json& value : values) {
    // dump with ensure_ascii false writes UTF-8 as it is, which is the form to_json_text must
    // reproduce.
    EXPECT_EQ(to_json_text(value).value(), value.dump(-1, ' ', false)) << value.dump();
  }
  // Appending keeps what was there, and a failure leaves it untouched.
  std::string out = "x";
  ASSERT_TRUE(append_json_text(out, Json{{"k", "v"}}));
  EXPECT_EQ(out, "x{\"k\":\"v\"}");
  // The invalid byte comes after twenty plain ones, so any partly written prefix left in out would
  // show here.
  EXPECT_FALSE(append_json_text(out, Json::array({"ok", std::string(20, 'a') + "\xFF"})));
  EXPECT_EQ(out, "x{\"k\":\"v\"}");
}

TEST(ParseJson, RefusesMalformedText) {
  using namespace std::string_literals;
  for (const std::string& text :
       {""s, "{"s, "[1,]"s, "{\"a\":1}x"s, "'a'"s, "\"\xFF\""s, "\"\\ud800\""s, "{\"a\" 1}"s,
        "nul"s, "[1 2]"s, "// c\n1"s, "]"s,
        // The value is the whole text: a NUL ends nothing, and a byte order mark is no white space.
        "{\"event\":\"hide\"}\0junk"s, "1\0"s, "\0{}"s, "\xEF\xBB\xBF{}"s, "\xEF\xBB\xBF 1"s}) {
    EXPECT_FALSE(parse_json(text).has_value()) << text;
  }
  EXPECT_EQ(parse_json(" {\"a\":[1,\"\\u5de5\"]} \n").value(), (Json{{"a", {1, "工"}}}));
}

TEST(ParseJson, LimitsNestingDepth) {
  // Builds depth levels of nested arrays or objects around a 0; for objects, each level opens with
  // {"k": so there is one key per level.
  auto nested = [](std::size_t depth, char open, char close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"k\":" : "[";
    text += "0";
    text.append(depth, close);
    return text;
  };
  // Exactly kMaxJsonDepth levels parse and one more fails, for arrays and objects alike.
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')).has_value());
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '{', '}')).has_value());
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, '[', ']')).has_value());
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, '{', '}')).has_value());
  // Brackets inside strings (escaped quotes included) do not count.
  const std::string in_string = "[\"" + std::string(1000, '[') + "\\\"[[\"]";
  EXPECT_TRUE(parse_json(in_string).has_value());
}

TEST(ParseJson, HugeNestingFailsWithoutCrashing) {
  // A 100000-deep input, whether unclosed, closed or under an object key, must come back as a
  // failure rather than crash.
  EXPECT_FALSE(parse_json(std::string(100000, '[')).has_value());
  EXPECT_FALSE(parse_json(std::string(100000, '[') + std::string(100000, ']')).has_value());
  EXPECT_FALSE(parse_json("{\"a\":" + std::string(100000, '{')).has_value());
}

TEST(JsonRequestId, AcceptsOnlyUnsignedIntegerLiterals) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  };
  // Only a plain unsigned literal in uint64 range counts. 2^64, -0, an exponent or a decimal point
  // all fail, even when the value is whole.
  const Case cases[] = {
      {"7", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"7.0", std::nullopt},
      {"7e0", std::nullopt},
      {"7E0", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[7]", std::nullopt},
      {"{\"id\":7}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(json_request_id(*value), c.id) << c.text;
  }
  // For values built in code, a non-negative integer counts; a negative one or a float does not.
  EXPECT_EQ(json_request_id(Json(7)), 7u);
  EXPECT_EQ(json_request_id(Json(-7)), std::nullopt);
  EXPECT_EQ(json_request_id(Json(7.0)), std::nullopt);
}

TEST(JsStringLiteral, QuotesEscapesAndReplacesInvalidUtf8) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // Quotes, backslashes and control bytes are escaped, and UTF-8 text stays as written. Text that
  // tries to break out of the quotes stays inside one literal, and an invalid byte becomes the
  // replacement character.
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\u0001\""},
      {"工作台", "\"工作台\""},
      {"');alert(1);//", "\"');alert(1);//\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
}

}  // namespace
}  // namespace morvex
