// SHA-256 through OpenSSL, off macOS.
#include <openssl/evp.h>

#include <memory>

#include "crypto.hpp"

namespace vaultmere {

namespace {

// Deleter that frees the context on every return path, including each failed step below.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

std::optional<std::array<unsigned char, 32>> sha256Digest(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  MdCtx ctx(EVP_MD_CTX_new());
  // Any failed step, or a digest length other than 32, gives no result rather than a partial
  // digest.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace vaultmere
