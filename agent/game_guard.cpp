#include "game_guard.hpp"

#include "log.hpp"

namespace vaultmere {

bool GameGuard::allowsWrite(const std::string& saves_dir,
                            std::chrono::system_clock::time_point reference) const {
  const auto [running, reason] = test_(saves_dir, reference);
  if (!running) return true;
  logLine("Refusing to write: " + reason + ". Close Diablo II: Resurrected and try again.");
  board_.status(StateError, "Game open \u2014 write refused");
  return false;
}

}  // namespace vaultmere
