/*
 * Checks the four embedded status images at the byte level: each must be a well-formed 64 by 64
 * RGBA PNG of its listed bit depth, equal to the file committed under the source tree, and
 * recognised by iconName from its content alone. A small chunk walker (be32, crc32, chunks) splits
 * a PNG into typed chunks with a CRC verdict for each, and the first test reads IHDR fields and
 * the zlib header from that list. kIcons ties each image accessor to its name and expected depth,
 * and all three tests iterate over it.
 */
#include "icon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vaultmere {
namespace {

// type is an owned copy, but body is a view into the bytes given to chunks, so a Chunk is only
// usable while those bytes live; crc_ok records whether the stored CRC matched the one computed
// over type and body.
struct Chunk {
  std::string type;
  std::string_view body;
  bool crc_ok = false;
};

// Reads a big-endian 32-bit value; the caller must ensure four bytes exist at at. Each byte goes
// through unsigned char first so a byte above 0x7F cannot sign-extend into the upper bits, e.g. 00
// 00 00 40 gives 64.
uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// CRC-32 as PNG and zlib define it (reflected, polynomial 0xEDB88320).
uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only after shifting out a 1 bit, with no branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// The chunks after the signature; empty when the framing is broken.
std::vector<Chunk> chunks(std::string_view png) {
  std::vector<Chunk> out;
  // Starts past the 8-byte signature, which the test checks on its own.
  size_t pos = 8;
  // A chunk needs at least 12 bytes around its body: 4 for the length, 4 for the type and 4 for
  // the CRC.
  while (pos + 12 <= png.size()) {
    uint32_t length = be32(png, pos);
    // Compared by subtracting from the size, which the loop condition keeps from underflowing, so
    // a huge declared length cannot overflow pos + 12 + length.
    if (length > png.size() - pos - 12) return {};
    // The CRC covers type and body but not the length field, which is why this view starts at pos
    // + 4.
    std::string_view type_and_body = png.substr(pos + 4, 4 + length);
    out.push_back({std::string(type_and_body.substr(0, 4)), type_and_body.substr(4),
                   crc32(type_and_body) == be32(png, pos + 8 + length)});
    pos += 12 + length;
  }
  // Stray bytes too few for another chunk mean broken framing, so the whole list is dropped and
  // the test's size check reports it.
  if (pos != png.size()) return {};
  return out;
}

struct IconCase {
  const char* name;
  std::string_view (*bytes)();
  int bit_depth;
};

const IconCase kIcons[] = {
    {"normal", iconNormal, 16},
    {"paused", iconPaused, 16},
    {"error", iconError, 16},
    {"active", iconActive, 8},
};

TEST(IconTest, EachImageIsA64By64RgbaPngOfItsDepth) {
  for (const IconCase& c : kIcons) {
    SCOPED_TRACE(c.name);
    std::string_view png = c.bytes();
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));

    std::vector<Chunk> list = chunks(png);
    ASSERT_GE(list.size(), 3u) << "chunk framing is broken";
    for (const Chunk& ch : list) EXPECT_TRUE(ch.crc_ok) << ch.type;
    EXPECT_EQ(list.front().type, "IHDR");
    EXPECT_EQ(list.back().type, "IEND");

    std::string_view ihdr = list.front().body;
    // The 13 bytes are width and height (4 each), then depth, colour type, compression, filter and
    // interlace (1 each); the last three must all be zero.
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(ihdr, 0), 64u);  // width
    EXPECT_EQ(be32(ihdr, 4), 64u);  // height
    EXPECT_EQ(static_cast<int>(ihdr[8]), c.bit_depth);
    EXPECT_EQ(static_cast<int>(ihdr[9]), 6) << "colour type 6 is RGBA";
    EXPECT_EQ(ihdr.substr(10), std::string_view("\0\0\0", 3)) << "deflate, no interlace";

    // The image data starts with a zlib header: deflate, and a valid check.
    std::string idat;
    // The zlib stream may be split over several IDAT chunks, so all bodies are joined before the
    // header is read.
    for (const Chunk& ch : list) {
      if (ch.type == "IDAT") idat += ch.body;
    }
    ASSERT_GE(idat.size(), 2u);
    auto cmf = static_cast<unsigned char>(idat[0]);
    auto flg = static_cast<unsigned char>(idat[1]);
    EXPECT_EQ(cmf & 0x0F, 8);
    // zlib requires CMF * 256 + FLG to be a multiple of 31; e.g. 0x78 0x9C gives 30876 = 31 * 996.
    EXPECT_EQ((cmf * 256 + flg) % 31, 0);
  }
}

// The embedding step must carry the committed files through byte for byte.
TEST(IconTest, EmbeddedBytesEqualTheCommittedFiles) {
  for (const IconCase& c : kIcons) {
    SCOPED_TRACE(c.name);
    // The path joins VAULTMERE_SOURCE_DIR with the case name, so every name in kIcons must match a
    // file under agent/icons.
    std::ifstream in(std::string(VAULTMERE_SOURCE_DIR) + "/agent/icons/" + c.name + ".png",
                     std::ios::binary);
    ASSERT_TRUE(in) << "missing committed image";
    // Binary mode keeps newline translation from altering bytes before the comparison.
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(c.bytes(), file);
  }
}

TEST(IconTest, ImagesAreDistinctAndNamedByContent) {
  std::set<std::string_view> seen;
  for (const IconCase& c : kIcons) {
    SCOPED_TRACE(c.name);
    // string_view compares contents, so this catches two accessors returning equal bytes, not only
    // the same pointer.
    EXPECT_TRUE(seen.insert(c.bytes()).second) << "two images share bytes";
    EXPECT_EQ(iconName(c.bytes()), c.name);
    // A copy elsewhere in memory is still the same image.
    std::string copy(c.bytes());
    // A copy at another address proves iconName matches by content, not by pointer.
    EXPECT_EQ(iconName(copy), c.name);
    // One byte short is not.
    EXPECT_EQ(iconName(c.bytes().substr(0, c.bytes().size() - 1)), "none");
  }
  // Neither empty input nor a bare PNG signature names an image.
  EXPECT_EQ(iconName(""), "none");
  EXPECT_EQ(iconName("\x89PNG\r\n\x1a\n"), "none");
}

}  // namespace
}  // namespace vaultmere
