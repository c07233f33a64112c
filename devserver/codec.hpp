// Byte encodings the stand-in service needs: digests, Base64, URL segments.
// All functions are pure and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vaultmere::devserver {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// True when `text` is 64 hexadecimal digits of either case.
bool isSha256Hex(std::string_view text);

// Equal ignoring ASCII letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Equal, in time that depends only on the lengths, so a token check does not
// reveal how many leading characters matched.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);
// Strict standard Base64: padding required, nothing but the alphabet; absent
// when malformed.
std::optional<std::string> base64Decode(std::string_view text);

// Percent-encodes every byte outside the unreserved set (letters, digits,
// "-", ".", "_", "~"), so the result is one path segment or query value.
std::string escapeSegment(std::string_view text);
// Decodes "%XX"; absent when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> unescapeSegment(std::string_view text);

}  // namespace vaultmere::devserver
