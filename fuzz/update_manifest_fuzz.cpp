// The update manifest as the download host serves it, and the version texts
// it carries: hostile input that decides what the agent offers to install.
#include <string>

#include "fuzz_target.hpp"
#include "text.hpp"
#include "update.hpp"

VAULTMERE_FUZZ_TARGET(update_manifest) {
  using namespace vaultmere;
  const std::string_view text = fuzzText(data, size);

  if (auto manifest = parseUpdateManifest(text)) {
    FUZZ_CHECK(!trimSpace(manifest->Version).empty());
    FUZZ_CHECK(!manifest->Files.empty());
    if (auto file = chooseArtifact(*manifest, {"darwin", {}})) FUZZ_CHECK(file->OS == "darwin");
    if (auto file = chooseArtifact(*manifest, {"linux", {"amd64", "x86_64"}})) {
      FUZZ_CHECK(file->OS == "linux" && (file->Arch == "amd64" || file->Arch == "x86_64"));
    }
    (void)compareSemver(manifest->Version, "v0.5.2");
  }

  // The order is antisymmetric and a version equals itself.
  const auto lines = fuzzLines(text);
  if (lines.size() >= 2) {
    const VersionOrder ab = compareSemver(lines[0], lines[1]);
    const VersionOrder ba = compareSemver(lines[1], lines[0]);
    FUZZ_CHECK(ab.comparable == ba.comparable);
    FUZZ_CHECK(ab.sign == -ba.sign);
    if (parseSemver(lines[0])) FUZZ_CHECK(compareSemver(lines[0], lines[0]).sign == 0);
  }
  return 0;
}
