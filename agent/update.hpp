// The self-update's records and the pure parts of a check: the update
// manifest, the version grammar and order, the choice of this platform's
// archive and its digest check, and the two bounded downloads.
//
// Nothing here logs, retries or keeps state; every function is safe on any
// thread. The watcher decides when to check and what to offer; the installer
// puts an archive in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vaultmere {

class HttpClient;

// One published archive of the update manifest.
struct UpdateFile {
  std::string OS;
  std::string Arch;
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string URL;
};

// The document published at the manifest address.
struct UpdateManifest {
  std::string Version;  // as written, untrimmed
  std::string ReleasedAt;
  std::vector<UpdateFile> Files;
};

enum updateUIState : int {
  updateNone = 0,
  updateAvailable = 1,
  updateFailed = 2,
};

// The built-in manifest address; `VAULTMERE_UPDATE_URL`, when set and not
// empty, replaces it.
inline constexpr const char* kDefaultUpdateManifestURL =
    "https://downloads.vaultmere.app/agent/latest/manifest.json";

// The environment's manifest address, or the built-in one.
[[nodiscard]] std::string updateManifestURLFromEnv();

inline constexpr std::size_t kMaxUpdateManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxUpdateArchiveBytes = std::size_t{64} << 20;
inline constexpr std::chrono::seconds kUpdateManifestDeadline{20};
inline constexpr std::chrono::seconds kUpdateArchiveDeadline{600};

// Decodes one JSON object (keys matched as the client's replies are); then
// "manifest missing version" when the version is blank, "manifest has no
// files" when no archive is listed. A decoding error comes back unchanged.
[[nodiscard]] Result<UpdateManifest> parseUpdateManifest(std::string_view bytes);

// Which of the manifest's archives this machine runs: those whose "os" is
// exactly `os` and, unless `arches` is empty, whose "arch" is exactly one of
// `arches`.
struct UpdatePlatform {
  std::string os;
  std::vector<std::string> arches;
  bool operator==(const UpdatePlatform&) const = default;
};

// The "arch" names a machine of this `uname -m` name runs: a processor goes
// by its Debian name and by its kernel name (x86_64 is "amd64" or "x86_64",
// aarch64 and arm64 are "arm64" or "aarch64"); any other by its own name.
[[nodiscard]] std::vector<std::string> updateArchNames(std::string_view machine);

// This machine's: on macOS "darwin" whatever the processor (one archive
// serves both); elsewhere "linux" with the machine's architecture names, or
// none at all (no archive) when the system cannot say.
[[nodiscard]] UpdatePlatform hostUpdatePlatform();

// The first archive for `platform`, in the manifest's order; absent when
// none is (and always for a platform without an os).
[[nodiscard]] std::optional<UpdateFile> chooseArtifact(const UpdateManifest& manifest,
                                                       const UpdatePlatform& platform);

// A parsed version: "v1.2.3.4-rc1" gives {1, 2, 3, 4, "rc1"}.
struct Semver {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::int64_t fourth = 0;
  std::string pre;
  bool operator==(const Semver&) const = default;
};

// The grammar `^v?(\d+)\.(\d+)\.(\d+)(?:\.(\d+))?(.*)$` after trimming white
// space, the last group not crossing a line break; one leading "-" is removed
// from the pre-release text. A number past the int64 range reads as its
// largest value. Absent when the text is no version.
[[nodiscard]] std::optional<Semver> parseSemver(std::string_view text);

// A comparison's sign (-1 left older, 0 same, +1 left newer) and whether the
// two could be compared at all.
struct VersionOrder {
  int sign = 0;
  bool comparable = false;
  bool operator==(const VersionOrder&) const = default;
};

[[nodiscard]] VersionOrder compareSemver(std::string_view left, std::string_view right);
// Pre-release texts: a release (empty) outranks any pre-release; equal
// prefixes with trailing numbers compare by number; otherwise byte order.
[[nodiscard]] int comparePre(std::string_view left, std::string_view right);

struct PreSplit {
  std::string prefix;
  std::int64_t number = 0;
  bool operator==(const PreSplit&) const = default;
};
// The text before its trailing ASCII digits and their value; absent when there
// are none or they do not fit an int64.
[[nodiscard]] std::optional<PreSplit> splitPre(std::string_view pre);

// "sha256 mismatch: got <computed>, want <expected>" unless the bytes' digest
// equals `expected` without regard to letter case.
[[nodiscard]] Status checkSHA256(std::string_view bytes, std::string_view expected);

// Where a manifest may come from: https anywhere, http only on a loopback host
// (the local stand-in). The SHA-256 that vouches for the archive comes from
// the manifest, so the manifest must not be open to a network attacker.
[[nodiscard]] Status checkManifestURL(std::string_view url);
// An archive address must be no weaker than its manifest's: https, or http on
// a loopback host when the manifest itself came that way.
[[nodiscard]] Status checkArtifactURL(std::string_view url, std::string_view manifest_url);

// One GET bound to `deadline`, with the agent's User-Agent and no
// credentials. A status outside 2xx is "HTTP <code>"; a body past `limit` is
// an error as soon as it passes it, and nothing beyond is read. Transport
// errors come back unchanged.
[[nodiscard]] Result<std::string> httpGet(std::chrono::milliseconds deadline, std::string_view url,
                                          const HttpClient& client, std::size_t limit);

// The manifest (20 s, 1 MiB), decoded; errors unwrapped.
[[nodiscard]] Result<UpdateManifest> fetchUpdateManifest(std::string_view url,
                                                         const HttpClient& client);
// The archive (600 s, 64 MiB); errors unwrapped.
[[nodiscard]] Result<std::string> downloadArtifact(std::string_view url, const HttpClient& client);

// The process-wide client for the update downloads: default settings and no
// timeout of its own, each request bounding itself.
[[nodiscard]] std::shared_ptr<const HttpClient> sharedUpdateClient();

}  // namespace vaultmere
