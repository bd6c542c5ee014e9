// The compiled-in application context: configuration, content-security policy, the embedded
// start page, the command grant table and the default window icon. Built once at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/semver.h"
#include "context/assets.h"
#include "context/grant_table.h"

namespace morvex::context {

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
  CommandGrantTable table;
  bool has_app_manifest = true;
  // manifests: see context/manifests.h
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
