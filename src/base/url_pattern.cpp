// A URL pattern read from a constructor string
// ("scheme://[user[:pass]@]host[:port]/path?query#hash"), limited to what the grant table needs:
// each component is a literal or "*", and the pathname may end in "*". Named groups, regular
// expressions, optional groups and modifiers are refused at compile time, so a pattern never
// matches by a rule it does not state.
//
// After reading, a search or hash that the text leaves out or leaves empty matches anything, and
// so does a pathname that is left out, empty or "/". User name and password match anything unless
// the text names them. A port left out means the scheme's default port only.
#include "base/url_pattern.h"

#include <optional>

namespace morvex {

namespace {

bool is_scheme_text(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Characters with a meaning in pattern syntax that this reader does not implement.
bool has_unsupported_syntax(std::string_view s) {
  return s.find_first_of("(){}\\+:") != std::string_view::npos;
}

}  // namespace

bool UrlPattern::Part::matches(std::string_view value) const {
  switch (kind) {
    case Kind::any:
      return true;
    case Kind::exact:
      return value == text;
    case Kind::prefix:
      return value.starts_with(text);
  }
  return false;
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return fail("URL pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  UrlPattern pattern;
  pattern.text_ = std::string(text);

  // Splits the text into its components.
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return refuse("a scheme followed by \"://\" is needed");
  std::string_view protocol = text.substr(0, scheme_end);
  std::string_view rest = text.substr(scheme_end + 3);
  std::string_view hash_text, search_text, path_text;
  bool has_hash = false, has_search = false;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    has_hash = true;
    hash_text = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    // "?" straight after "*" would be a modifier, not the start of the query.
    if (q > 0 && rest[q - 1] == '*') return refuse("modifiers are not supported");
    has_search = true;
    search_text = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path_text = rest.substr(slash);
  }
  std::optional<std::string_view> username_text, password_text;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      password_text = userinfo.substr(colon + 1);
      userinfo = userinfo.substr(0, colon);
    }
    username_text = userinfo;
  }
  std::string_view host_text = authority, port_text;
  bool has_port = false;
  std::size_t host_end = 0;
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return refuse("unclosed IPv6 address");
    ++host_end;
  } else {
    host_end = authority.find(':');
  }
  if (host_end != std::string_view::npos && host_end < authority.size()) {
    if (authority[host_end] != ':') return refuse("unexpected text after the host");
    has_port = true;
    port_text = authority.substr(host_end + 1);
    host_text = authority.substr(0, host_end);
  }

  // Every component is a literal or "*"; only the pathname may end in "*".
  std::string_view host_syntax = host_text.starts_with('[') ? std::string_view() : host_text;
  for (std::string_view part : {protocol, host_syntax, port_text, path_text, search_text, hash_text,
                                username_text.value_or(""), password_text.value_or("")}) {
    if (has_unsupported_syntax(part)) return refuse("pattern groups are not supported");
  }
  auto simple = [&](std::string_view value, Part& out) -> bool {
    if (value == "*") {
      out.kind = Part::Kind::any;
      return true;
    }
    if (value.find('*') != std::string_view::npos) return false;
    out.kind = Part::Kind::exact;
    out.text = std::string(value);
    return true;
  };

  // Scheme.
  std::string scheme = protocol == "*" ? "*" : lower(protocol);
  if (scheme != "*" && !is_scheme_text(scheme)) return refuse("invalid scheme");
  simple(scheme, pattern.protocol_);

  // Host: a literal is canonicalized as a URL's host would be.
  if (host_text.empty()) return refuse("a host is needed");
  if (host_text == "*") {
    pattern.hostname_.kind = Part::Kind::any;
  } else {
    if (host_text.find('*') != std::string_view::npos)
      return refuse("a wildcard inside the host is not supported");
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" &&
        scheme != "ftp")
      return refuse("a literal host needs a literal scheme with hosts");
    auto url = Url::parse(scheme + "://" + std::string(host_text) + "/");
    if (!url || !url->host()) return refuse("invalid host");
    pattern.hostname_ = {Part::Kind::exact, *url->host()};
  }

  // Port: left out means the default port; a literal equal to the default port means the same.
  if (!has_port || port_text.empty()) {
    pattern.port_ = {Part::Kind::exact, ""};
  } else if (port_text == "*") {
    pattern.port_.kind = Part::Kind::any;
  } else {
    auto url = Url::parse(scheme + "://x:" + std::string(port_text) + "/");
    if (!url) return refuse("invalid port");
    pattern.port_ = {Part::Kind::exact, url->port() ? std::to_string(*url->port()) : ""};
  }

  // User name and password: anything unless named; a named one must already be in URL form.
  auto userinfo = [&](std::optional<std::string_view> value, bool is_password, Part& out) -> bool {
    if (!value) {
      out.kind = Part::Kind::any;
      return true;
    }
    if (!simple(*value, out)) return false;
    if (out.kind == Part::Kind::any) return true;
    std::string probe = is_password ? "http://u:" + out.text + "@x/" : "http://" + out.text + "@x/";
    auto url = Url::parse(probe);
    return url && (is_password ? url->password() : url->username()) == out.text;
  };
  if (!userinfo(username_text, false, pattern.username_) ||
      !userinfo(password_text, true, pattern.password_))
    return refuse("unsupported user name or password");

  // Pathname: "/", empty or left out matches anything; otherwise a literal, "*", or a literal
  // prefix followed by "*". The literal must be the path as a URL writes it.
  if (path_text.empty() || path_text == "/" || path_text == "*") {
    pattern.pathname_.kind = Part::Kind::any;
  } else {
    std::string_view literal = path_text;
    Part::Kind kind = Part::Kind::exact;
    if (literal.ends_with('*')) {
      literal.remove_suffix(1);
      kind = Part::Kind::prefix;
    }
    if (literal.find('*') != std::string_view::npos)
      return refuse("a wildcard inside the path is not supported");
    auto url = Url::parse("http://x" + std::string(literal));
    if (!url || url->pathname() != literal) return refuse("the path is not in URL form");
    pattern.pathname_ = {kind, std::string(literal)};
  }

  // Search and hash: left out or empty matches anything.
  auto tail = [&](bool given, std::string_view value, Part& out) -> bool {
    if (!given || value.empty()) {
      out.kind = Part::Kind::any;
      return true;
    }
    return simple(value, out);
  };
  if (!tail(has_search, search_text, pattern.search_)) return refuse("unsupported search");
  if (!tail(has_hash, hash_text, pattern.hash_)) return refuse("unsupported hash");
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  std::string port = url.port() ? std::to_string(*url.port()) : "";
  std::string_view search = url.search(), hash = url.hash();
  if (!search.empty()) search.remove_prefix(1);
  if (!hash.empty()) hash.remove_prefix(1);
  return protocol_.matches(url.scheme()) && username_.matches(url.username()) &&
         password_.matches(url.password()) && hostname_.matches(url.host().value_or("")) &&
         port_.matches(port) && pathname_.matches(url.pathname()) && search_.matches(search) &&
         hash_.matches(hash);
}

}  // namespace morvex
