// The status images as the tray hands them to a panel: ARGB32 pixels in
// network byte order, decoded from the embedded PNGs.
#include "icon_pixmap.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "icon.hpp"

namespace vaultmere {
namespace {

// "A R G B" of the pixel at (x, y).
std::string pixel(const ArgbPixmap& p, int x, int y) {
  const auto at = static_cast<std::size_t>((y * p.width + x) * 4);
  char text[32];
  std::snprintf(text, sizeof text, "%d %d %d %d", static_cast<unsigned char>(p.argb[at]),
                static_cast<unsigned char>(p.argb[at + 1]),
                static_cast<unsigned char>(p.argb[at + 2]),
                static_cast<unsigned char>(p.argb[at + 3]));
  return text;
}

TEST(IconPixmap, TheFourImagesKeepTheirColours) {
  // (12, 10) lies on the badge clear of the glyph, (0, 0) outside the badge.
  // Three images are 16 bits per channel, which must come down to the same
  // colour values, not be gamma-encoded on the way.
  struct Case {
    const char* name;
    std::string_view png;
    const char* badge;
  };
  const Case cases[] = {
      {"normal", iconNormal(), "255 198 160 90"},
      {"paused", iconPaused(), "255 154 160 166"},
      {"error", iconError(), "255 198 90 90"},
      {"active", iconActive(), "255 198 160 90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = argbPixmap(c.png);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->width, 64);
    ASSERT_EQ(p->height, 64);
    ASSERT_EQ(p->argb.size(), 64u * 64u * 4u);
    EXPECT_EQ(pixel(*p, 12, 10), c.badge);
    EXPECT_EQ(pixel(*p, 0, 0), "0 0 0 0");
  }
}

TEST(IconPixmap, RefusesWhatIsNotAWholePng) {
  const std::string png(iconNormal());
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not a PNG", "GIF89a and more bytes"},
      {"signature only", png.substr(0, 8)},
      {"cut in the image data", png.substr(0, png.size() / 2)},
      {"cut before its end", png.substr(0, png.size() - 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(argbPixmap(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace vaultmere
