/*
 * Assembles the application context once from compiled-in constants and the given asset table. The
 * version string is parsed and the program's access grant is resolved against freshly built
 * manifests, and either failure goes to fatal, so a returned context always holds a parsed version
 * and a resolved grant table. A missing icon only leaves default_window_icon empty.
 */
#include "context/app_context.h"

#include "base/fatal.h"
#include "context/icon.h"
#include "context/page_api.h"

namespace morvex::context {
namespace {

BuiltInConfig built_in_config() {
  BuiltInConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  config.identifier = std::string(kAppIdentifier);
  config.csp = std::string(kContentSecurityPolicy);
  return config;
}

}  // namespace

AppContext build_app_context(AssetTable assets) {
  AppContext context;
  context.config = built_in_config();
  context.asset_table = assets;
  // The desktop gives no large-icon metric here, so the icon comes at the fallback size.
  context.default_window_icon = load_default_window_icon(0, 0);

  auto version = parse_semver(kAppVersion);
  if (!version) {
    fatal("the built-in version does not parse", version.error());
  }
  context.package_info = PackageInfo{.name = std::string(kProductName),
                                     .version = std::move(*version),
                                     .authors = {},
                                     .description = {},
                                     .package_name = std::string(kPackageName)};

  context.access.manifests = build_permission_manifests();
  // The manifests are stored first and the table is resolved from that stored map, so the table
  // and context.access.manifests describe the same permissions.
  auto table = resolve_access_grant(context.access.manifests, program_access_grant());
  if (!table) {
    fatal("the built-in command grants do not resolve", table.error());
  }
  context.access.table = std::move(*table);
  context.access.has_app_manifest = true;

  context.global_api_scripts = std::vector<std::string>{std::string(page_api_bundle())};
  return context;
}

}  // namespace morvex::context
