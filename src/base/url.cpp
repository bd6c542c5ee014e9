// The basic URL parser of the URL Standard (no state override: only whole URLs are parsed here),
// the URL serializer and the origin of a URL.
//
// The parser walks the input as UTF-8 bytes. Every non-ASCII code point is percent-encoded byte by
// byte wherever it is kept, which is the same as percent-encoding its UTF-8 form, and every
// decision of the state machine looks at ASCII characters only. Input that is not valid UTF-8 has
// each bad sequence replaced by U+FFFD first, as a conversion to Unicode scalar values would.
#include "base/url.h"

#include <idn2.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace morvex {

namespace {

// ---- characters and percent-encode sets ----

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Only meaningful for characters that pass is_hex; other letters give values above 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

// Each enumerator's value is its bit position in kEncodeTable, and the table loop stops at
// userinfo, so userinfo has to stay last.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Bytes above 0x7E include DEL and every byte of a multi-byte UTF-8 sequence, so every set encodes
// all of them.
constexpr bool in_c0_control_set(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}

// Each set is the C0 control set plus its own extra ASCII characters. It is called only while
// kEncodeTable is built at compile time.
constexpr bool must_encode_slow(unsigned char c, EncodeSet set) {
  if (in_c0_control_set(c)) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::userinfo:
      // The range '[' to '^' covers '[', backslash, ']' and '^'.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// One bit per encode set for every byte.
constexpr std::array<std::uint8_t, 256> kEncodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  // Bit s of table[c] is set when byte c must be encoded in the set with value s. For example, '?'
  // gets only the path and userinfo bits.
  for (unsigned c = 0; c < 256; ++c)
    for (unsigned set = 0; set <= static_cast<unsigned>(EncodeSet::userinfo); ++set)
      if (must_encode_slow(static_cast<unsigned char>(c), static_cast<EncodeSet>(set)))
        table[c] |= static_cast<std::uint8_t>(1u << set);
  return table;
}();

bool must_encode(unsigned char c, EncodeSet set) {
  return (kEncodeTable[c] >> static_cast<unsigned>(set)) & 1u;
}

// Encoded bytes use upper-case hex: a space becomes "%20" and the byte 0xE9 becomes "%E9".
void append_encoded(std::string& out, char ch, EncodeSet set) {
  auto c = static_cast<unsigned char>(ch);
  if (!must_encode(c, set)) {
    out.push_back(ch);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Appends a run of characters, percent-encoding those in the set.
void append_encoded_run(std::string& out, std::string_view run, EncodeSet set) {
  // plain marks the start of the current stretch of bytes that need no encoding; each stretch is
  // copied with one append rather than byte by byte.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (!must_encode(static_cast<unsigned char>(run[i]), set)) continue;
    out.append(run.substr(plain, i - plain));
    append_encoded(out, run[i], set);
    plain = i + 1;
  }
  out.append(run.substr(plain));
}

// Escapes that are not valid, such as "%zz" or a trailing "%4", are copied unchanged, while "%41"
// becomes 'A'. The result may hold any byte, including NUL and bytes that are not valid UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal bad subpart).
std::string utf8_scrubbed(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t need = 0;
    // lo and hi limit the first continuation byte. After E0 it must be A0–BF, after ED 80–9F,
    // after F0 90–BF and after F4 80–8F. Lead bytes C0, C1 and F5–FF leave need at 0, so each is
    // bad on its own.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= in.size()) {
        ok = false;
        break;
      }
      auto d = static_cast<unsigned char>(in[j]);
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (d < l || d > h) {
        ok = false;
        break;
      }
    }
    // On failure j stops at the first byte that did not fit, and that byte is read again as a new
    // lead. For example, E2 82 41 gives one U+FFFD and then 'A'.
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      out.append("\xEF\xBF\xBD");
      if (j == i) j = i + 1;
    }
    i = j;
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// ---- schemes ----

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// file and non-special schemes have no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- hosts ----

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Adds C0 controls, '%' and DEL to the forbidden host characters.
bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// text is already in its output form, such as a bracketed IPv6 address or a dotted IPv4 address;
// type says which kind it is.
struct Host {
  std::string text;  // serialized
  HostType type = HostType::none;
};

// Pieces are the eight 16-bit groups. compress holds the piece index where "::" appeared, or -1 if
// it did not.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // at returns '\0' past the end so that lookahead never reads out of range; eof tells that case
  // apart from a NUL byte in the text.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&](std::size_t i) { return i >= in.size(); };
  // A leading ':' must be part of "::", so ":1::" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!eof(p)) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece is at most four hex digits; a fifth digit reaches the checks below and fails.
    while (length < 4 && !eof(p) && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after some digits starts an embedded IPv4 tail. The pointer goes back to the start of
    // those digits, which are then read again as decimal.
    if (at(p) == '.' && !eof(p)) {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof(p)) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof(p) || !is_digit(at(p))) return std::nullopt;
        while (!eof(p) && is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':' && !eof(p)) {
      // A single ':' must be followed by another piece, so a trailing "1:" fails.
      ++p;
      if (eof(p)) return std::nullopt;
    } else if (!eof(p)) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces written after "::" are swapped to the end, leaving zeros in the gap. For "1::2",
  // piece 0 is 1, piece 1 is skipped, and 2 lands in piece 2 with compress = 2. One swap then
  // moves the 2 to piece 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // best_len starts at 1, so only runs of two or more zeros count. The strict '>' keeps the
    // first of several equally long runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    // The piece before the run has already written its ':', so one more is enough, except at index
    // 0. For example, 1 0 0 2 0 0 0 3 becomes "[1::2:0:0:0:3]".
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // Writes lower-case hex without leading zeros; four digits always fit in buf.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, address[static_cast<std::size_t>(i)], 16);
    (void)ec;
    out.append(buf, end);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// An IPv4 number in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values beyond 2^32
// are clamped: any of them is too large for every use.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // Empty input fails. "0x" on its own is 0, "010" is octal 8, and "08" fails.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The value is held at 2^40 so that long inputs cannot overflow. Any held value is above every
    // limit that parse_ipv4 accepts.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a host is read as IPv4: its last label, ignoring one trailing dot, is all digits
// or a valid IPv4 number. For example, "a.0x1f" counts, while "a.b" does not.
bool ends_in_a_number(std::string_view in) {
  if (in.empty()) return false;
  if (in.ends_with('.')) in.remove_suffix(1);  // one trailing dot is allowed
  std::string_view last =
      in.substr(in.rfind('.') == std::string_view::npos ? 0 : in.rfind('.') + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  if (in.ends_with('.')) in.remove_suffix(1);  // only reached with at least one dot
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    auto dot = in.find('.');
    // More than four parts fail, for example "1.2.3.4.5".
    if (count == 4) return std::nullopt;
    auto number = parse_ipv4_number(in.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    in.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    // The most significant byte is written first.
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// UTS 46 ToASCII with the URL Standard's options: non-transitional, joiner and bidi checks, no
// hyphen rules, no DNS length limits. Labels are split at the four full stops that UTS 46 maps to
// "."; an ASCII label that is not an A-label only needs lower-casing, every other label goes
// through libidn2 on its own (so its hyphen and length rules, stricter than UTS 46, never reach
// the ASCII labels beside it).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  result.reserve(domain.size());
  std::size_t start = 0;
  while (true) {
    std::size_t end = start, next = std::string_view::npos;
    // The label ends at an ASCII '.' or at one of the three 3-byte full stops. next is where the
    // following label starts, or npos for the last label.
    for (; end < domain.size(); ++end) {
      std::string_view rest = domain.substr(end);
      if (rest.starts_with('.')) {
        next = end + 1;
        break;
      }
      if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
          rest.starts_with("\xEF\xBD\xA1")) {
        next = end + 3;
        break;
      }
    }
    std::string_view label = domain.substr(start, end - start);
    if (is_ascii(label) && !starts_with_xn(label)) {
      std::size_t at = result.size();
      result.append(label);
      for (std::size_t i = at; i < result.size(); ++i) result[i] = to_lower(result[i]);
    } else {
      // libidn2 reads the label as a C string: it must hold no NUL (parse_host refuses every
      // forbidden domain code point before this), or the label would end there.
      std::string text(label);
      if (text.find('\0') != std::string::npos) return std::nullopt;
      char* out = nullptr;
      // On success libidn2 allocates out, and every path that follows frees it with idn2_free.
      int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK || out == nullptr) {
        idn2_free(out);
        return std::nullopt;
      }
      for (const char* c = out; *c; ++c) result.push_back(to_lower(*c));
      idn2_free(out);
    }
    if (next == std::string_view::npos) break;
    // Every separator becomes '.', and empty labels stay empty, so "a..b" stays "a..b".
    result.push_back('.');
    start = next;
  }
  // An empty domain yields an empty result and fails.
  if (result.empty()) return std::nullopt;
  // The check runs again on the final ASCII form, which includes the output of libidn2.
  for (char c : result)
    if (is_forbidden_domain_char(c)) return std::nullopt;
  return result;
}

// is_opaque selects the non-special path, where forbidden host characters fail and every other
// byte is C0-encoded. Special hosts are decoded, checked, converted with IDNA and then read as
// IPv4 when they end in a number.
std::optional<Host> parse_host(std::string_view in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    // "[" alone fails here. "[]" passes, but parse_ipv6("") then fails because it finds no pieces.
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::nullopt;
    return Host{serialize_ipv6(*address), HostType::ipv6};
  }
  if (is_opaque) {
    if (in.empty()) return Host{"", HostType::empty};
    std::string out;
    for (char c : in) {
      if (is_forbidden_host_char(c)) return std::nullopt;
      append_encoded(out, c, EncodeSet::c0_control);
    }
    return Host{std::move(out), HostType::opaque};
  }
  // Decoding can produce bytes that are not UTF-8, which is why the scrub follows. For example,
  // "%C3" on its own becomes one U+FFFD.
  std::string domain =
      in.find('%') == std::string_view::npos ? std::string(in) : percent_decode(in);
  if (!is_ascii(domain)) domain = utf8_scrubbed(domain);
  // Every forbidden domain code point is ASCII, and the mapping of domain to ASCII keeps ASCII
  // code points other than letters as they are, so one in the input fails the host whatever the
  // rest of its label: refuse it before IDNA, which could not read past a NUL.
  for (char c : domain) {
    if (is_forbidden_domain_char(c)) return std::nullopt;
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // A host such as "999.1" ends in a number but is not valid IPv4, so the whole host fails instead
  // of becoming a domain.
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::nullopt;
    return Host{serialize_ipv4(*ipv4), HostType::ipv4};
  }
  return Host{std::move(*ascii), HostType::domain};
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s) {
  // Accepts "C|" as well as "C:"; only the normalized form requires ':'.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  // "C:", "C:/x" and "C|?q" count as a drive letter start, while "C:x" does not.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}
bool is_single_dot(std::string_view s) {
  // The match ignores case, so "%2E" and "%2e%2E" count as dots as well.
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

}  // namespace

// ---- the state machine ----

class UrlParser {
 public:
  static std::optional<Url> run(std::string_view raw, const Url* base);

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };
};

namespace {

std::string preprocess(std::string_view raw) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string_view trimmed = raw.substr(begin, end - begin);
  bool has_tab_or_newline = false, ascii = true;
  for (char c : trimmed) {
    has_tab_or_newline = has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  std::string cleaned;
  if (!has_tab_or_newline) {
    cleaned = trimmed;
  } else {
    cleaned.reserve(trimmed.size());
    for (char c : trimmed)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return ascii ? cleaned : utf8_scrubbed(cleaned);
}

void shorten_path(std::vector<std::string>& path, std::string_view scheme) {
  // A file path holding only a normalized drive letter such as "C:" keeps it, so ".." cannot climb
  // above the drive.
  if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

}  // namespace

std::optional<Url> UrlParser::run(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  const std::size_t n = input.size();
  // at returns kEof past either end, but a NUL byte in the input reads the same, so every state
  // tests eof alongside c.
  constexpr char kEof = '\0';
  // Positions are signed: several states step back one character, also from the first one.
  std::ptrdiff_t pointer = 0;
  auto at = [&](std::ptrdiff_t i) -> char {
    return (i >= 0 && static_cast<std::size_t>(i) < n) ? input[static_cast<std::size_t>(i)] : kEof;
  };
  auto is_eof = [&](std::ptrdiff_t i) { return i < 0 || static_cast<std::size_t>(i) >= n; };
  // remaining returns the characters after i, while rest_from returns them from i on.
  auto remaining = [&](std::ptrdiff_t i) -> std::string_view {
    if (i + 1 >= static_cast<std::ptrdiff_t>(n)) return {};
    return std::string_view(input).substr(static_cast<std::size_t>(i + 1));
  };
  auto rest_from = [&](std::ptrdiff_t i) -> std::string_view {
    if (i >= static_cast<std::ptrdiff_t>(n)) return {};
    return std::string_view(input).substr(static_cast<std::size_t>(i));
  };

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  buffer.reserve(input.size());
  // at_sign_seen and password_token_seen track the userinfo; inside_brackets keeps the ':' of an
  // IPv6 literal from being read as a port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;

  // The characters from the pointer up to the next one that stop; leaves the pointer on the last
  // character taken, so the next turn of the loop sees the stopping character. Used where every
  // character of the run would be handled the same way one by one.
  auto take_run = [&](auto stops) -> std::string_view {
    std::size_t from = static_cast<std::size_t>(pointer), to = from;
    while (to < n && !stops(input[to])) ++to;
    // Every caller uses take_run only on a character that does not stop, so the run holds at least
    // one character.
    pointer = static_cast<std::ptrdiff_t>(to) - 1;
    return std::string_view(input).substr(from, to - from);
  };
  auto ends_authority = [&](char ch) {
    return ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\');
  };

  auto set_host = [&](Host h) {
    url.host_ = std::move(h.text);
    url.host_type_ = h.type;
  };
  auto copy_authority_from_base = [&] {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.host_type_ = base->host_type_;
    url.port_ = base->port_;
  };

  // Each turn handles one character; a --pointer makes the new state see the same character again.
  // The end-of-input turn runs at pointer == n, and the loop stops once the pointer is still at or
  // past n after the switch.
  for (;; ++pointer) {
    const bool eof = is_eof(pointer);
    const char c = at(pointer);
    switch (state) {
      case State::scheme_start:
        if (!eof && is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(to_lower(c));
        } else if (!eof && c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (special && base && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (remaining(pointer).starts_with('/')) {
            state = State::path_or_authority;
            // For example, "web+x:/p" goes to path_or_authority with the first '/' already used.
            ++pointer;
          } else {
            // A non-special scheme with no '/' after it, such as "mailto:a@b", gets an opaque
            // path.
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // No ':' was found, so the whole input is read again as schemeless; the pointer is set
          // to -1 because the loop increments it.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // Schemeless input needs a base. With an opaque-path base, only input that starts with '#'
        // is accepted.
        if (!base || (base->opaque_path_ && !(c == '#' && !eof))) return std::nullopt;
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          special = is_special_scheme(url.scheme_);
          url.opaque_path_ = true;
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (base->scheme_ != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        // Only "//" starts an authority here; "http:/p" or "http:p" resolve against a base that
        // has the same scheme.
        if (!eof && c == '/' && remaining(pointer).starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (!eof && c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        url.scheme_ = base->scheme_;
        special = is_special_scheme(url.scheme_);
        if (!eof && (c == '/' || (special && c == '\\'))) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (!eof && c == '?') {
            url.query_ = std::string();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          } else if (!eof) {
            url.query_.reset();
            // A path-relative input drops the base's last segment: base "/a/b" with "c" gives
            // "/a/c".
            shorten_path(url.path_, url.scheme_);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (special && !eof && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (!eof && c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        if (!eof && c == '/' && remaining(pointer).starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          // Without "//", both "http:h" and "http:/h" still read "h" as the authority.
          state = State::special_authority_ignore_slashes;
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (!eof && c == '@') {
          // A later '@' means the earlier one belonged to the userinfo, so it is kept as "%40".
          // For example, "a@b@h" gives the username "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' separates the username from the password; any later ':' is
            // encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Moves back over the buffered text after the last '@' so that the host state reads it
          // again.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += take_run([&](char ch) { return ch == '@' || ends_authority(ch); });
        }
        break;

      case State::host:
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !special);
          if (!h) return std::nullopt;
          set_host(std::move(*h));
          buffer.clear();
          state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --pointer;
          if (special && buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !special);
          if (!h) return std::nullopt;
          set_host(std::move(*h));
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // Brackets and colons are taken one at a time so that inside_brackets stays right; other
          // characters are taken as a run.
          if (c == '[' || c == ']' || c == ':') {
            buffer.push_back(c);
          } else {
            buffer += take_run(
                [&](char ch) { return ch == ':' || ch == '[' || ch == ']' || ends_authority(ch); });
          }
        }
        break;

      case State::port:
        if (!eof && is_digit(c)) {
          buffer.push_back(c);
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // The check runs after every digit, so "99999" fails on its fifth digit and cannot
              // overflow.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.scheme_ = "file";
        special = true;
        url.host_.clear();
        // file URLs are always special and start with an empty host.
        url.host_type_ = HostType::empty;
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_slash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.host_type_ = base->host_type_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (!eof && c == '?') {
            url.query_ = std::string();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          } else if (!eof) {
            url.query_.reset();
            // A drive-letter start replaces the base path instead of being resolved against it.
            if (!starts_with_windows_drive_letter(rest_from(pointer))) {
              shorten_path(url.path_, url.scheme_);
            } else {
              url.path_.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_host;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.host_type_ = base->host_type_;
            if (!starts_with_windows_drive_letter(rest_from(pointer)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host_.clear();
            url.host_type_ = HostType::empty;
            state = State::path_start;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return std::nullopt;
            // "localhost" becomes the empty host.
            if (h->type == HostType::domain && h->text == "localhost") {
              h->text.clear();
              h->type = HostType::empty;
            }
            set_host(std::move(*h));
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer +=
              take_run([](char ch) { return ch == '/' || ch == '\\' || ch == '?' || ch == '#'; });
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          // A special path takes one leading '/' or '\' here, so the path state does not see it.
          if (eof || (c != '/' && c != '\\')) --pointer;
        } else if (!eof && c == '?') {
          url.query_ = std::string();
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (!eof) {
          state = State::path;
          // A non-special path takes one leading '/'.
          if (c != '/') --pointer;
        }
        break;

      case State::path:
        if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = !eof && (c == '/' || (special && c == '\\'));
          // A ".." or "." at the end of the path, with no slash after it, leaves an empty last
          // segment. So "/a/b/.." gives "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url.path_, url.scheme_);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            // The first segment "C|" of a file path becomes "C:".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query_ = std::string();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded_run(buffer, take_run([&](char ch) {
                               return ch == '/' || (special && ch == '\\') || ch == '?' ||
                                      ch == '#';
                             }),
                             EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (!eof && c == '?') {
          url.query_ = std::string();
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (!eof) {
          // An opaque path lives whole in path_[0] and is encoded with only the C0 control set, so
          // spaces stay.
          append_encoded_run(url.path_[0], take_run([](char ch) { return ch == '?' || ch == '#'; }),
                             EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (!eof && c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (!eof) {
          // Special schemes also encode '\'' in the query.
          append_encoded_run(*url.query_, take_run([](char ch) { return ch == '#'; }),
                             special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (!eof)
          append_encoded_run(*url.fragment_, take_run([](char) { return false; }),
                             EncodeSet::fragment);
        break;
    }
    // The loop ends only here, after the turn that handled the end of the input.
    if (pointer >= static_cast<std::ptrdiff_t>(n)) break;
  }
  url.serialize();
  return url;
}

// ---- Url ----

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  return UrlParser::run(input, base);
}

void Url::serialize() {
  pathname_.clear();
  if (opaque_path_) {
    // An opaque path is printed as it is, without leading slashes.
    pathname_ = path_.empty() ? std::string() : path_[0];
  } else {
    for (const auto& segment : path_) {
      pathname_.push_back('/');
      pathname_ += segment;
    }
  }
  href_.clear();
  href_.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() +
                pathname_.size() + (query_ ? query_->size() : 0) +
                (fragment_ ? fragment_->size() : 0) + 16);
  href_ += scheme_;
  href_.push_back(':');
  if (host_type_ != HostType::none) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_.push_back(':');
        href_ += password_;
      }
      href_.push_back('@');
    }
    href_ += host_;
    if (port_) {
      href_.push_back(':');
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    href_ += "/.";
  }
  href_ += pathname_;
  if (query_) {
    href_.push_back('?');
    href_ += *query_;
  }
  if (fragment_) {
    href_.push_back('#');
    href_ += *fragment_;
  }
}

std::optional<std::string> Url::host() const {
  if (host_type_ == HostType::none) return std::nullopt;
  return host_;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string_view Url::search() const {
  // An absent or empty query gives "". Otherwise the view includes the '?' and points into href_,
  // so it lives only as long as this Url.
  if (!query_ || query_->empty()) return {};
  // The href ends with "?query" followed by "#fragment" when there is one.
  std::size_t end = href_.size() - (fragment_ ? fragment_->size() + 1 : 0);
  return std::string_view(href_).substr(end - query_->size() - 1, query_->size() + 1);
}

std::string_view Url::hash() const {
  // Returns a view into href_ that includes the '#'; it is empty when the fragment is absent or
  // empty.
  if (!fragment_ || fragment_->empty()) return {};
  return std::string_view(href_).substr(href_.size() - fragment_->size() - 1);
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL takes its origin from the URL in its path, and only http or https inner URLs give
    // a tuple origin.
    auto inner = Url::parse(pathname_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin();
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    // All five schemes have a default port, so port_or_default always has a value here.
    return Origin::tuple(scheme_, host_, host_type_, *port_or_default());
  }
  return Origin();
}

// ---- Origin ----

Origin Origin::tuple(std::string scheme, std::string host, HostType host_type, std::uint16_t port) {
  Origin o;
  o.opaque_ = false;
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.host_type_ = host_type;
  o.port_ = port;
  return o;
}

bool Origin::same_origin(const Origin& other) const {
  // An opaque origin is never the same as any origin, not even itself.
  if (opaque_ || other.opaque_) return false;
  return port_ == other.port_ && scheme_ == other.scheme_ && host_type_ == other.host_type_ &&
         host_ == other.host_;
}

std::string Origin::serialize() const {
  if (opaque_) return "null";
  std::string out = scheme_ + "://" + host_;
  // The port is left out when it is the scheme's default.
  if (default_port(scheme_) != port_) out += ":" + std::to_string(port_);
  return out;
}

}  // namespace morvex
