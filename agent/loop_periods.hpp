// The two long timers of the watch loop.
#pragma once

#include <chrono>

namespace vaultmere {

struct LoopPeriods {
  // The periodic check of the service for newer saves.
  std::chrono::nanoseconds sync_check = std::chrono::seconds(300);
  // The scheduled update check.
  std::chrono::nanoseconds update_check = std::chrono::seconds(21600);
};

}  // namespace vaultmere
