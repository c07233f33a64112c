// config.json as the agent reads it at start: the user may have edited it.
#include "config.hpp"
#include "fuzz_target.hpp"
#include "json.hpp"

VAULTMERE_FUZZ_TARGET(config) {
  using namespace vaultmere;
  auto config = decodeConfig(fuzzText(data, size));
  if (!config) return 0;

  // A configuration that was read can be saved and read back unchanged,
  // unless its interval has no JSON spelling (then saving refuses it).
  if (!formatJsonNumber(config->PollInterval)) return 0;
  auto again = decodeConfig(encodeConfig(*config));
  FUZZ_CHECK(again.has_value());
  if (!again) return 0;
  FUZZ_CHECK(again->URL == config->URL);
  FUZZ_CHECK(again->Token == config->Token);
  FUZZ_CHECK(again->SavesDir == config->SavesDir);
  FUZZ_CHECK(again->PollInterval == config->PollInterval);
  FUZZ_CHECK(again->SyncMode == config->SyncMode);
  FUZZ_CHECK(again->SyncMapFiles == config->SyncMapFiles);
  FUZZ_CHECK(again->StartAtLogin == config->StartAtLogin);
  return 0;
}
