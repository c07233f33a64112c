// SHA-256 and standard Base64 through OpenSSL. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vaultmere {

// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// Strict standard Base64 (padding required); absent on malformed input.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vaultmere
