// Records of the self-update. The manifest, version order and installation
// build on these.
#pragma once

#include <cstdint>
#include <string>

namespace vaultmere {

// One published archive of the update manifest.
struct UpdateFile {
  std::string OS;
  std::string Arch;
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string URL;
};

enum updateUIState : int {
  updateNone = 0,
  updateAvailable = 1,
  updateFailed = 2,
};

}  // namespace vaultmere
