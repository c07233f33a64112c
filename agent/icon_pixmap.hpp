// The status images as the Linux tray hands them to a desktop panel: pixels,
// not PNG bytes, since a StatusNotifierItem's `IconPixmap` carries raw ARGB32.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vaultmere {

// One image as `a(iiay)` wants it: `width` x `height` pixels, row by row, each
// pixel four bytes A, R, G, B (ARGB32 in network byte order), colours not
// premultiplied.
struct ArgbPixmap {
  int width = 0;
  int height = 0;
  std::string argb;

  bool operator==(const ArgbPixmap&) const = default;
};

// Decodes a PNG of any colour type and depth into 8 bits per channel, with
// an opaque alpha added where the image has none. Sixteen-bit channels are
// scaled to eight as they are, with no gamma applied, so a colour keeps its
// value (the images carry no gamma of their own). Absent for bytes that are
// not a whole PNG, and for an image over 1024 pixels on a side. Any thread.
[[nodiscard]] std::optional<ArgbPixmap> argbPixmap(std::string_view png);

}  // namespace vaultmere
