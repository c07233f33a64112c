#include "loop_state.hpp"

#include "log.hpp"

namespace vaultmere {

void LoopState::logOnce(const std::string& key, const std::string& line) {
  auto& last = lastLine[key];
  if (last == line) return;
  last = line;
  logLine(line);
}

void LoopState::forgetFolder() {
  Pending.clear();
  Uploaded.clear();
  lastLine.clear();
}

}  // namespace vaultmere
