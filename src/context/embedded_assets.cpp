// The tables over the files that the build embeds (see assets/CMakeLists.txt).
#include <algorithm>
#include <vector>

#include "base/embedded_file.h"
#include "context/assets.h"
#include "context/icon.h"

namespace morvex::embedded {
std::span<const EmbeddedFile> start_page_files() noexcept;
std::span<const EmbeddedFile> window_icon_files() noexcept;
}  // namespace morvex::embedded

namespace morvex::context {
namespace {

// Owns the vectors that every AssetTable's spans point into, so it must outlive each table handed
// out.
struct StartPageData {
  std::vector<EmbeddedAsset> assets;
  std::vector<CspHash> global_hashes;
  std::vector<AssetTable::PageHashes> page_hashes;
};

const StartPageData& start_page_data() {
  // A function-local static, built once on first use, so each embedded_asset_table() call returns
  // spans over the same storage.
  static const StartPageData data = [] {
    StartPageData d;
    for (const auto& file : embedded::start_page_files()) {
      d.assets.push_back(EmbeddedAsset{file.key, file.compressed});
      // Each start-page file with a non-empty hash adds a script-directive hash to the global
      // list, which every page receives.
      if (!file.csp_hash.empty()) {
        d.global_hashes.push_back(CspHash{CspDirective::script, file.csp_hash});
      }
    }
    // "/index.html" gets an entry with no hashes of its own, so it is served with the global ones
    // alone.
    d.page_hashes.push_back(AssetTable::PageHashes{"/index.html", {}});
    return d;
  }();
  return data;
}

}  // namespace

AssetTable embedded_asset_table() {
  const auto& data = start_page_data();
  return AssetTable{.assets = data.assets,
                    .global_csp_hashes = data.global_hashes,
                    .page_csp_hashes = data.page_hashes};
}

std::span<const EmbeddedFile> window_icon_images() {
  return embedded::window_icon_files();
}

}  // namespace morvex::context
