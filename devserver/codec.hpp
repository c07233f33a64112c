// Text helpers of the stand-in service: digests compared, URL segments.
// SHA-256 and Base64 themselves come from the agent's crypto.hpp.
// All functions are pure and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vaultmere::devserver {

// True when `text` is 64 hexadecimal digits of either case.
bool isSha256Hex(std::string_view text);

// Equal, in time that depends only on the lengths, so a token check does not
// reveal how many leading characters matched.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Percent-encodes every byte outside the unreserved set (letters, digits,
// "-", ".", "_", "~"), so the result is one path segment or query value.
std::string escapeSegment(std::string_view text);
// Decodes "%XX"; absent when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> unescapeSegment(std::string_view text);

}  // namespace vaultmere::devserver
