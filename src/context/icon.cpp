/*
 * Produces the default window icon from embedded Brotli-compressed PNGs. load_icon_from_images
 * picks one of seven fixed sizes, decompresses the image, decodes it into RGBA with libpng's
 * simplified API, checks that it is square at that size and resamples it to the requested
 * dimensions. The resampler precomputes per-axis coverage spans and averages by area in
 * premultiplied alpha, so transparent pixels lend no colour to edges. load_default_window_icon
 * turns any failure into a message on standard error and no icon.
 */
#include "context/icon.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "base/brotli.h"

namespace morvex::context {
namespace {

constexpr std::array<int, 7> kImageSizes = {16, 24, 32, 48, 64, 128, 256};

// Two-phase read: the header read fills width and height, then the format is set to RGBA so
// PNG_IMAGE_SIZE gives width*height*4 bytes; on either failure libpng's message is copied before
// png_image_free.
Result<IconImage> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string error = image.message;
    png_image_free(&image);
    return fail(error);
  }
  image.format = PNG_FORMAT_RGBA;
  IconImage icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr) == 0) {
    std::string error = image.message;
    png_image_free(&image);
    return fail(error);
  }
  return icon;
}

// Weights of the source pixels that each destination pixel covers, along one axis.
struct Span {
  std::uint32_t first = 0;
  std::vector<double> weights;
};

// Destination index i covers the source interval [i*scale, (i+1)*scale), split over the source
// pixels it touches, each weight being the overlap divided by scale so a span's weights sum to 1.
// Example: source 48, target 32 gives scale 1.5; i=1 covers [1.5, 3.0), so first is 1 with weights
// 0.5/1.5 = 1/3 and 1/1.5 = 2/3.
std::vector<Span> coverage(std::uint32_t source, std::uint32_t target) {
  std::vector<Span> spans(target);
  const double scale = static_cast<double>(source) / target;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double begin = i * scale;
    const double end = (i + 1) * scale;
    auto first = static_cast<std::uint32_t>(begin);
    spans[i].first = first;
    for (std::uint32_t s = first; s < source && s < end; ++s) {
      const double weight = (std::min<double>(s + 1, end) - std::max<double>(s, begin)) / scale;
      spans[i].weights.push_back(weight);
    }
  }
  return spans;
}

// Area-averaged resampling in premultiplied alpha.
IconImage scale(const IconImage& source, std::uint32_t width, std::uint32_t height) {
  // At equal size the source is returned as it is, with none of the rounding that averaging would
  // add.
  if (source.width == width && source.height == height) {
    return source;
  }
  const auto columns = coverage(source.width, width);
  const auto rows = coverage(source.height, height);
  IconImage out;
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::array<double, 4> sum{};
      for (std::size_t j = 0; j < rows[y].weights.size(); ++j) {
        for (std::size_t i = 0; i < columns[x].weights.size(); ++i) {
          const double w = rows[y].weights[j] * columns[x].weights[i];
          const auto* p =
              &source.rgba[((static_cast<std::size_t>(rows[y].first) + j) * source.width +
                            columns[x].first + i) *
                           4];
          // Colour is weighted by alpha as well as area, and sum[3] collects the weighted alpha,
          // so dividing by it later undoes the premultiplication; a fully transparent neighbour
          // adds nothing to the colour sums.
          const double alpha = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) {
            sum[c] += w * p[c] * alpha;
          }
          sum[3] += w * alpha;
        }
      }
      auto* q = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // Where every covered pixel is transparent, sum[3] is 0 and the colour becomes 0 rather
        // than a division by zero; adding 0.5 before truncation rounds to nearest.
        q[c] = sum[3] > 0 ? static_cast<std::uint8_t>(std::clamp(sum[c] / sum[3], 0.0, 255.0) + 0.5)
                          : 0;
      }
      q[3] = static_cast<std::uint8_t>(std::clamp(sum[3] * 255.0, 0.0, 255.0) + 0.5);
    }
  }
  return out;
}

}  // namespace

Result<IconImage> load_icon_from_images(std::span<const EmbeddedFile> images, int width,
                                        int height) {
  // Example: width 20, height 0 gives w 20 and h 32; the larger, 32, is wanted, so the 32-pixel
  // image is chosen and scaled to 20x32. A request of 300 finds no size and falls back to 256,
  // which is then scaled up.
  const auto w = static_cast<std::uint32_t>(width > 0 ? width : kDefaultIconFallbackSize);
  const auto h = static_cast<std::uint32_t>(height > 0 ? height : kDefaultIconFallbackSize);
  const auto wanted = static_cast<int>(std::max(w, h));
  auto size = std::ranges::find_if(kImageSizes, [&](int s) { return s >= wanted; });
  const int chosen = size != kImageSizes.end() ? *size : kImageSizes.back();

  // Keys look like "/icon-32.png"; the decoded image must be exactly chosen x chosen, so a file of
  // the wrong size fails here rather than being scaled.
  const std::string key = "/icon-" + std::to_string(chosen) + ".png";
  auto entry = std::ranges::find(images, std::string_view(key), &EmbeddedFile::key);
  if (entry == images.end()) {
    return fail("no icon image of " + std::to_string(chosen) + " pixels");
  }
  auto bytes = brotli_decode(entry->compressed);
  if (!bytes) {
    return fail("the icon image " + key + " is corrupt");
  }
  auto icon = decode_png(*bytes);
  if (!icon) {
    return fail(icon.error());
  }
  if (icon->width != static_cast<std::uint32_t>(chosen) ||
      icon->height != static_cast<std::uint32_t>(chosen)) {
    return fail("the icon image " + key + " has the wrong size");
  }
  return scale(*icon, w, h);
}

std::optional<IconImage> load_default_window_icon(int width, int height) {
  auto icon = load_icon_from_images(window_icon_images(), width, height);
  if (!icon) {
    std::fprintf(stderr,
                 "failed to load the default window icon from the application icon resource: %s\n",
                 icon.error().c_str());
    return std::nullopt;
  }
  return std::move(*icon);
}

}  // namespace morvex::context
