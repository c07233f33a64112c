// The four status images, embedded at build time (64 x 64 PNG with alpha).
#pragma once

#include <string_view>

namespace vaultmere {

std::string_view iconNormal();  // gold badge, emblem, 16 bits per channel
std::string_view iconPaused();  // grey badge, emblem, 16 bits per channel
std::string_view iconError();   // red badge, emblem, 16 bits per channel
std::string_view iconActive();  // gold badge, two arrows in a circle, 8 bits per channel

// "normal", "paused", "error" or "active" for one of the four images'
// bytes; "none" for anything else.
std::string_view iconName(std::string_view png);

}  // namespace vaultmere
