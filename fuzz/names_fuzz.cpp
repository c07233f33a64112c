// The name rules: the only gate between a name from the service and a path
// in the saves folder.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "sync.hpp"

VAULTMERE_FUZZ_TARGET(names) {
  using namespace vaultmere;
  const std::string name(fuzzText(data, size));

  const auto [save, save_ok] = sanitizeFilename(name);
  if (save_ok) {
    // An accepted name is the name as given, and it can never reach outside
    // the folder it is joined to.
    FUZZ_CHECK(save == name);
    FUZZ_CHECK(safeBasename(name));
    FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
    FUZZ_CHECK(name != "." && name != ".." && name.front() != '.');
    FUZZ_CHECK(name.size() <= kMaxFileNameBytes);
    for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  } else {
    FUZZ_CHECK(save.empty());
  }

  // A sidecar name is accepted only for its own character's base name.
  const auto dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const auto [sidecar, sidecar_ok] = sanitizeSidecarFilename(name, base);
  if (sidecar_ok) {
    FUZZ_CHECK(sidecar == name);
    FUZZ_CHECK(safeBasename(name));
    FUZZ_CHECK(validSidecarExt(std::string_view(name).substr(base.size())));
    FUZZ_CHECK(!sanitizeSidecarFilename(name, base + "x").second);
  }
  return 0;
}
