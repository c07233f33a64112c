// The update offer's life on the watch loop: the scheduled and manual checks,
// the confirmation, the deferrals, the download with its checks, and the hand
// over to the installer. Loop thread only.
#pragma once

#include <functional>
#include <string>

#include "error.hpp"
#include "loop_context.hpp"

namespace vaultmere {

class Updater {
 public:
  explicit Updater(const LoopContext& context) : ctx_(context) {}

  // The scheduled check: offers a newer version in the menu, or withdraws the offer.
  void checkForUpdate();
  // The menu's update entry: asks, then installs the offered version.
  void runUpdate();
  // "Check for updates": checks now and says what it found.
  void runManualCheck();

 private:
  // What one check found: nothing to report (a failure, a development build,
  // no archive for this platform), up to date, or a newer version offered;
  // with the manifest's version for the last two.
  enum class UpdateCheck { nothing, upToDate, offered };
  struct UpdateCheckResult {
    UpdateCheck outcome = UpdateCheck::nothing;
    std::string latest;
  };
  [[nodiscard]] UpdateCheckResult checkUpdate();
  // Asks, then installs on yes; `ask` is the confirmation dialog to use.
  void confirmAndApply(const std::string& version, const std::function<Result<bool>()>& ask);
  void applyOfferedUpdate();
  void deferUpdateForGame(const std::string& reason);
  void deferUpdateForTranslocation();

  LoopContext ctx_;
};

}  // namespace vaultmere
