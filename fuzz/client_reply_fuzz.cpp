// Every decoder of a service reply body. The body is hostile input: each
// decoder sees the same bytes, which lets one corpus serve all of them.
#include <string>

#include "client.hpp"
#include "fuzz_target.hpp"

VAULTMERE_FUZZ_TARGET(client_reply) {
  using namespace vaultmere;
  const std::string_view body = fuzzText(data, size);

  (void)decodeSnapshotResponse(body);
  (void)decodeSidecarUploadResponse(body);
  (void)decodeSidecarDownloadResponse(body);

  (void)decodeManifest(body);

  // The error text is built from the body whatever it holds, and always
  // names the status first.
  const std::string message = apiErrorMessage(500, body);
  FUZZ_CHECK(message.starts_with("HTTP 500 - "));
  return 0;
}
