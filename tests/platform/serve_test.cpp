// Serving the embedded pages on the host's own page origin.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "platform/native.h"
#include "test_app.h"

namespace morvex::platform {
namespace {

// Returns the value of the first header whose name matches exactly, case included, or nullopt when
// no header has that name.
std::optional<std::string> header(const PageResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The sources of one directive of a policy.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  // A directive missing from the policy gives an empty vector, so callers can compare against a
  // whole expected list.
  std::vector<std::string> out;
  // Anchoring on the start or on "; " keeps a name from matching inside another directive; group 2
  // takes everything up to the next ';'. For "default-src 'self'; style-src 'self' 'nonce-12'" and
  // "style-src", group 2 is " 'self' 'nonce-12'", which the token loop splits into two sources.
  std::regex part("(^|; )" + name + "((?: [^;]+)*)");
  std::smatch match;
  if (!std::regex_search(policy, match, part)) return out;
  std::string rest = match[2];
  std::regex token("[^ ]+");
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), token);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// A Brotli stream holding `text` in one uncompressed meta-block (at most 64 KiB).
std::vector<std::uint8_t> stored_brotli(std::string_view text) {
  // The size minus one sits in the sixteen bits from bit 4 and bit 20 is set; the low four bits
  // stay zero. For "<p>plain</p>" (12 bytes) this is (11 << 4) | (1 << 20) = 0x1000B0, written
  // below low byte first as 0xB0, 0x00, 0x10.
  std::uint32_t bits = (static_cast<std::uint32_t>(text.size() - 1) << 4) | (1u << 20);
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(bits),
                                   static_cast<std::uint8_t>(bits >> 8),
                                   static_cast<std::uint8_t>(bits >> 16)};
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0x03);  // last, empty meta-block
  return out;
}

// Two loads of the same page must carry different nonces, each listed in style-src and written
// into the body in place of the placeholder.
TEST(ServeTest, StartPageCarriesFreshNoncesInItsPolicy) {
  auto context = test::program_context();
  std::set<std::string> nonces;
  for (int load = 0; load < 2; ++load) {
    auto page = serve_app_page(context, "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html");
    auto policy = header(page, "Content-Security-Policy");
    ASSERT_TRUE(policy);

    auto style = directive(*policy, "style-src");
    // Streaming the policy into the failure message shows the whole header when the count is off.
    ASSERT_EQ(style.size(), 3u) << *policy;
    EXPECT_EQ(style[0], "'self'");
    EXPECT_EQ(style[1], "'unsafe-inline'");
    std::smatch nonce;
    ASSERT_TRUE(std::regex_match(style[2], nonce, std::regex("'nonce-([0-9]+)'")));
    EXPECT_NE(page.body.find("nonce=\"" + nonce[1].str() + "\""), std::string::npos);
    EXPECT_EQ(page.body.find(kStyleNoncePlaceholder), std::string::npos);
    nonces.insert(nonce[1]);

    auto script = directive(*policy, "script-src");
    // The script-src list is expected to be exactly 'self', 'unsafe-inline' and the page's single
    // hash source, in that order.
    auto hashes = context.asset_table.csp_hashes_for_page("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(script, (std::vector<std::string>{"'self'", "'unsafe-inline'",
                                                std::string(hashes[0].source)}));
    // The other directives stay as configured, in their order.
    EXPECT_TRUE(policy->starts_with("default-src 'self'; script-src "));
    EXPECT_TRUE(policy->ends_with("; object-src 'none'; frame-src 'none'"));
  }
  // Two distinct entries after two loads means no nonce was reused.
  EXPECT_EQ(nonces.size(), 2u);
}

// Non-page assets get no policy header, and their body is the asset table's bytes as stored.
TEST(ServeTest, ScriptAssetHasNoPolicy) {
  auto context = test::program_context();
  auto script = serve_app_page(context, "/bootstrap.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_FALSE(header(script, "Content-Security-Policy"));
  EXPECT_EQ(script.body, [&] {
    auto raw = context.asset_table.find_asset("/bootstrap.js");
    return std::string(raw->begin(), raw->end());
  }());
}

// An empty path and "/" both reach the start page, a query string is ignored, and lookup is
// case-sensitive, so "/Index.html" is a 404.
TEST(ServeTest, PathsMapToKeys) {
  auto context = test::program_context();
  EXPECT_EQ(serve_app_page(context, "").content_type, "text/html");
  EXPECT_EQ(serve_app_page(context, "/").content_type, "text/html");
  EXPECT_EQ(serve_app_page(context, "/index.html?x=1").status, 200);
  EXPECT_EQ(serve_app_page(context, "/Index.html").status, 404);
  EXPECT_EQ(serve_app_page(context, "/missing.js").status, 404);
  EXPECT_EQ(app_page_url("index.html").href(), "morvex://app.morvex.localhost/index.html");
}

// Each placeholder gets its own nonce, and directives absent from the configured policy are
// appended after it.
TEST(ServeTest, NoncePerPlaceholderAndMissingDirectivesAppended) {
  static const std::string kPage =
      "<script nonce=\"{{MORVEX_SCRIPT_NONCE}}\"></script>"
      "<script nonce=\"{{MORVEX_SCRIPT_NONCE}}\"></script>";
  static const auto kCompressed = stored_brotli(kPage);
  static const context::EmbeddedAsset kAssets[] = {{"/a.html", kCompressed}};
  static const context::CspHash kHashes[] = {{context::CspDirective::style, "'sha256-x'"}};

  context::AppContext context;
  context.asset_table.assets = kAssets;
  context.asset_table.global_csp_hashes = kHashes;
  context.config.csp = "default-src 'self'; img-src data:";

  auto page = serve_app_page(context, "a.html");
  ASSERT_EQ(page.status, 200);
  auto policy = header(page, "Content-Security-Policy");
  ASSERT_TRUE(policy);
  auto script = directive(*policy, "script-src");
  ASSERT_EQ(script.size(), 2u) << *policy;
  EXPECT_NE(script[0], script[1]);
  for (const auto& source : script) {
    // Strips the 7 characters of "'nonce-" and the closing quote: "'nonce-42'" has size 10, so
    // substr(7, 2) yields "42".
    std::string nonce = source.substr(7, source.size() - 8);
    EXPECT_NE(page.body.find("nonce=\"" + nonce + "\""), std::string::npos) << source;
  }
  // The global style hash becomes the whole appended style-src, with no 'self' added.
  EXPECT_EQ(directive(*policy, "style-src"), (std::vector<std::string>{"'sha256-x'"}));
  EXPECT_TRUE(policy->starts_with("default-src 'self'; img-src data:; script-src 'nonce-"));

  // Neither nonce nor source: the policy is left as configured.
  context.asset_table.global_csp_hashes = {};
  context.config.csp = "default-src 'self'";
  static const auto kEmpty = stored_brotli("<p>plain</p>");
  static const context::EmbeddedAsset kPlainPage[] = {{"/b.html", kEmpty}};
  context.asset_table.assets = kPlainPage;
  EXPECT_EQ(header(serve_app_page(context, "/b.html"), "Content-Security-Policy"),
            std::optional<std::string>("default-src 'self'"));
}

// Pages loaded through a window use the same serving path, so two loads differ in nonce and the
// script still has no policy.
TEST(ServeTest, WindowServesPagesOfItsAppContext) {
  headless::Driver driver;
  App app = test::start_app(driver);
  test::open_window(app, "main");
  auto first = driver.load_app_page("main", "/index.html");
  auto second = driver.load_app_page("main", "/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_NE(header(*first, "Content-Security-Policy"), header(*second, "Content-Security-Policy"));
  auto script = driver.load_app_page("main", "/bootstrap.js");
  ASSERT_TRUE(script);
  EXPECT_FALSE(header(*script, "Content-Security-Policy"));
}

}  // namespace
}  // namespace morvex::platform
