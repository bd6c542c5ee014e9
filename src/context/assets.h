// The embedded start-page files, each one Brotli stream made at build time, with the
// content-security-policy hashes the host adds when it serves them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morvex::context {

enum class CspDirective : std::uint8_t { script = 0, style = 1 };

struct CspHash {
  CspDirective directive = CspDirective::script;
  std::string_view source;
};

struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

// A small value over constant data; copies share the data.
class AssetTable {
 public:
  // Start-up hook; does nothing.
  void setup_assets() const {}
  // The decompressed file for an exact key ("/index.html"), or none (no entry, corrupt stream).
  std::optional<std::vector<std::uint8_t>> find_asset(std::string_view key) const;
  // Every entry, in table order.
  std::vector<EmbeddedAsset> list_assets() const;
  // The global hashes, then the page's own.
  std::vector<CspHash> csp_hashes_for_page(std::string_view page_key) const;

  std::span<const EmbeddedAsset> assets;
  std::span<const CspHash> global_csp_hashes;
  struct PageHashes {
    std::string_view page_key;
    std::span<const CspHash> hashes;
  };
  std::span<const PageHashes> page_csp_hashes;
};

// The table of this program's embedded files (generated at build time).
AssetTable embedded_asset_table();

}  // namespace morvex::context
