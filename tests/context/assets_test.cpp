/*
 * Tests the embedded asset table. It checks exact-key lookup of the two bundled files against
 * their source-tree copies, listing order, the content-security-policy hashes each page gets, and
 * rejection of broken compressed data. It also checks the markup and script contracts of the start
 * page. page() records a failure for a missing key but still returns an empty string, so the rest
 * of a test keeps running. expect_in_order checks that substrings appear in sequence.
 */
#include "context/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace morvex::context {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::string source_file(const std::string& name) {
  // The path is built from the compile-time MORVEX_SOURCE_DIR. A file that cannot be opened yields
  // an empty string rather than an error, so a wrong path shows up as a content mismatch.
  std::ifstream in(std::string(MORVEX_SOURCE_DIR) + "/assets/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string page(const std::string& key) {
  auto bytes = embedded_asset_table().find_asset(key);
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes ? text_of(*bytes) : std::string();
}

// Checks that the parts occur in the text in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  // at moves past each found part, so parts cannot overlap: finding "ab" and then "b" in "ab"
  // fails. ASSERT_NE returns only from this helper, not from the calling test.
  std::size_t at = 0;
  for (const auto& part : parts) {
    auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
}

// Lookup is exact and case-sensitive. No slash is added or trimmed, no directory index or
// extension is guessed, and /icon-32.png, a window icon key, is not in this table.
TEST(AssetTable, FindsExactlyTheTwoFiles) {
  const auto table = embedded_asset_table();
  EXPECT_EQ(page("/index.html"), source_file("index.html"));
  EXPECT_EQ(page("/bootstrap.js"), source_file("bootstrap.js"));
  for (std::string_view key :
       {"index.html", "/INDEX.html", "/", "", "/index.htm", "/bootstrap.js/", "/icon-32.png"}) {
    EXPECT_FALSE(table.find_asset(key).has_value()) << key;
  }
}

TEST(AssetTable, ListsBothEntriesInTableOrder) {
  // Entries come back in table order, which here is alphabetical by key, each with its compressed
  // bytes.
  const auto list = embedded_asset_table().list_assets();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, "/bootstrap.js");
  EXPECT_EQ(list[1].key, "/index.html");
  EXPECT_FALSE(list[0].compressed.empty());
  EXPECT_FALSE(list[1].compressed.empty());
}

TEST(AssetTable, EveryPageGetsTheOneGlobalScriptHash) {
  const auto table = embedded_asset_table();
  // Every key, even an unknown or empty one, gets the single global script hash. The regex wants a
  // quoted sha256 source of 43 base64 characters plus one '=', which is the base64 length of a
  // 32-byte digest.
  for (std::string_view key : {"/index.html", "/other.html", ""}) {
    const auto hashes = table.csp_hashes_for_page(key);
    ASSERT_EQ(hashes.size(), 1u) << key;
    EXPECT_EQ(hashes[0].directive, CspDirective::script);
    EXPECT_TRUE(
        std::regex_match(std::string(hashes[0].source), std::regex("'sha256-[A-Za-z0-9+/]{43}='")))
        << hashes[0].source;
  }
}

TEST(AssetTable, PageHashesFollowTheGlobalOnes) {
  const CspHash global[] = {{CspDirective::script, "'sha256-a'"}};
  const CspHash own[] = {{CspDirective::style, "'sha256-b'"}};
  const AssetTable::PageHashes pages[] = {{"/a.html", own}};
  // The table is built from literal spans. Global hashes come first and the page's own follow. The
  // page key match is case-sensitive, so /A.html gets only the global hash.
  const AssetTable table{.assets = {}, .global_csp_hashes = global, .page_csp_hashes = pages};
  const auto hashes = table.csp_hashes_for_page("/a.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].source, "'sha256-a'");
  EXPECT_EQ(hashes[1].source, "'sha256-b'");
  EXPECT_EQ(hashes[1].directive, CspDirective::style);
  EXPECT_EQ(table.csp_hashes_for_page("/A.html").size(), 1u);
}

TEST(AssetTable, CorruptOrTruncatedStreamGivesNone) {
  // Entry 1 is the compressed index page. Its first half, a copy with every third byte XORed, and
  // an empty stream must each give none, never partial or garbled text.
  const auto real = embedded_asset_table().list_assets()[1].compressed;
  const std::vector<std::uint8_t> truncated(real.begin(), real.begin() + real.size() / 2);
  std::vector<std::uint8_t> corrupt(real.begin(), real.end());
  for (std::size_t i = 0; i < corrupt.size(); i += 3) {
    corrupt[i] ^= 0x5a;
  }
  const std::vector<std::uint8_t> empty;
  const EmbeddedAsset assets[] = {
      {"/truncated.html", truncated}, {"/corrupt.html", corrupt}, {"/empty.html", empty}};
  const AssetTable table{.assets = assets, .global_csp_hashes = {}, .page_csp_hashes = {}};
  for (const auto& asset : assets) {
    EXPECT_FALSE(table.find_asset(asset.key).has_value()) << asset.key;
  }
}

// What the start page's script and the host rely on: the elements it reaches by id, the texts the
// user first sees, the style nonce the host fills in on every load, and the script it loads.
TEST(StartPage, HasTheElementsTextsAndNonceItsScriptAndTheHostRelyOn) {
  const auto html = page("/index.html");
  // These are plain substring checks, so attributes must appear exactly as written, including
  // quoting and the non-ASCII status text with its ellipsis.
  for (const char* part : {
           "<title>Morvex Agent</title>",
           "<style nonce=\"{{MORVEX_STYLE_NONCE}}\">",
           "<p id=\"status\" role=\"status\">正在打开工作台\u2026</p>",
           "id=\"progress\"",
           "<button id=\"retry\" hidden>重新打开</button>",
           "<script src=\"bootstrap.js\"></script>",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
}

TEST(StartPage, HasNoInlineScriptOrEventHandler) {
  const auto html = page("/index.html");
  // Group 1 holds the tag's attributes and group 2 its body. The lazy body stops at the first
  // closing tag, and icase also catches upper-case tags.
  const std::regex script("<script\\b([^>]*)>([\\s\\S]*?)</script>", std::regex::icase);
  int scripts = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it) {
    ++scripts;
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos);
    EXPECT_EQ((*it)[2].str(), "");
  }
  EXPECT_EQ(scripts, 1);
  // Any attribute of the form on...= preceded by whitespace, such as onclick=, counts as an inline
  // handler.
  EXPECT_FALSE(std::regex_search(html, std::regex("\\son[a-z]+\\s*=", std::regex::icase)));
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
}

TEST(StartPage, ScriptDefinesTheHookAndTheRetryInvoke) {
  const auto js = page("/bootstrap.js");
  // Only the sequence matters; other code may sit between these lines.
  expect_in_order(js, {"window.morvexNativeError = function (message) {",
                       "document.getElementById(\"status\").textContent = message;",
                       "document.getElementById(\"progress\").hidden = true;",
                       "document.getElementById(\"retry\").hidden = false;"});
  expect_in_order(js, {"document.getElementById(\"retry\").onclick",
                       "window.__MORVEX__.invoke(\"retry_backend\")", ".catch(function (error) {",
                       "window.morvexNativeError(String(error));"});
  // With no innerHTML anywhere in the script, messages reach the page only as text.
  EXPECT_EQ(js.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace morvex::context
