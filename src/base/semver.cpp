/*
 * Turns text such as "1.2.3-rc.1+b5" into a SemVer by peeling off the tails first and then reading
 * the core. Everything after the first '+' becomes the build. In what is left, everything after
 * the first '-' becomes the pre-release. The rest must be exactly three numbers separated by dots.
 * parse_number checks each of the three numbers, and valid_identifiers checks each tail that is
 * present. Any failure returns the same error, which quotes the whole input.
 */
#include "base/semver.h"

#include <optional>

namespace morvex {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A numeric identifier: "0" or digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || !all_digits(text)) return std::nullopt;
  // Leading zeros are refused: "01" fails, while "0" on its own passes.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value * 10 + digit still fits before computing it. For example,
    // "18446744073709551616" fails on its last digit, while "18446744073709551615" passes.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a purely numeric
// identifier must not have a leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('.', start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    // A leading, trailing or doubled dot makes an empty part, and so does an empty tail. So
    // "1.0.0-" and "1.0.0+a..b" both fail.
    if (part.empty()) return false;
    for (const char c : part) {
      if (!is_identifier_char(c)) return false;
    }
    if (pre_release && part.size() > 1 && part.front() == '0' && all_digits(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto invalid = [&] {
    return fail("not a semantic version: \"" + std::string(text) + "\"");
  };

  std::string_view rest = text;
  std::string_view build;
  bool has_build = false;
  // '+' is split off first, so a '-' inside the build stays there: "1.0.0+a-b" has no pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  std::string_view pre_release;
  bool has_pre_release = false;
  // Only the first '-' is used, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (const std::size_t minus = rest.find('-'); minus != std::string_view::npos) {
    pre_release = rest.substr(minus + 1);
    rest = rest.substr(0, minus);
    has_pre_release = true;
  }

  SemVer version;
  std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return invalid();
    const auto number = parse_number(rest.substr(0, dot));
    if (!number) return invalid();
    *fields[i] = *number;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  if (has_pre_release && !valid_identifiers(pre_release, true)) return invalid();
  if (has_build && !valid_identifiers(build, false)) return invalid();
  version.pre_release = std::string(pre_release);
  version.build = std::string(build);
  return version;
}

}  // namespace morvex
