// The default window icon: the product mark, embedded as PNG images of seven sizes, loaded at
// the size the desktop uses for large icons.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/embedded_file.h"
#include "base/result.h"
#include "context/app_context.h"

namespace morvex::context {

// The size used for a dimension that the desktop does not give (0 or below).
inline constexpr int kDefaultIconFallbackSize = 32;

// The embedded icon images, keyed "/icon-<size>.png".
std::span<const EmbeddedFile> window_icon_images();

// The icon at width x height (each dimension of 0 or below becomes 32): the smallest embedded
// image at least as large as the larger dimension (else the largest), decoded and scaled to
// exactly that size.
Result<IconImage> load_icon_from_images(std::span<const EmbeddedFile> images, int width,
                                        int height);

// The embedded icon at the desktop's large-icon size, or none with a warning on standard error.
std::optional<IconImage> load_default_window_icon(int width, int height);

}  // namespace morvex::context
