// The permission manifests: for the program's own commands and for each group of the host's
// commands, the named permissions that allow or deny commands, and the sets that gather them.
// The grant table is resolved from them once at start-up; nothing reads them afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "context/grant_table.h"

namespace morvex::context {

struct Permission {
  std::string identifier;          // equal to its key in the manifest's permission map
  std::vector<std::string> allow;  // command names, in order
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission references, in the given order: a bare identifier names a permission (or set) of
  // the same manifest; "<manifest key>:default" names that manifest's default set.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> sets;
};

using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

// Manifest keys.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";
inline constexpr std::string_view kCoreManifestKey = "core";

// Name of the host-version command of the "app" group: reports the versions of the toolkit and
// web engine that the desktop host runs on.
inline constexpr std::string_view kHostVersionCommand = "toolkit_version";

// The eleven manifests: "__app-acl__", "core" and the nine host command groups.
ManifestMap build_permission_manifests();

// The one access grant of the program, from which the command grant table is resolved.
struct AccessGrant {
  struct Origin {
    GrantOrigin::Kind kind = GrantOrigin::Kind::local;
    std::string pattern;  // URL pattern, remote only
  };
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<Origin> origins;
  // Permission references, each "<manifest key>:<permission or set identifier>".
  std::vector<std::string> permissions;
};

AccessGrant program_access_grant();

// The command grant table that the grant's permissions reach through the manifests. Fails when a
// reference names nothing or a pattern does not compile.
Result<CommandGrantTable> resolve_access_grant(const ManifestMap& manifests,
                                               const AccessGrant& grant);

}  // namespace morvex::context
