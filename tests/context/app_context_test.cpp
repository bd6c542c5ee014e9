/*
 * Checks the application context that is built once from the embedded asset table. It covers the
 * security policy, product and package identity, the page API script, the access record and the
 * default window icon. It also checks how window icons load from the embedded images at requested
 * sizes, and that they fail on broken input. Every AppContext test reads the same instance through
 * context(), so the tests share it and rely on build_app_context giving the same result each time.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>

#include <string>

#include "context/icon.h"
#include "context/page_api.h"
#include "platform/app.h"

namespace morvex::context {
namespace {

// Function-local static: the language builds it on the first call, once and thread-safely. Each
// later test then shares it; being const, no test can change it for the others.
const AppContext& context() {
  static const AppContext built = build_app_context(embedded_asset_table());
  return built;
}

// The whole policy string is compared, so reordering, respacing or adding a directive fails. Its
// connect-src origin must also agree with kIpcOrigin, checked below.
TEST(AppContext, ContentSecurityPolicyIsTheSevenDirectivesInOrder) {
  EXPECT_EQ(context().config.csp,
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.morvex.localhost; "
            "object-src 'none'; frame-src 'none'");
  // The IPC origin is the host's own IPC host name over plain HTTP.
  EXPECT_EQ(kIpcOrigin, "http://" + std::string(platform::kIpcHost));
}

TEST(AppContext, ConfigurationAndPackageIdentity) {
  const auto& config = context().config;
  EXPECT_EQ(config.product_name, "Morvex Agent");
  EXPECT_EQ(config.version, "1.6.37");
  EXPECT_EQ(config.identifier, "dev.morvex.agent");
  EXPECT_TRUE(config.plugin_settings.empty());

  const auto& package = context().package_info;
  EXPECT_EQ(package.name, "Morvex Agent");
  EXPECT_EQ(package.version.major, 1u);
  EXPECT_EQ(package.version.minor, 6u);
  EXPECT_EQ(package.version.patch, 37u);
  EXPECT_EQ(package.version.pre_release, "");
  EXPECT_EQ(package.version.build, "");
  EXPECT_EQ(package.package_name, "morvex-native");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");

  // Neither an app icon nor a tray image is set, unlike the default window icon tested next.
  EXPECT_FALSE(context().app_icon.has_value());
  EXPECT_FALSE(context().tray_image.has_value());
}

TEST(AppContext, CarriesThePageApiBundleTheAssetsAndTheAccessRecord) {
  ASSERT_TRUE(context().global_api_scripts.has_value());
  ASSERT_EQ(context().global_api_scripts->size(), 1u);
  EXPECT_EQ(context().global_api_scripts->front(), page_api_bundle());
  EXPECT_NE(page_api_bundle().find(platform::kPageApiObject), std::string_view::npos);

  EXPECT_TRUE(context().asset_table.find_asset("/index.html").has_value());

  const auto& access = context().access;
  EXPECT_TRUE(access.has_app_manifest);
  // Eleven manifests: the application one, core and the nine core groups listed in the manifests
  // test.
  EXPECT_EQ(access.manifests.size(), 11u);
  // 96 matches kAdmittedKeys in the grant-table test. The nine core default sets give
  // 8+4+5+22+8+1+12+4+28 = 92 commands, and the application permission adds four more.
  EXPECT_EQ(access.table.allowed.size(), 96u);
  EXPECT_TRUE(access.table.denied.empty());
}

TEST(AppContext, DefaultWindowIconIsThe32PixelImage) {
  ASSERT_TRUE(context().default_window_icon.has_value());
  const auto& icon = *context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba.size(), 32u * 32u * 4u);
}

// The pixel at (x, y) as RGBA.
std::array<std::uint8_t, 4> pixel(const IconImage& icon, std::uint32_t x, std::uint32_t y) {
  // Pixels are row-major with four bytes each, so pixel (3, 2) of a 32-wide icon starts at
  // (2*32+3)*4 = 268. The row is widened to size_t before multiplying, and x and y must lie inside
  // the image.
  const auto* p = &icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(WindowIcon, SizesFallBackPerDimensionAndScale) {
  struct Case {
    int width, height;
    std::uint32_t want_width, want_height;
  };
  // Each dimension falls back to 32 on its own when it is zero or negative: {0, 48} gives 32x48
  // and {64, -3} gives 64x32. Positive sizes are kept as asked, even 40 and 300.
  const Case cases[] = {{0, 0, 32, 32},       {-4, -1, 32, 32},    {0, 48, 32, 48},
                        {64, -3, 64, 32},     {16, 16, 16, 16},    {40, 40, 40, 40},
                        {256, 256, 256, 256}, {300, 300, 300, 300}};
  for (const auto& c : cases) {
    auto icon = load_icon_from_images(window_icon_images(), c.width, c.height);
    ASSERT_TRUE(icon.has_value()) << icon.error();
    EXPECT_EQ(icon->width, c.want_width) << c.width << "x" << c.height;
    EXPECT_EQ(icon->height, c.want_height) << c.width << "x" << c.height;
    ASSERT_EQ(icon->rgba.size(), std::size_t{c.want_width} * c.want_height * 4);
    // Transparent rounded corner; opaque orange mark background at the left edge's middle.
    EXPECT_EQ(pixel(*icon, 0, 0)[3], 0);
    // Sampling a tenth across and half down checks the same relative spot at every size, e.g. (4,
    // 20) for 40x40 and (30, 150) for 300x300.
    EXPECT_EQ(pixel(*icon, c.want_width / 10, c.want_height / 2),
              (std::array<std::uint8_t, 4>{0xec, 0x7d, 0x2c, 0xff}));
  }
}

// Three failing inputs: bytes that are not a valid compressed stream, a valid stream whose decoded
// content is rejected, and an empty image list.
TEST(WindowIcon, BrokenImagesFailToLoad) {
  const auto real = window_icon_images();
  ASSERT_EQ(real.size(), 7u);
  const std::vector<std::uint8_t> not_brotli = {1, 2, 3};
  const EmbeddedFile bad_stream[] = {{"/icon-32.png", not_brotli, ""}};
  EXPECT_FALSE(load_icon_from_images(bad_stream, 32, 32).has_value());
  // A valid stream whose content is not a PNG (the 16-px entry's key points at other data).
  const EmbeddedFile wrong_size[] = {{"/icon-32.png", real[0].compressed, ""}};
  EXPECT_FALSE(load_icon_from_images(wrong_size, 32, 32).has_value());
  EXPECT_FALSE(load_icon_from_images({}, 32, 32).has_value());
}

}  // namespace
}  // namespace morvex::context
