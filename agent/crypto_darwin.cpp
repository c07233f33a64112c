// SHA-256 through CommonCrypto, part of macOS: the bundle carries no
// cryptographic library of its own.
#include <CommonCrypto/CommonDigest.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "crypto.hpp"

namespace vaultmere {

std::optional<std::array<unsigned char, 32>> sha256Digest(std::string_view bytes) {
  static_assert(CC_SHA256_DIGEST_LENGTH == 32);
  std::array<unsigned char, 32> digest{};
  CC_SHA256_CTX ctx;
  if (CC_SHA256_Init(&ctx) != 1) return std::nullopt;
  // CC_LONG is 32 bits wide: longer input goes in pieces.
  constexpr std::size_t kPiece = std::numeric_limits<CC_LONG>::max() / 2 + 1;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - pos);
    if (CC_SHA256_Update(&ctx, bytes.data() + pos, static_cast<CC_LONG>(n)) != 1) {
      return std::nullopt;
    }
  }
  if (CC_SHA256_Final(digest.data(), &ctx) != 1) return std::nullopt;
  return digest;
}

}  // namespace vaultmere
