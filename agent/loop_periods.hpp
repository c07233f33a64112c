// The two long timers of the watch loop, and how long one pull run may hold it.
#pragma once

#include <chrono>

namespace vaultmere {

struct LoopPeriods {
  // The periodic check of the service for newer saves.
  std::chrono::nanoseconds sync_check = std::chrono::seconds(300);
  // The scheduled update check.
  std::chrono::nanoseconds update_check = std::chrono::seconds(21600);
  // The time a pull run may spend on its downloads and uploads (dialogs not
  // counted) before it leaves the rest for the next run. While it runs no scan
  // does, so the player's own saves wait to go up. A working service hands
  // out a whole set of saves (a few kilobytes each) in seconds; a minute is
  // four times one request's 15-second limit, so only a failing or hostile
  // service reaches it. The loop is then held for at most this, plus the
  // exchanges of the one save under way and the closing recount, instead of
  // 15 s for every name the service lists.
  std::chrono::nanoseconds pull_hold = std::chrono::seconds(60);
};

}  // namespace vaultmere
