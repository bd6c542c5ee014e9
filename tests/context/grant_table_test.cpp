/*
 * Tests how the resolved command grant table admits or refuses calls. The table is resolved once
 * from the permission manifests and the program's access grant and is shared by every test; tests
 * that change it work on a copy. admitted() passes one label as both window and webview. The tests
 * cover the exact key list, loopback and local origins, which grant answers each origin, refused
 * labels, pages and keys, webview matching, deny entries and the refusal text.
 */
#include "context/grant_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/manifests.h"

namespace morvex::context {
namespace {

// The admitted keys, in map order.
const std::vector<std::string> kAdmittedKeys = {
    "desktop_command",
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|toolkit_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
    "retry_backend",
    "take_drop",
    "task_window",
};

const CommandGrantTable& table() {
  // Resolution runs once inside an immediately invoked lambda. On failure it records a test
  // failure and falls back to an empty table, so later tests fail on missing keys.
  static const CommandGrantTable resolved = [] {
    auto t = resolve_access_grant(build_permission_manifests(), program_access_grant());
    EXPECT_TRUE(t.has_value()) << t.error();
    return t.value_or(CommandGrantTable{});
  }();
  return resolved;
}

CallOrigin remote(std::string_view url) {
  // Every URL the tests pass in must parse; this is checked as an expectation.
  auto parsed = Url::parse(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  return CallOrigin::remote(*parsed);
}

bool admitted(std::string_view key, std::string_view window, const CallOrigin& origin) {
  // Only whether access was granted is used; the returned grant list is discarded.
  return resolve_command_access(table(), key, window, window, origin).has_value();
}

TEST(GrantTable, HoldsExactlyTheAdmittedKeysInOrderWithTwoGrantsEach) {
  std::vector<std::string> keys;
  for (const auto& [key, grants] : table().allowed) {
    keys.push_back(key);
    ASSERT_EQ(grants.size(), 2u) << key;
    for (const auto& grant : grants) {
      EXPECT_FALSE(grant.scope_id.has_value());
      ASSERT_EQ(grant.window_patterns.size(), 2u);
      EXPECT_EQ(grant.window_patterns[0].text(), "main");
      EXPECT_EQ(grant.window_patterns[1].text(), "task-*");
      EXPECT_TRUE(grant.webview_patterns.empty());
    }
    EXPECT_EQ(grants[0].origin.kind, GrantOrigin::Kind::local);
    EXPECT_EQ(grants[1].origin.kind, GrantOrigin::Kind::remote);
    ASSERT_TRUE(grants[1].origin.pattern);
    EXPECT_EQ(grants[1].origin.pattern->text(), "http://127.0.0.1:*/*");
  }
  EXPECT_EQ(keys, kAdmittedKeys);
  EXPECT_TRUE(table().denied.empty());
}

TEST(GrantTable, LoopbackPagesAndLocalPagesAreAdmittedForEveryKey) {
  // The remote pattern accepts the default port, port 65535, and any path, query or fragment.
  const CallOrigin origins[] = {
      CallOrigin::local(),
      remote("http://127.0.0.1:8000/desktop/x?y=1#z"),
      remote("http://127.0.0.1/"),  // default port
      remote("http://127.0.0.1:65535"),
  };
  for (const auto& key : kAdmittedKeys) {
    for (const auto& origin : origins) {
      // "task-" with nothing after it still matches task-*, so the wildcard may match an empty
      // tail.
      for (std::string_view window : {"main", "task-0123456789abcdef0123456789abcdef", "task-"}) {
        EXPECT_TRUE(admitted(key, window, origin)) << key << " " << window;
      }
    }
  }
}

TEST(GrantTable, LocalCallGetsTheLocalGrantAndRemoteCallTheRemoteOne) {
  auto local =
      resolve_command_access(table(), "retry_backend", "main", "main", CallOrigin::local());
  ASSERT_TRUE(local.has_value());
  ASSERT_EQ(local->size(), 1u);
  // Only the grant matching the origin is returned, identified by its address inside the shared
  // table: index 0 for a local call and index 1 for a loopback page.
  EXPECT_EQ((*local)[0], &table().allowed.find("retry_backend")->second[0]);

  auto far = resolve_command_access(table(), "retry_backend", "main", "main",
                                    remote("http://127.0.0.1:8000/"));
  ASSERT_TRUE(far.has_value());
  ASSERT_EQ(far->size(), 1u);
  EXPECT_EQ((*far)[0], &table().allowed.find("retry_backend")->second[1]);
}

TEST(GrantTable, RefusesOtherWindowsPagesAndKeys) {
  struct Case {
    std::string key;
    std::string window;
    std::optional<std::string> url;  // none: a local page
  };
  const std::vector<Case> cases = {
      {"desktop_command", "Main", std::nullopt},
      {"desktop_command", "xmain", std::nullopt},
      {"desktop_command", "mainx", std::nullopt},
      {"desktop_command", "Task-1", std::nullopt},
      {"desktop_command", "", std::nullopt},
      {"desktop_command", "main", "https://127.0.0.1:8000/"},
      {"desktop_command", "main", "http://[::1]:8000/"},
      {"desktop_command", "main", "http://localhost:8000/"},
      {"desktop_command", "main", "http://127.0.0.2:8000/"},
      {"desktop_command", "task-1", "file:///tmp/page.html"},
      {"desktop_command", "main", "data:text/html,hi"},
      {"desktop_command", "main", "about:blank"},
      {"plugin:window|set_title", "main", std::nullopt},
      {"plugin:window|close", "main", "http://127.0.0.1:8000/"},
      {"plugin:app|exit", "main", std::nullopt},
      {"plugin:webview|create_webview_window", "main", std::nullopt},
      {"Desktop_command", "main", std::nullopt},
      {"plugin:Window|title", "main", std::nullopt},
      {"window|title", "main", std::nullopt},
      {"", "main", std::nullopt},
  };
  for (const auto& c : cases) {
    const CallOrigin origin = c.url ? remote(*c.url) : CallOrigin::local();
    EXPECT_FALSE(admitted(c.key, c.window, origin))
        << c.key << " " << c.window << " " << c.url.value_or("local");
  }
}

TEST(GrantTable, WebviewLabelMatchesBeforeWindowLabel) {
  // Edits a copy, so the shared table is untouched. With window patterns cleared and a webview
  // pattern "panel" added, webview label panel is admitted under window "other", while main/main
  // is refused.
  auto grant_table = table();
  auto& grants = grant_table.allowed.find("take_drop")->second;
  for (auto& grant : grants) {
    grant.window_patterns.clear();
    grant.webview_patterns.push_back(*Glob::compile("panel"));
  }
  EXPECT_TRUE(
      resolve_command_access(grant_table, "take_drop", "other", "panel", CallOrigin::local()));
  EXPECT_FALSE(
      resolve_command_access(grant_table, "take_drop", "main", "main", CallOrigin::local()));
}

TEST(GrantTable, DeniedEntryWithMatchingOriginRefusesWhateverIsAllowed) {
  auto grant_table = table();
  // A copy of the remote allow grant goes into denied. A matching denied origin overrides the
  // allow for the loopback page.
  grant_table.denied.emplace("retry_backend",
                             std::vector<CommandGrant>{grant_table.allowed["retry_backend"][1]});
  EXPECT_FALSE(resolve_command_access(grant_table, "retry_backend", "main", "main",
                                      remote("http://127.0.0.1:8000/")));
  // The denied grant is remote only: a local page is still admitted.
  EXPECT_TRUE(
      resolve_command_access(grant_table, "retry_backend", "main", "main", CallOrigin::local()));
}

TEST(GrantTable, RefusalText) {
  // The key is embedded verbatim, whether or not it exists in the table.
  EXPECT_EQ(access_refusal_text("plugin:window|set_title"),
            "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(access_refusal_text("Desktop_command"), "Command Desktop_command not allowed by ACL");
}

}  // namespace
}  // namespace morvex::context
