/*
 * Shows a notice through `showMessage` and logs, not returns, any failure.
 */
#include "seams.hpp"

#include "log.hpp"

namespace vaultmere {

void notify(const Seams& seams, const std::string& message) {
  if (auto st = seams.showMessage(message); !st) {
    logLine("Could not show dialog: " + st.error().message());
  }
}

}  // namespace vaultmere
