/*
 * Parses one Set-Cookie line. It refuses the whole line if it holds a control character, splits it
 * at every ';', and checks the first part's name against the token grammar and its value against
 * the cookie-value grammar. It then reads the known attributes from the remaining parts, ignoring
 * case. The helpers work on string_views into the input, with ASCII-only byte tests; the Cookie
 * copies out what it keeps. A later Path always replaces an earlier one, while a later Domain or
 * SameSite does so only when its value is accepted.
 */
#include "base/cookie.h"

#include <vector>

namespace morvex {

namespace {

// CR and LF are not spaces here; parse_cookie refuses them before any trimming.
bool is_space(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// token (RFC 2616): visible ASCII without separators.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c) || c >= 0x80) return false;
    switch (c) {
      case '(':
      case ')':
      case '<':
      case '>':
      case '@':
      case ',':
      case ';':
      case ':':
      case '\\':
      case '"':
      case '/':
      case '[':
      case ']':
      case '?':
      case '=':
      case '{':
      case '}':
      case ' ':
      case '\t':
        return false;
      default:
        break;
    }
  }
  return true;
}

// cookie-octet (RFC 6265): visible ASCII except DQUOTE, comma, semicolon and backslash.
bool is_cookie_octet(unsigned char c) {
  // The ranges leave out 0x22 '"', 0x2C ',', 0x3B ';' and 0x5C '\\', as well as space and every
  // control byte.
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// cookie-value = *cookie-octet / ( DQUOTE *cookie-octet DQUOTE )
bool is_cookie_value(std::string_view text) {
  // Only a matching pair of quotes is stripped: "\"abc\"" checks abc, while "\"abc" fails on its
  // quote. An empty value passes.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  for (const char c : text) {
    if (!is_cookie_octet(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Lowers ASCII letters only; other bytes compare as they are.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<Cookie> parse_cookie(std::string_view text) {
  // A line with a control character other than HTAB is refused as a whole.
  for (const char c : text) {
    // Tab is allowed because trim strips it around names, values and attributes.
    if (c != '\t' && is_control(static_cast<unsigned char>(c))) {
      return fail("cookie contains a control character");
    }
  }

  std::vector<std::string_view> parts;
  // "a=b;;Path=/" gives the parts "a=b", "" and "Path=/". An empty part matches no attribute, so
  // parts always has at least one entry.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(';', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  const std::string_view pair = parts.front();
  // The split is at the first '=', and '=' is a cookie octet, so "a=b=c" gives the name a and the
  // value b=c.
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return fail("cookie has no name=value pair");
  const std::string_view name = trim(pair.substr(0, equals));
  const std::string_view value = trim(pair.substr(equals + 1));
  if (name.empty()) return fail("cookie has no name");
  if (!is_token(name)) return fail("cookie name is not valid");
  if (!is_cookie_value(value)) return fail("cookie value is not valid");

  Cookie cookie;
  cookie.name = std::string(name);
  cookie.value = std::string(value);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view attribute = parts[i];
    const std::size_t eq = attribute.find('=');
    // Without '=', substr(0, npos) takes the whole part as the key, and the argument is empty.
    const std::string_view key = trim(attribute.substr(0, eq));
    const std::string_view argument =
        eq == std::string_view::npos ? std::string_view() : trim(attribute.substr(eq + 1));
    if (equals_ignoring_case(key, "Domain")) {
      std::string_view domain = argument;
      // One leading dot is dropped; "Domain=." leaves any earlier domain in place.
      if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
      if (!domain.empty()) cookie.domain = std::string(domain);
    } else if (equals_ignoring_case(key, "Path")) {
      // A path that does not start with '/' means the default path.
      cookie.path = (!argument.empty() && argument.front() == '/')
                        ? std::optional<std::string>(std::string(argument))
                        : std::nullopt;
    } else if (equals_ignoring_case(key, "HttpOnly")) {
      // Flags ignore their argument: "Secure=no" still sets secure.
      cookie.http_only = true;
    } else if (equals_ignoring_case(key, "Secure")) {
      cookie.secure = true;
    } else if (equals_ignoring_case(key, "SameSite")) {
      // An unknown SameSite value leaves any earlier one unchanged.
      if (equals_ignoring_case(argument, "Strict")) {
        cookie.same_site = "Strict";
      } else if (equals_ignoring_case(argument, "Lax")) {
        cookie.same_site = "Lax";
      } else if (equals_ignoring_case(argument, "None")) {
        cookie.same_site = "None";
      }
    }
    // Any other attribute (Expires, Max-Age, ...) is ignored.
  }
  return cookie;
}

}  // namespace morvex
