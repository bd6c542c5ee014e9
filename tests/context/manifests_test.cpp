/*
 * Tests the permission manifests and their use by resolve_access_grant. The map is built once and
 * shared. keys_of reads the keys of any map in iteration order, which most checks compare against.
 * The checks pin the eleven manifest keys, the application manifest's single permission, the core
 * default set, per-group allow/deny pairs with hyphenated identifiers, sort-order edge cases, and
 * failure on unresolvable references.
 */
#include "context/manifests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morvex::context {
namespace {

const ManifestMap& manifests() {
  static const ManifestMap map = build_permission_manifests();
  return map;
}

// An abbreviated function template: it works for any range of pairs and collects the first members
// in iteration order.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) {
    keys.push_back(entry.first);
  }
  return keys;
}

TEST(Manifests, ElevenManifestsInMapOrder) {
  EXPECT_EQ(keys_of(manifests()),
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                      "core:menu", "core:path", "core:resources", "core:tray",
                                      "core:webview", "core:window"}));
  // No manifest has named sets, and only the application manifest lacks a default set.
  for (const auto& [key, manifest] : manifests()) {
    EXPECT_TRUE(manifest.sets.empty()) << key;
    EXPECT_EQ(manifest.default_set.has_value(), key != "__app-acl__") << key;
  }
}

TEST(Manifests, ApplicationManifestHasTheOneDesktopHostPermission) {
  const auto& app = manifests().at("__app-acl__");
  ASSERT_EQ(app.permissions.size(), 1u);
  const auto& permission = app.permissions.at("allow-desktop-host");
  EXPECT_EQ(permission.identifier, "allow-desktop-host");
  EXPECT_EQ(permission.allow, (std::vector<std::string>{"desktop_command", "take_drop",
                                                        "retry_backend", "task_window"}));
  EXPECT_TRUE(permission.deny.empty());
}

TEST(Manifests, CoreGathersTheGroupDefaultSetsInItsOwnOrder) {
  const auto& core = manifests().at("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_set);
  EXPECT_EQ(core.default_set->identifier, "default");
  EXPECT_EQ(core.default_set->description, "");
  // Members follow a fixed group order, not the map order above: path comes first and core:app
  // fifth.
  EXPECT_EQ(core.default_set->members,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(Manifests, GroupsHoldOneAllowAndOneDenyPermissionPerCommand) {
  struct Count {
    std::string key;
    std::size_t commands;
    std::size_t default_members;
  };
  // Each group has two permissions per command, and its default set may cover fewer commands, e.g.
  // 8 of 16 in core:app and 28 of 79 in core:window. The defaults sum to 92, which the four
  // application commands bring to the 96 admitted keys.
  const Count counts[] = {{"core:app", 16, 8},   {"core:event", 4, 4},    {"core:image", 5, 5},
                          {"core:menu", 22, 22}, {"core:path", 8, 8},     {"core:resources", 1, 1},
                          {"core:tray", 12, 12}, {"core:webview", 18, 4}, {"core:window", 79, 28}};
  for (const auto& count : counts) {
    const auto& manifest = manifests().at(count.key);
    ASSERT_EQ(manifest.permissions.size(), 2 * count.commands) << count.key;
    ASSERT_TRUE(manifest.default_set);
    EXPECT_EQ(manifest.default_set->members.size(), count.default_members) << count.key;
    EXPECT_EQ(manifest.default_set->description, "");

    // Map order: every "allow-" first, then the "deny-" twins in the same command order.
    std::vector<const Permission*> in_order;
    for (const auto& [identifier, permission] : manifest.permissions) {
      EXPECT_EQ(identifier, permission.identifier);
      EXPECT_EQ(permission.allow.size() + permission.deny.size(), 1u) << identifier;
      in_order.push_back(&permission);
    }
    // All allow- identifiers sort before the deny- ones, so index i and commands+i pair the same
    // command. In core:event, with 4 commands, entries 0 and 4 form a pair. Identifiers swap '_'
    // for '-', so set_icon gives allow-set-icon.
    for (std::size_t i = 0; i < count.commands; ++i) {
      const auto& allow = *in_order[i];
      const auto& deny = *in_order[count.commands + i];
      ASSERT_EQ(allow.allow.size(), 1u) << allow.identifier;
      ASSERT_EQ(deny.deny.size(), 1u) << deny.identifier;
      EXPECT_EQ(allow.allow[0], deny.deny[0]);
      std::string hyphenated = allow.allow[0];
      std::ranges::replace(hyphenated, '_', '-');
      EXPECT_EQ(allow.identifier, "allow-" + hyphenated);
      EXPECT_EQ(deny.identifier, "deny-" + hyphenated);
    }
    // Default members may name only allow- permissions of the same manifest.
    for (const auto& member : manifest.default_set->members) {
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_TRUE(manifest.permissions.contains(member)) << member;
    }
  }
}

TEST(Manifests, HyphenationAndOrderEdgeCases) {
  const auto& window = manifests().at("core:window").permissions;
  EXPECT_EQ(window.at("allow-set-visible-on-all-workspaces").allow,
            std::vector<std::string>{"set_visible_on_all_workspaces"});
  EXPECT_EQ(window.at("deny-set-size-constraints").deny,
            std::vector<std::string>{"set_size_constraints"});
  EXPECT_EQ(manifests().at("core:tray").permissions.at("deny-set-icon-with-as-template").deny,
            std::vector<std::string>{"set_icon_with_as_template"});
  EXPECT_TRUE(
      manifests().at("core:app").permissions.contains("allow-fetch-data-store-identifiers"));
  EXPECT_TRUE(manifests().at("core:app").permissions.contains("allow-exit"));
  // Order follows the hyphenated identifier. '-' sorts before letters, so allow-set-max-size
  // precedes allow-set-maximizable, and every allow-, allow-unminimize included, precedes every
  // deny-.
  const auto keys = keys_of(window);
  auto position = [&](std::string_view id) { return std::ranges::find(keys, id) - keys.begin(); };
  EXPECT_LT(position("allow-set-max-size"), position("allow-set-maximizable"));
  EXPECT_LT(position("allow-unminimize"), position("deny-activity-name"));
}

TEST(Manifests, HostVersionCommandSortsBetweenItsNeighbours) {
  // Both comparisons are plain string order on the command name.
  EXPECT_LT(std::string("supports_multiple_windows"), kHostVersionCommand);
  EXPECT_LT(kHostVersionCommand, std::string("version"));
  const auto& app = manifests().at("core:app");
  // Its allow permission is third among core:app's default members and allows exactly
  // kHostVersionCommand.
  EXPECT_EQ(app.default_set->members[2], "allow-toolkit-version");
  EXPECT_EQ(app.permissions.at("allow-toolkit-version").allow,
            std::vector<std::string>{std::string(kHostVersionCommand)});
}

TEST(Manifests, UnresolvableReferenceFails) {
  auto grant = program_access_grant();
  // A reference to a permission the manifest lacks, or to the default set of the application
  // manifest (which has none), makes the whole resolution fail.
  grant.permissions.push_back("core:window:allow-no-such-command");
  EXPECT_FALSE(resolve_access_grant(manifests(), grant).has_value());
  grant = program_access_grant();
  grant.permissions.push_back("__app-acl__:default");
  EXPECT_FALSE(resolve_access_grant(manifests(), grant).has_value());
}

}  // namespace
}  // namespace morvex::context
