/*
 * Tests parse_cookie on single cookie lines: the fields it fills, how it reads attributes, and the
 * lines it must refuse.
 */
#include "base/cookie.h"

#include <gtest/gtest.h>

#include <string>

namespace morvex {
namespace {

TEST(ParseCookie, ReadsTheLoginCookieLine) {
  auto cookie = parse_cookie("sid=abc123; Domain=127.0.0.1; Path=/; HttpOnly; SameSite=Strict");
  // On failure, the assertion prints the error text.
  ASSERT_TRUE(cookie.has_value()) << cookie.error();
  EXPECT_EQ(cookie->name, "sid");
  EXPECT_EQ(cookie->value, "abc123");
  EXPECT_EQ(cookie->domain, "127.0.0.1");
  EXPECT_EQ(cookie->path, "/");
  EXPECT_TRUE(cookie->http_only);
  // The line has no Secure attribute, so secure stays false.
  EXPECT_FALSE(cookie->secure);
  EXPECT_EQ(cookie->same_site, "Strict");
}

TEST(ParseCookie, AttributesAreCaseInsensitiveAndUnknownOnesIgnored) {
  auto cookie = parse_cookie(
      " a = \"q v\" ; domain=.Example.com;PATH=/x;secure;httponly;samesite=lax;Max-Age=5;Foo");
  // A quoted value may not hold a space: refused.
  EXPECT_FALSE(cookie.has_value());

  // The same line with an unspaced quoted value is accepted. The quotes stay in the value, and the
  // domain loses its leading dot but keeps its case. SameSite comes out as "Lax", and Max-Age,
  // Expires (comma included) and Foo are passed over.
  cookie = parse_cookie(
      " a = \"qv\" ; domain=.Example.com;PATH=/x;secure;httponly;samesite=lax;"
      "Max-Age=5;Expires=Wed, 21 Oct 2015 07:28:00 GMT;Foo");
  ASSERT_TRUE(cookie.has_value()) << cookie.error();
  EXPECT_EQ(cookie->name, "a");
  EXPECT_EQ(cookie->value, "\"qv\"");
  EXPECT_EQ(cookie->domain, "Example.com");
  EXPECT_EQ(cookie->path, "/x");
  EXPECT_TRUE(cookie->secure);
  EXPECT_TRUE(cookie->http_only);
  EXPECT_EQ(cookie->same_site, "Lax");

  // Present but unusable attributes come out as absent: an unknown SameSite, a path not starting
  // with "/", and an empty domain. An empty value is allowed.
  cookie = parse_cookie("a=; SameSite=Bogus; Path=relative; Domain=");
  ASSERT_TRUE(cookie.has_value()) << cookie.error();
  EXPECT_EQ(cookie->value, "");
  EXPECT_EQ(cookie->same_site, std::nullopt);
  EXPECT_EQ(cookie->path, std::nullopt);
  EXPECT_EQ(cookie->domain, std::nullopt);
}

TEST(ParseCookie, AcceptsValidNamesAndValues) {
  // These all parse: names with token punctuation, values with most printable punctuation, an
  // empty quoted value, and tabs around ";".
  for (const char* text : {"a=b", "A-b_c.d!#$%&'*+^`|~=x", "n=!#$%&'()*+-./:<=>?@[]^_`{|}~",
                           "n=\"\"", "n=\"abc\"", "n=v\t;\tHttpOnly"}) {
    EXPECT_TRUE(parse_cookie(text).has_value()) << text;
  }
}

TEST(ParseCookie, RefusesWhatIsNotACookie) {
  // Refused: empty or missing names, lines without "=", embedded NUL bytes (the length-7 strings
  // keep them), control and DEL bytes, a line break, separators or non-ASCII bytes in the name or
  // value, and unbalanced or inner quotes.
  const std::string cases[] = {
      "",
      "noequals",
      "=value",
      "  =value",
      "=a=b",
      std::string("na\0me=v", 7),
      std::string("name=v\0", 7),
      "name=v\x01",
      "na\x7Fme=v",
      "name=v\x7F",
      "name=v; Path=/\n",
      "na me=v",
      "na(me=v",
      "na,me=v",
      "na\"me=v",
      "name\xC3\xA9=v",
      "name=a b",
      "name=a,b",
      "name=a\\b",
      "name=a\"b",
      "name=\"a",
      "name=\"a\"b\"",
      "name=\xE5\xB7\xA5",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_cookie(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace morvex
