/*
 * Looks entries up in the table's constant spans by linear search on the exact key; no lookup
 * changes the table.
 */
#include "context/assets.h"

#include <algorithm>

#include "base/brotli.h"

namespace morvex::context {

std::optional<std::vector<std::uint8_t>> AssetTable::find_asset(std::string_view key) const {
  auto entry = std::ranges::find(assets, key, &EmbeddedAsset::key);
  if (entry == assets.end()) {
    return std::nullopt;
  }
  return brotli_decode(entry->compressed);
}

std::vector<EmbeddedAsset> AssetTable::list_assets() const {
  return {assets.begin(), assets.end()};
}

// For "/index.html" the result is every global hash followed by that page's own list; an unknown
// page key gets only the global hashes.
std::vector<CspHash> AssetTable::csp_hashes_for_page(std::string_view page_key) const {
  std::vector<CspHash> hashes(global_csp_hashes.begin(), global_csp_hashes.end());
  auto page = std::ranges::find(page_csp_hashes, page_key, &PageHashes::page_key);
  if (page != page_csp_hashes.end()) {
    hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  }
  return hashes;
}

}  // namespace morvex::context
