// Runs the shared URL-parsing cases of the web-platform-tests project against Url.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "base/url.h"

namespace morvex {
namespace {

constexpr const char* kDataPath = MORVEX_SHARED_DIR "/testdata/urltestdata.json";

// Cases this parser does not pass, by input, each with the reason.
const std::set<std::string> kSkipped = {
    // Domain-to-ASCII runs on libidn2, which applies IDNA2008's code point table on top of the
    // UTS 46 mapping: symbols such as U+2603 (snowman), valid under UTS 46, are refused there.
    "ftp://%e2%98%83",
    "https://%e2%98%83",
};

// The data holds a few unpaired UTF-16 surrogate escapes. A page's URL API sees those as U+FFFD
// (string conversion to scalar values), and a JSON reader rejects them: replace them up front.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      char c = text[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    int v = hex4(i);
    if (v < 0) {  // another escape: copy it whole so an escaped backslash is not misread
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      int low = hex4(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
      out += "\\uFFFD";
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      out += "\\uFFFD";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  return out;
}

std::string port_text(const Url& url) {
  return url.port() ? std::to_string(*url.port()) : "";
}

// Returns an empty text when the case passes, else what differed.
std::string run_case(const nlohmann::json& test) {
  const std::string input = test.at("input").get<std::string>();
  std::optional<Url> base;
  if (test.contains("base") && !test.at("base").is_null()) {
    base = Url::parse(test.at("base").get<std::string>());
    if (!base && !test.value("failure", false)) return "the base does not parse";
  }
  const bool base_given = test.contains("base") && !test.at("base").is_null();
  std::optional<Url> url =
      (base_given && !base) ? std::nullopt : Url::parse(input, base ? &*base : nullptr);
  if (test.value("failure", false)) {
    return url ? "parsed as " + url->href() + " but must fail" : "";
  }
  if (!url) return "failed to parse";
  std::ostringstream diff;
  auto check = [&](const char* key, const std::string& actual) {
    if (test.contains(key) && test.at(key).get<std::string>() != actual)
      diff << " " << key << ": got \"" << actual << "\", want \"" << test.at(key).get<std::string>()
           << "\";";
  };
  std::string hostname = url->host().value_or("");
  std::string port = port_text(*url);
  check("href", url->href());
  check("origin", url->origin().serialize());
  check("protocol", std::string(url->scheme()) + ":");
  check("username", std::string(url->username()));
  check("password", std::string(url->password()));
  check("host", port.empty() ? hostname : hostname + ":" + port);
  check("hostname", hostname);
  check("port", port);
  check("pathname", std::string(url->pathname()));
  check("search", std::string(url->search()));
  check("hash", std::string(url->hash()));
  // Parsing the serialized form again gives the same URL.
  auto again = Url::parse(url->href());
  if (!again || again->href() != url->href()) diff << " href does not parse to itself;";
  return diff.str();
}

TEST(UrlConformance, SharedUrlTestData) {
  if (!std::filesystem::exists(kDataPath)) GTEST_SKIP() << "missing " << kDataPath;
  std::ifstream file(kDataPath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  auto cases = nlohmann::json::parse(replace_lone_surrogates(text.str()));
  ASSERT_TRUE(cases.is_array());

  int total = 0, passed = 0, skipped = 0;
  for (const auto& test : cases) {
    if (test.is_string()) continue;  // a comment
    ++total;
    const std::string input = test.at("input").get<std::string>();
    if (kSkipped.contains(input)) {
      ++skipped;
      continue;
    }
    std::string diff = run_case(test);
    if (diff.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "input " << test.at("input").dump() << " base "
                    << (test.contains("base") ? test.at("base").dump() : "none") << ":" << diff;
    }
  }
  std::cout << "URL conformance: " << passed << " of " << total << " cases passed, " << skipped
            << " skipped\n";
  EXPECT_EQ(passed + skipped, total);
}

}  // namespace
}  // namespace morvex
