/*
 * Helpers for SHA-256 hex strings and URL path segments. hexValue backs both the digest check and
 * the percent decoder, escapeSegment and unescapeSegment are inverses for valid input, and
 * constantTimeEquals compares digests rather than the texts themselves.
 */
#include "codec.hpp"

#include <openssl/crypto.h>

#include "crypto.hpp"

namespace vaultmere::devserver {
namespace {

// Returns -1 for any character that is not a hexadecimal digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Comparing digests keeps the work independent of where the texts differ
  // and of the secret's length.
  std::string da = sha256Hex(a);
  std::string db = sha256Hex(b);
  if (da.size() != 64 || db.size() != 64) return false;
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string escapeSegment(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                      u == '-' || u == '.' || u == '_' || u == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // Escapes use uppercase hex: a space becomes "%20".
      out.push_back("0123456789ABCDEF"[u >> 4]);
      out.push_back("0123456789ABCDEF"[u & 0x0f]);
    }
  }
  return out;
}

std::optional<std::string> unescapeSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A truncated escape such as "%4" at the end is refused. Decoded bytes can be anything, for
    // example "%2F" yields '/'.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace vaultmere::devserver
