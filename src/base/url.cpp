#include "base/url.h"

namespace morvex {

Origin Origin::tuple(std::string scheme, std::string host, HostType host_type, std::uint16_t port) {
  Origin o;
  o.opaque_ = false;
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.host_type_ = host_type;
  o.port_ = port;
  return o;
}
bool Origin::same_origin(const Origin&) const {
  return false;
}
std::string Origin::serialize() const {
  return "null";
}
std::optional<Url> Url::parse(std::string_view, const Url*) {
  return std::nullopt;
}
std::optional<std::string> Url::host() const {
  return std::nullopt;
}
std::optional<std::uint16_t> Url::port_or_default() const {
  return std::nullopt;
}
std::string_view Url::search() const {
  return {};
}
std::string_view Url::hash() const {
  return {};
}
bool Url::is_special() const {
  return false;
}
Origin Url::origin() const {
  return Origin();
}
void Url::serialize() {}

}  // namespace morvex
