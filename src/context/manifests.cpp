/*
 * Builds the permission manifests for the built-in command groups and the program's own commands,
 * and resolves an access grant into a command grant table. Each group becomes a manifest keyed
 * "core:<group>" holding one allow- and one deny- permission per command plus a default set, and
 * the core manifest's default set references every group's default. Resolution expands each
 * granted reference recursively through sets down to permissions, collects the command keys they
 * allow or deny, and gives each key the same grants, one per granted origin, all sharing the
 * grant's window and webview patterns.
 */
#include "context/manifests.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>

#include "base/glob.h"
#include "base/url_pattern.h"

namespace morvex::context {
namespace {

using Names = std::initializer_list<std::string_view>;

// Each group lists its commands in byte order, and its default set in its own order.
struct CommandGroup {
  std::string_view name;
  Names commands;
  Names default_members;
};

// Permission identifiers use hyphens: "remove_at" gives "remove-at", while the command written
// into the allow or deny list keeps its underscores.
std::string hyphenated(std::string_view command) {
  std::string text(command);
  std::ranges::replace(text, '_', '-');
  return text;
}

// The set is always named "default" and keeps its members in the given order; a member may be an
// identifier within the same manifest or a "manifest:identifier" reference.
PermissionSet default_set(Names members) {
  PermissionSet set{.identifier = "default", .description = "", .members = {}};
  for (auto member : members) {
    set.members.emplace_back(member);
  }
  return set;
}

// One "allow-" and one "deny-" permission per command; every "allow-" entry sorts first.
PermissionManifest group_manifest(const CommandGroup& group) {
  PermissionManifest manifest;
  // insert_or_assign keys each permission by its identifier, so a command listed twice in a group
  // still yields one entry per effect.
  for (std::string_view effect : {"allow-", "deny-"}) {
    for (auto command : group.commands) {
      // Only the list that matches the effect gets the command: "allow-emit" allows emit and
      // denies nothing, "deny-emit" the reverse.
      Permission permission{
          .identifier = std::string(effect) + hyphenated(command), .allow = {}, .deny = {}};
      (effect == "allow-" ? permission.allow : permission.deny).emplace_back(command);
      auto key = permission.identifier;
      manifest.permissions.insert_or_assign(std::move(key), std::move(permission));
    }
  }
  manifest.default_set = default_set(group.default_members);
  return manifest;
}

// Each default member must name a permission of its own group, or resolving core:default fails;
// allow-toolkit-version, the one member with no literal command here, resolves only if
// hyphenated(kHostVersionCommand) gives toolkit-version. The event, image, menu, path, resources
// and tray defaults allow every command of their group, while app, webview (4 of its 18 commands)
// and window (none of its set_ commands) allow only part.
const CommandGroup kGroups[] = {
    {"app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
      "fetch_data_store_identifiers", "identifier", "name", "register_listener",
      "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
      "supports_multiple_windows", kHostVersionCommand, "version"},
     {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier",
      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
      "allow-supports-multiple-windows"}},
    {"event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp",
      "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
      "allow-extname", "allow-basename", "allow-is-absolute"}},
    {"resources", {"close"}, {"allow-close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-icon-with-as-template",
      "allow-set-show-menu-on-left-click"}},
    {"webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
      "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "scene_identifier",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_fullscreen_on_monitor",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"allow-get-all-windows",    "allow-scale-factor",
      "allow-inner-position",     "allow-outer-position",
      "allow-inner-size",         "allow-outer-size",
      "allow-is-fullscreen",      "allow-is-minimized",
      "allow-is-maximized",       "allow-is-focused",
      "allow-is-decorated",       "allow-is-resizable",
      "allow-is-maximizable",     "allow-is-minimizable",
      "allow-is-closable",        "allow-is-visible",
      "allow-is-enabled",         "allow-title",
      "allow-current-monitor",    "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position",    "allow-theme",
      "allow-is-always-on-top",   "allow-activity-name",
      "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
};

// Where a reference points: a manifest key and an identifier within it.
struct Reference {
  std::string_view manifest;
  std::string_view identifier;
};

// Splits at the last colon, so "core:window:default" gives manifest "core:window" and identifier
// "default"; a reference with no colon stays in own_manifest, which is empty for top-level grant
// references.
Reference split_reference(std::string_view reference, std::string_view own_manifest) {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) {
    return {own_manifest, reference};
  }
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Only manifests whose key starts with "core:" get a prefixed key: manifest "core:window" with
// command "close" gives "plugin:window|close"; other manifests keep the bare command name.
std::string command_key(std::string_view manifest, std::string_view command) {
  constexpr std::string_view core_prefix = "core:";
  if (manifest.starts_with(core_prefix)) {
    std::string key = "plugin:";
    key.append(manifest.substr(core_prefix.size())).append("|").append(command);
    return key;
  }
  return std::string(command);
}

// Sets drop keys reached along several paths, so each command key appears once per effect.
struct Reached {
  std::set<std::string, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
};

// Depth-first walk: a reference naming a set expands each member relative to this manifest, and
// one naming a permission adds its commands; a set is looked for first, so it wins over a
// permission of the same identifier.
Status expand(const ManifestMap& manifests, Reference ref, Reached& reached,
              std::set<std::string>& open_sets) {
  auto manifest = manifests.find(ref.manifest);
  if (manifest == manifests.end()) {
    return fail("unknown permission manifest " + std::string(ref.manifest));
  }
  const PermissionSet* set = nullptr;
  // "default" always means the default set; asking for it from a manifest without one is an error,
  // not a permission lookup.
  if (ref.identifier == "default") {
    if (!manifest->second.default_set) {
      return fail("manifest " + std::string(ref.manifest) + " has no default set");
    }
    set = &*manifest->second.default_set;
  } else if (auto named = manifest->second.sets.find(ref.identifier);
             named != manifest->second.sets.end()) {
    set = &named->second;
  }
  if (set != nullptr) {
    auto id = std::string(ref.manifest) + ":" + std::string(ref.identifier);
    // open_sets holds only the sets on the current path and is erased on the way out, so a set
    // reached through two separate branches expands twice without error, while a set reached
    // inside itself fails. Example: A lists B and B lists A, so the second visit to A reports
    // "contains itself".
    if (!open_sets.insert(id).second) {
      return fail("permission set " + id + " contains itself");
    }
    for (const auto& member : set->members) {
      if (auto status =
              expand(manifests, split_reference(member, ref.manifest), reached, open_sets);
          !status) {
        return status;
      }
    }
    open_sets.erase(id);
    return {};
  }
  auto permission = manifest->second.permissions.find(ref.identifier);
  if (permission == manifest->second.permissions.end()) {
    return fail("unknown permission " + std::string(ref.manifest) + ":" +
                std::string(ref.identifier));
  }
  // Allowed and denied keys are collected apart; a key can land in both, and
  // resolve_command_access then refuses it wherever a deny origin matches.
  for (const auto& command : permission->second.allow) {
    reached.allowed.insert(command_key(ref.manifest, command));
  }
  for (const auto& command : permission->second.deny) {
    reached.denied.insert(command_key(ref.manifest, command));
  }
  return {};
}

// Stops at the first pattern that does not compile and returns its error; an empty list gives no
// globs.
Result<std::vector<Glob>> compile_globs(const std::vector<std::string>& patterns) {
  std::vector<Glob> globs;
  for (const auto& pattern : patterns) {
    auto glob = Glob::compile(pattern);
    if (!glob) {
      return fail(glob.error());
    }
    globs.push_back(std::move(*glob));
  }
  return globs;
}

}  // namespace

ManifestMap build_permission_manifests() {
  ManifestMap manifests;

  // The program's own manifest holds a single permission that allows its four commands and denies
  // none.
  PermissionManifest app;
  app.permissions.emplace(
      "allow-desktop-host",
      Permission{.identifier = "allow-desktop-host",
                 .allow = {"desktop_command", "take_drop", "retry_backend", "task_window"},
                 .deny = {}});
  manifests.insert_or_assign(std::string(kAppManifestKey), std::move(app));

  PermissionManifest core;
  // The core manifest has no permissions, only a default set chaining to each group's default, so
  // "core:default" reaches every group's default commands.
  core.default_set =
      default_set({"core:path:default", "core:event:default", "core:window:default",
                   "core:webview:default", "core:app:default", "core:image:default",
                   "core:resources:default", "core:menu:default", "core:tray:default"});
  manifests.insert_or_assign(std::string(kCoreManifestKey), std::move(core));

  // Group manifests are keyed "core:" plus the group name, which is what the core default set's
  // members and command_key's "core:" test expect.
  for (const auto& group : kGroups) {
    manifests.insert_or_assign("core:" + std::string(group.name), group_manifest(group));
  }
  return manifests;
}

AccessGrant program_access_grant() {
  return AccessGrant{
      .windows = {"main", "task-*"},
      .webviews = {},
      .origins = {{GrantOrigin::Kind::local, ""},
                  {GrantOrigin::Kind::remote, "http://127.0.0.1:*/*"}},
      .permissions = {"core:default", std::string(kAppManifestKey) + ":allow-desktop-host"},
  };
}

Result<CommandGrantTable> resolve_access_grant(const ManifestMap& manifests,
                                               const AccessGrant& grant) {
  Reached reached;
  for (const auto& reference : grant.permissions) {
    // Each top-level reference gets a fresh cycle tracker while reached accumulates across all of
    // them; the first failing reference aborts the whole resolution.
    std::set<std::string> open_sets;
    if (auto status = expand(manifests, split_reference(reference, {}), reached, open_sets);
        !status) {
      return fail(status.error());
    }
  }

  auto windows = compile_globs(grant.windows);
  if (!windows) {
    return fail(windows.error());
  }
  auto webviews = compile_globs(grant.webviews);
  if (!webviews) {
    return fail(webviews.error());
  }
  std::vector<GrantOrigin> origins;
  for (const auto& origin : grant.origins) {
    // Local origins carry no pattern; each remote pattern is compiled once and shared through the
    // shared_ptr by every grant built from it.
    if (origin.kind == GrantOrigin::Kind::local) {
      origins.push_back(GrantOrigin{});
      continue;
    }
    auto pattern = UrlPattern::compile(origin.pattern);
    if (!pattern) {
      return fail(pattern.error());
    }
    origins.push_back(GrantOrigin{GrantOrigin::Kind::remote,
                                  std::make_shared<const UrlPattern>(std::move(*pattern))});
  }

  auto grants = [&] {
    std::vector<CommandGrant> list;
    for (const auto& origin : origins) {
      list.push_back(CommandGrant{.scope_id = std::nullopt,
                                  .window_patterns = *windows,
                                  .webview_patterns = *webviews,
                                  .origin = origin});
    }
    return list;
  };
  CommandGrantTable table;
  for (const auto& key : reached.allowed) {
    table.allowed.emplace(key, grants());
  }
  // Denied keys get the same grants, so a denial would refuse its command for every granted
  // origin; the program's grant reaches only allow- permissions, which leaves denied empty.
  for (const auto& key : reached.denied) {
    table.denied.emplace(key, grants());
  }
  return table;
}

}  // namespace morvex::context
