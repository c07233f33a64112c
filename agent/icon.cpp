#include "icon.hpp"

namespace vaultmere {

// Defined in icons_data.cpp, which the build writes from agent/icons/*.png.
namespace embedded_icons {
std::string_view normalPng();
std::string_view pausedPng();
std::string_view errorPng();
std::string_view activePng();
}  // namespace embedded_icons

std::string_view iconNormal() { return embedded_icons::normalPng(); }
std::string_view iconPaused() { return embedded_icons::pausedPng(); }
std::string_view iconError() { return embedded_icons::errorPng(); }
std::string_view iconActive() { return embedded_icons::activePng(); }

std::string_view iconName(std::string_view png) {
  // By content, not by address: a caller may hold a copy of the bytes.
  if (png == iconNormal()) return "normal";
  if (png == iconPaused()) return "paused";
  if (png == iconError()) return "error";
  if (png == iconActive()) return "active";
  return "none";
}

}  // namespace vaultmere
