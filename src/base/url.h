// URLs as web pages and browsers see them: the WHATWG URL parser (absolute URLs and references
// resolved against a base), the serialized form, every component, and the origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

enum class HostType { none, domain, ipv4, ipv6, opaque, empty };

// The origin of a URL: a (scheme, host, port) tuple, or opaque. An opaque origin equals no other
// origin, not even itself.
class Origin {
 public:
  // A new opaque origin.
  Origin() = default;
  static Origin tuple(std::string scheme, std::string host, HostType host_type, std::uint16_t port);

  bool is_opaque() const { return opaque_; }
  // Same scheme, same host (same kind and same text) and same port; false when either is opaque.
  bool same_origin(const Origin& other) const;
  // "scheme://host[:port]" (the port only when not the scheme's default), or "null" when opaque.
  std::string serialize() const;

  std::string_view scheme() const { return scheme_; }
  std::string_view host() const { return host_; }
  HostType host_type() const { return host_type_; }
  std::uint16_t port() const { return port_; }

 private:
  bool opaque_ = true;
  std::string scheme_;
  std::string host_;  // serialized; IPv6 in brackets
  HostType host_type_ = HostType::none;
  std::uint16_t port_ = 0;
};

class Url {
 public:
  // Parses input as a URL, relative to base when given. None when the input is not a valid URL.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // The serialized URL.
  const std::string& href() const { return href_; }
  // The scheme without the ':' ("http").
  std::string_view scheme() const { return scheme_; }
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // The serialized host (IPv6 in brackets), or none when the URL has no host.
  std::optional<std::string> host() const;
  HostType host_type() const { return host_type_; }
  // The port when it is given and is not the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default port when none is given (none for a scheme without one).
  std::optional<std::uint16_t> port_or_default() const;
  // The serialized path ("/a/b", or the opaque path of "mailto:x" etc.).
  std::string_view pathname() const { return pathname_; }
  // "?query", or "" when the query is absent or empty.
  std::string_view search() const;
  // "#fragment", or "" when the fragment is absent or empty.
  std::string_view hash() const;
  // The query / fragment as stored (without '?' / '#'); none when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Whether the scheme is one of the special schemes (http, https, ws, wss, ftp, file).
  bool is_special() const;

  Origin origin() const;

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlParser;
  void serialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialized host; meaningful when host_type_ != none
  HostType host_type_ = HostType::none;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; one element holding the opaque path when opaque
  std::string pathname_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace morvex
