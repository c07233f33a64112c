// The API client of the Vaultmere sync service.
//
// The client never logs and never retries; every failure goes back to the
// caller. JSON replies are read up to 16 MiB and a downloaded save up to
// 32 MiB; a longer one is a failure to read the body, before anything is
// decoded. Records hold the service's texts as sent, with bytes that
// are not UTF-8 replaced by U+FFFD: escape them before showing them. A refusal by the service is a
// reply whose `Error` is set, not an error. All exchanges run on the watch loop's thread;
// `SetToken` may be called from any thread meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http.hpp"

namespace vaultmere {

struct SnapshotRequest {
  std::string RawBase64;
  std::string SHA256;
  std::string SourceMachine;
  std::string Filename;
  std::optional<bool> SetCurrent;
};

struct SharedStashInfo {
  std::string Mode;
  std::int64_t ItemCount = 0;
};

struct CharacterInfo {
  std::string Name;
  std::int64_t Level = 0;
};

struct SnapshotResponse {
  std::string Status;
  std::optional<SharedStashInfo> SharedStash;
  std::optional<CharacterInfo> Character;
  std::string Error;
};

struct SidecarMeta {
  std::string Filename;
  std::string SHA256;
  std::int64_t Size = 0;
};

struct ManifestEntry {
  std::string Name;
  std::string Mode;
  std::string Variant;
  std::string Filename;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string SyncedAt;
  std::string SourceMachine;
  std::optional<std::string> HeldBy;
  std::string DownloadPath;
  std::vector<SidecarMeta> Sidecars;
  std::string SidecarsDownloadPath;
};

struct Manifest {
  std::vector<ManifestEntry> Characters;
  std::vector<ManifestEntry> SharedStashes;
};

struct SidecarFile {
  std::string Filename;
  std::string SHA256;
  std::string RawBase64;
};

struct SidecarUploadFileStatus {
  std::string Filename;
  std::string Status;
};

struct SidecarUploadResponse {
  std::string Status;
  std::vector<SidecarUploadFileStatus> Files;
  std::string Error;
  std::string Filename;
};

struct SidecarDownloadResponse {
  std::vector<SidecarFile> Files;
};

struct DownloadResult {
  std::string bytes;
  std::string sha256_header;  // the reply's "X-Sha256", empty when absent
};

class Client {
 public:
  Client(std::string url, std::string token, std::shared_ptr<const HttpClient> http);

  // The base URL; set at construction and only read afterwards.
  const std::string URL;

  // Later requests carry the new token; a request already built keeps the old.
  void SetToken(std::string token);
  [[nodiscard]] std::string token() const;

  // POST /api/v1/snapshots. A non-2xx reply is a response with `Error` set.
  [[nodiscard]] Result<SnapshotResponse> uploadSnapshot(std::string_view filename,
                                                        std::string_view raw,
                                                        std::string_view sha256,
                                                        std::optional<bool> set_current,
                                                        std::string_view machine) const;

  // GET /api/v1/sync. A 503 is an error of kind `pull_disabled`, found
  // through any context a caller wraps around it (`Error::is`).
  [[nodiscard]] Result<Manifest> FetchManifest() const;
  // GET of a path from the manifest, on the base URL's host. The bytes are not
  // verified here: the caller checks them against the digests. A redirect to
  // another origin is followed without the token.
  [[nodiscard]] Result<DownloadResult> Download(std::string_view path) const;
  // PUT <base path>/api/v1/characters/<character>/sidecars, the name taken as
  // an already escaped segment. A non-2xx reply is a response with `Error`
  // set; a redirect to another origin is an error, never a stored upload.
  [[nodiscard]] Result<SidecarUploadResponse> UploadSidecars(std::string_view character,
                                                             const std::vector<SidecarFile>& files,
                                                             std::string_view machine) const;
  // GET of the sidecars path from the manifest, like `Download`.
  [[nodiscard]] Result<SidecarDownloadResponse> DownloadSidecars(std::string_view path) const;

  // A GET for scheme://host[:port] + path (the path verbatim, query included),
  // with the common headers. Nothing is sent.
  [[nodiscard]] Result<HttpRequest> authGet(std::string_view path) const;
  // Sets "Authorization", "User-Agent" and "Accept-Language".
  void setCommonHeaders(HttpRequest& request) const;

 private:
  // Prepares and sends a GET for the path; a transport failure is wrapped
  // with `transport_context`, a reply whose body could not be read with
  // `body_context`, a failure of authGet is returned unchanged.
  [[nodiscard]] Result<HttpResponse> get(std::string_view path, std::string_view transport_context,
                                         std::string_view body_context, std::size_t max_body) const;

  std::shared_ptr<const HttpClient> http_;
  mutable std::mutex token_mu_;  // guards token_
  std::string token_;
};

// "HTTP <status> - <the body's "error" text, or its first 120 bytes>".
[[nodiscard]] std::string apiErrorMessage(long status, std::string_view body);

// The request bodies and reply records as the service speaks them.
[[nodiscard]] std::string encodeSnapshotRequest(const SnapshotRequest& request);
[[nodiscard]] Result<SnapshotResponse> decodeSnapshotResponse(std::string_view body);
[[nodiscard]] Result<Manifest> decodeManifest(std::string_view body);
[[nodiscard]] Result<SidecarUploadResponse> decodeSidecarUploadResponse(std::string_view body);
[[nodiscard]] Result<SidecarDownloadResponse> decodeSidecarDownloadResponse(std::string_view body);

}  // namespace vaultmere
