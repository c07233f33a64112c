#include "icon_pixmap.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace vaultmere {
namespace {

// Larger than any status image; keeps a damaged header from asking for a
// huge buffer.
constexpr png_uint_32 kMaxSide = 1024;

struct MemoryInput {
  const unsigned char* data;
  size_t size;
  size_t at = 0;
};

void readMemory(png_structp png, png_bytep out, size_t count) {
  auto* in = static_cast<MemoryInput*>(png_get_io_ptr(png));
  if (count > in->size - in->at) png_error(png, "truncated");
  std::memcpy(out, in->data + in->at, count);
  in->at += count;
}

// libpng reports errors by a long jump back into `decode`; nothing is
// printed.
[[noreturn]] void onError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void onWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// All of libpng's work, in a frame that holds no C++ object of its own, so
// that the long jump of an error skips no destructor. `out` lives in the
// caller's frame.
bool decode(png_structp png, png_infop info, ArgbPixmap* out) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_read_info(png, info);
  // To eight-bit RGBA whatever the file holds: palettes and small grey
  // depths expanded, a tRNS chunk made alpha, grey made RGB, 16 bits scaled
  // (rounded, no gamma), opaque alpha added where there is none.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_swap_alpha(png);  // RGBA -> ARGB
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const size_t stride = png_get_rowbytes(png, info);
  if (stride != size_t{width} * 4) return false;
  out->width = static_cast<int>(width);
  out->height = static_cast<int>(height);
  out->argb.assign(stride * height, '\0');
  auto* pixels = reinterpret_cast<png_bytep>(out->argb.data());
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels + y * stride, nullptr);
  }
  // Reads to the end, so that a PNG cut short is refused.
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<ArgbPixmap> argbPixmap(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 8 || png_sig_cmp(data, 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  MemoryInput input{data, bytes.size()};
  ArgbPixmap pixmap;
  bool ok = false;
  if (info != nullptr) {
    png_set_read_fn(png, &input, readMemory);
    ok = decode(png, info, &pixmap);
  }
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (!ok) return std::nullopt;
  return pixmap;
}

}  // namespace vaultmere
