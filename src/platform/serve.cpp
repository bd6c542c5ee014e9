// The host's own page origin: app page URLs and the serving of embedded pages with their
// content-security policy.
#include <string>
#include <utility>
#include <vector>

#include "base/random_id.h"
#include "platform/native.h"

namespace morvex::platform {

namespace {

// Picks the type by the key's ending, the first table entry that matches winning: "/a.json" gives
// application/json. Matching is case-sensitive, so "/A.HTML" and unlisted endings such as
// "/f.woff2" fall back to application/octet-stream.
std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".css", "text/css"},
      {".png", "image/png"},  {".json", "application/json"},
  };
  for (const auto& type : kTypes) {
    if (key.ends_with(type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

// Only spaces and tabs are stripped from the two ends; newlines and other whitespace stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Replaces every occurrence of `placeholder` with a fresh nonce; gives the nonces in order.
std::vector<std::string> replace_nonces(std::string& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::string out;
  std::size_t from = 0;
  while (true) {
    // The search runs on the original body, so an inserted nonce is never scanned again. Each
    // match gets its own random decimal nonce.
    std::size_t at = body.find(placeholder, from);
    if (at == std::string::npos) break;
    out.append(body, from, at - from);
    nonces.push_back(std::to_string(random_u64()));
    out += nonces.back();
    from = at + placeholder.size();
  }
  // With no placeholder found, the body is left as it was and is not copied.
  if (nonces.empty()) return nonces;
  out.append(body, from);
  body = std::move(out);
  return nonces;
}

// Adds the sources to the directive `name`; a directive the policy lacks is appended.
void add_sources(std::vector<std::string>& directives, std::string_view name,
                 const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  std::string added;
  for (const auto& source : sources) added += " " + source;
  for (auto& directive : directives) {
    std::string_view text = directive;
    // The directive name is its first word: "script-src 'self'" gives "script-src". A bare
    // "script-src" has no separator, so npos keeps the whole text.
    std::string_view first = text.substr(0, text.find_first_of(" \t"));
    if (first == name) {
      directive += added;
      return;
    }
  }
  directives.push_back(std::string(name) + added);
}

std::string build_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                         const std::vector<std::string>& style_sources) {
  std::vector<std::string> directives;
  std::size_t from = 0;
  // Using `<=` lets the last segment be read even when no semicolon ends it. Empty segments are
  // dropped, as from ";;", a trailing ";" or an empty policy.
  while (from <= policy.size()) {
    std::size_t end = policy.find(';', from);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = trim(policy.substr(from, end - from));
    if (!directive.empty()) directives.emplace_back(directive);
    from = end + 1;
  }
  add_sources(directives, "script-src", script_sources);
  add_sources(directives, "style-src", style_sources);
  // Example: "default-src 'self';script-src 'self'" with one script nonce N becomes "default-src
  // 'self'; script-src 'self' 'nonce-N'".
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

}  // namespace

// Leading slashes are removed, so "/a.html" and "a.html" give the same URL. Text that fails to
// parse falls back to the app's root URL.
Url app_page_url(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  std::string text =
      std::string(kAppScheme) + "://" + std::string(kAppHost) + "/" + std::string(page);
  if (auto url = Url::parse(text)) return *url;
  return *Url::parse(std::string(kAppScheme) + "://" + std::string(kAppHost) + "/");
}

PageResponse serve_app_page(const context::AppContext& context, std::string_view path) {
  // Query and fragment are cut off before the lookup. "", "/" and "/?x" all become "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  std::string key = "/" + std::string(path);

  PageResponse response;
  auto asset = context.asset_table.find_asset(key);
  // A missing asset answers 404 with an empty body.
  if (!asset) {
    response.status = 404;
    response.content_type = "text/plain";
    return response;
  }
  response.content_type = content_type_for(key);
  response.body.assign(asset->begin(), asset->end());
  // Only HTML pages get nonces and a policy header; other assets are served as stored.
  if (!key.ends_with(".html")) return response;

  std::vector<std::string> script_sources;
  std::vector<std::string> style_sources;
  for (const auto& nonce : replace_nonces(response.body, kScriptNoncePlaceholder)) {
    script_sources.push_back("'nonce-" + nonce + "'");
  }
  for (const auto& nonce : replace_nonces(response.body, kStyleNoncePlaceholder)) {
    style_sources.push_back("'nonce-" + nonce + "'");
  }
  // Hashes for the script directive go to script-src. Every other directive value goes to
  // style-src.
  for (const auto& hash : context.asset_table.csp_hashes_for_page(key)) {
    auto& sources =
        hash.directive == context::CspDirective::script ? script_sources : style_sources;
    sources.emplace_back(hash.source);
  }
  response.headers.emplace_back("Content-Security-Policy",
                                build_policy(context.config.csp, script_sources, style_sources));
  return response;
}

}  // namespace morvex::platform
