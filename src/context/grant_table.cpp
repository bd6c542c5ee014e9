/*
 * Decides whether one IPC call may run by matching it against the command grant table. A deny
 * grant for the key whose origin matches refuses the call before any allow grant is looked at;
 * otherwise the call needs an allow grant whose origin matches and whose webview or window
 * patterns match the caller's labels.
 */
#include "context/grant_table.h"

#include <algorithm>

namespace morvex::context {
namespace {

// A remote call without a URL, or a remote grant without a compiled pattern, never matches.
bool origin_matches(const GrantOrigin& grant, const CallOrigin& call) {
  if (grant.kind == GrantOrigin::Kind::local) {
    return call.kind == CallOrigin::Kind::local;
  }
  return call.kind == CallOrigin::Kind::remote && grant.pattern && call.url &&
         grant.pattern->matches(*call.url);
}

bool any_matches(const std::vector<Glob>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const Glob& glob) { return glob.matches(label); });
}

}  // namespace

std::optional<std::vector<const CommandGrant*>> resolve_command_access(
    const CommandGrantTable& table, std::string_view key, std::string_view window_label,
    std::string_view webview_label, const CallOrigin& origin) {
  // The program declares commands of its own, so bare-named keys go through the table like the
  // host's commands, local pages included.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    // Deny grants are checked by origin alone; their window and webview patterns play no part.
    for (const auto& grant : denied->second) {
      if (origin_matches(grant.origin, origin)) {
        return std::nullopt;
      }
    }
  }
  auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) {
    return std::nullopt;
  }
  std::vector<const CommandGrant*> matching;
  for (const auto& grant : allowed->second) {
    if (!origin_matches(grant.origin, origin)) {
      continue;
    }
    // Either list is enough: a grant with window pattern "task-*" and no webview patterns admits
    // window "task-3" whatever its webview label.
    if (any_matches(grant.webview_patterns, webview_label) ||
        any_matches(grant.window_patterns, window_label)) {
      matching.push_back(&grant);
    }
  }
  if (matching.empty()) {
    return std::nullopt;
  }
  return matching;
}

std::string access_refusal_text(std::string_view key) {
  std::string text = "Command ";
  text.append(key).append(" not allowed by ACL");
  return text;
}

}  // namespace morvex::context
