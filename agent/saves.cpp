/*
 * Tells a save's kind from its name and checks its bytes, reading little-endian words from fixed
 * offsets. A character save must start with the magic word and carry its own total length at
 * offset 8. A shared stash must be a chain of sections, each starting with the magic word and
 * giving its own length at offset 16.
 */
#include "saves.hpp"

#include <cstdint>

#include "text.hpp"

namespace vaultmere {

namespace {

constexpr std::uint32_t kMagic = 0xAA55AA55;

// The caller must make sure that four bytes from `at` exist; bytes 01 02 03 04 give 0x04030201.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

SaveKind saveKind(std::string_view name) {
  const auto dot = name.rfind('.');
  // Exactly three characters must follow the dot: "Hero.d2sx" and a name with no dot are both
  // `none`.
  if (dot == std::string_view::npos || name.size() - dot != 4) return SaveKind::none;
  const std::string_view ext = name.substr(dot);
  if (equalFoldAscii(ext, ".d2s")) return SaveKind::character;
  if (equalFoldAscii(ext, ".d2i")) return SaveKind::stash;
  return SaveKind::none;
}

bool characterHeaderFits(std::string_view head, std::uint64_t size) {
  return head.size() >= kCharacterHeaderSize && le32(head, 0) == kMagic && le32(head, 8) == size;
}

bool validCharacter(std::string_view bytes) { return characterHeaderFits(bytes, bytes.size()); }

bool validStash(std::string_view bytes) {
  if (bytes.empty()) return false;
  std::size_t offset = 0;
  // Two 100-byte sections step `offset` from 0 to 100 to 200, which equals the size. A length that
  // runs past the end leaves `offset` too large, so the loop stops and the final comparison fails.
  // The minimum of 64 makes each step move forward, past the 18 bytes already checked.
  while (offset < bytes.size()) {
    if (bytes.size() - offset < 4) return false;
    if (le32(bytes, offset) != kMagic) return false;
    if (offset + 18 > bytes.size()) return false;
    const std::uint16_t length = le16(bytes, offset + 16);
    if (length < 64) return false;
    offset += length;
  }
  return offset == bytes.size();
}

Status checkComplete(std::string_view name, std::string_view bytes) {
  switch (saveKind(name)) {
    case SaveKind::character:
      if (validCharacter(bytes)) return {};
      return fail("not a complete character save");
    case SaveKind::stash:
      if (validStash(bytes)) return {};
      break;
    case SaveKind::none:
      break;
  }
  // A stash that fails its check and a name of no known kind both end here.
  return fail("not a complete shared stash");
}

std::string sidecarBase(const std::string& name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "a.b/Hero" comes back whole, and so does a
  // name with no dot.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

}  // namespace vaultmere
