// SHA-256 (the platform's: CommonCrypto on macOS, OpenSSL elsewhere) and
// standard Base64. Safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vaultmere {

// The 32-byte digest, from crypto_darwin.cpp or crypto_openssl.cpp; absent
// only when the library cannot allocate.
std::optional<std::array<unsigned char, 32>> sha256Digest(std::string_view bytes);

// 64 lower-case hexadecimal digits; empty when the digest failed (it then
// matches no real one, so callers see a mismatch, not a crash).
std::string sha256Hex(std::string_view bytes);

// RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// Strict standard Base64 (padding required); absent on malformed input.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vaultmere
