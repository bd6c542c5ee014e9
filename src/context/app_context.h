// The compiled-in application context: configuration, content-security policy, the embedded
// start page, the command grant table and the default window icon. Built once at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/semver.h"
#include "context/assets.h"
#include "context/grant_table.h"
#include "context/manifests.h"

namespace morvex::context {

inline constexpr std::string_view kProductName = "Morvex Agent";
inline constexpr std::string_view kAppVersion = "1.6.37";
// Reverse-domain identifier: top-level domain, maker, product.
inline constexpr std::string_view kAppIdentifier = "dev.morvex.agent";
inline constexpr std::string_view kPackageName = "morvex-native";
// Plain-HTTP origin of the host's IPC loopback endpoint (the host name is platform::kIpcHost).
inline constexpr std::string_view kIpcOrigin = "http://ipc.morvex.localhost";
// The content-security policy of the host's own pages: seven directives on one line.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src ipc: http://ipc.morvex.localhost; object-src 'none'; "
    "frame-src 'none'";

// RGBA pixels, rows top to bottom, 4 bytes a pixel.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct BuiltInConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::string csp;  // the content-security policy, one line
  std::map<std::string, Json> plugin_settings;
};

struct AccessRecord {
  ManifestMap manifests;
  CommandGrantTable table;
  bool has_app_manifest = true;  // the program declares permissions of its own
};

struct AppContext {
  BuiltInConfig config;
  std::optional<std::filesystem::path> config_dir;
  AssetTable asset_table;
  std::optional<IconImage> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<IconImage> tray_image;
  PackageInfo package_info;
  AccessRecord access;
  std::optional<std::vector<std::string>> global_api_scripts;
};

// Builds the whole context from the asset table (context thread, once).
AppContext build_app_context(AssetTable assets);

}  // namespace morvex::context
