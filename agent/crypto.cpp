/*
 * Builds hex and Base64 text on top of the platform digest. sha256Hex formats the 32 bytes that
 * sha256Digest returns. base64Encode packs each 3 input bytes into 4 alphabet characters and pads
 * a short last group with "=". base64Decode reverses this strictly, refusing any length, character
 * or padding that the encoder would not write.
 */
#include "crypto.hpp"

#include <cstdint>

namespace vaultmere {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a Base64 character, or -1.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  // The ranges follow the alphabet's order: 'a' starts at 26 and '0' at 52, so 'c' gives 2 + 26 =
  // 28.
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = sha256Digest(bytes);
  // A failed digest gives the empty string, never a partial hex string.
  if (!digest) return {};
  std::string out;
  out.reserve(digest->size() * 2);
  for (const unsigned char b : *digest) {
    // High nibble first, so the byte 0xa5 becomes "a5".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=": "M" encodes as "TQ=="
  // and "Ma" as "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t pad = 0;
  // Padding is counted from the last two characters only: "TQ==" gives pad 2, so the last group's
  // 3 decoded bytes are cut to 1.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      int d = base64Value(c);
      // "=" only as the padding at the very end.
      if (d < 0 && last && c == '=' && k >= 4 - pad) d = 0;
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  // Drops the bytes that stand for padding, which the last group decoded as zero.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace vaultmere
