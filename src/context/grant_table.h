// The command grant table: which window, on which page, may call which IPC command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "base/url.h"
#include "base/url_pattern.h"

namespace morvex::context {

// Where one IPC call comes from: a page the host serves itself, or another page (with its URL).
struct CallOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::optional<Url> url;  // remote only

  static CallOrigin local() { return {}; }
  static CallOrigin remote(Url url) { return {Kind::remote, std::move(url)}; }
};

struct GrantOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::shared_ptr<const UrlPattern> pattern;  // remote only; compiled once, shared
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<Glob> window_patterns;
  std::vector<Glob> webview_patterns;
  GrantOrigin origin;
};

struct CommandGrantTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
};

// The host's check of one call: the matching grants in table order, or none when refused.
std::optional<std::vector<const CommandGrant*>> resolve_command_access(
    const CommandGrantTable& table, std::string_view key, std::string_view window_label,
    std::string_view webview_label, const CallOrigin& origin);

// The refusal text a page receives.
std::string access_refusal_text(std::string_view key);

}  // namespace morvex::context
