#include "crypto.hpp"

#include <openssl/evp.h>

#include <memory>

namespace vaultmere {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool isBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  MdCtx ctx(EVP_MD_CTX_new());
  // These calls fail only when the library cannot allocate; an empty digest
  // then never matches a real one, so callers see a mismatch, not a crash.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return {};
  }
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock takes an int length; encode in chunks that are whole
  // multiples of three bytes so the pieces join without padding between.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::string buf;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    const std::string_view part = bytes.substr(pos, kChunk);
    buf.resize((part.size() + 2) / 3 * 4 + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                  reinterpret_cast<const unsigned char*>(part.data()),
                                  static_cast<int>(part.size()));
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    // EVP_DecodeBlock would skip blanks and accept stray padding; this check
    // keeps decoding strict.
    if (!isBase64Char(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  constexpr std::size_t kChunk = 4 * (1 << 20);
  std::string buf;
  for (std::size_t pos = 0; pos < text.size(); pos += kChunk) {
    const std::string_view part = text.substr(pos, kChunk);
    buf.resize(part.size() / 4 * 3);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                  reinterpret_cast<const unsigned char*>(part.data()),
                                  static_cast<int>(part.size()));
    if (n < 0) return std::nullopt;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  // EVP_DecodeBlock counts the padding as zero bytes of output.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace vaultmere
