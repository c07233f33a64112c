// The map-sidecar pull: a character's explored-map files follow its save
// down, or come down on their own when only they differ.
#include <map>
#include <set>

#include "crypto.hpp"
#include "os.hpp"
#include "sync.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace vaultmere {

void Watcher::applySidecars(TimePoint start, const candidate& c) {
  const ManifestEntry& e = c.entry;
  const std::string& n = c.filename;
  if (!MapSyncEnabled() || e.SidecarsDownloadPath.empty() || e.Sidecars.empty()) return;
  const auto dot = n.rfind('.');
  if (dot == std::string::npos || !equalFoldAscii(std::string_view(n).substr(dot), ".d2s")) return;
  const std::string base = sidecarBase(n);
  const std::string key = "__sidecar__" + n;
  auto unsafe = [&](const std::string& listed) {
    logOnce(key + "/" + listed, "Ignoring unsafe sidecar name from server: " + displayText(listed));
  };

  struct Wanted {
    std::string sha;                  // as the manifest lists it
    std::optional<std::string> seen;  // the local digest when it was compared
  };
  std::map<std::string, Wanted> wanted;
  for (const SidecarMeta& m : e.Sidecars) {
    auto [s, ok] = sanitizeSidecarFilename(m.Filename, base);
    if (!ok) {
      unsafe(m.Filename);
      continue;
    }
    auto local = localSHA(s);
    if (!local || !equalFoldAscii(*local, m.SHA256)) wanted[s] = {m.SHA256, std::move(local)};
  }
  if (wanted.empty()) {
    clearErr(key);
    return;
  }
  if (!guardAllowsWrite(start)) return;

  noteTransfer();
  auto reply = client_->DownloadSidecars(e.SidecarsDownloadPath);
  if (!reply) {
    logOnce(key, displayText(n) + ": sidecar download failed \u2014 " +
                     displayText(reply.error().message(), 1000));
    setErr(key, displayText(n) + ": map sidecar download failed");
    return;
  }

  // Where the folder ignores case, two names that differ only in case are one
  // file: only the first delivered may write it.
  auto ignores = folderIgnoresCase(SavesDir());
  const bool fold = !ignores || *ignores;
  std::set<std::string> written;
  auto backups = backupsDir();
  for (const SidecarFile& f : reply->Files) {
    auto [s, ok] = sanitizeSidecarFilename(f.Filename, base);
    if (!ok) {
      unsafe(f.Filename);
      continue;
    }
    auto it = wanted.find(s);
    if (it == wanted.end()) continue;
    const std::string file_key = "__sidecar__" + s;
    const std::string shown = displayText(s);
    if (!written.insert(fold ? asciiLower(s) : s).second) continue;
    auto bytes = base64Decode(f.RawBase64);
    if (!bytes) {
      logOnce(file_key, shown + ": sidecar payload could not be decoded");
      continue;
    }
    // Bytes that no real digest vouches for never replace a file.
    const std::string& listed_sha = it->second.sha;
    Status verified = isSHA256Hex(listed_sha)
                          ? verifySHA(s, *bytes, {f.SHA256, listed_sha})
                          : fail("sha mismatch for " + s + ": got " + sha256Hex(*bytes) +
                                 " != expected " + listed_sha);
    if (!verified) {
      logOnce(file_key, shown + ": " + displayText(verified.error().message(), 1000));
      continue;
    }
    if (!unchangedSince(s, it->second.seen, localSHA(s))) continue;
    Status st = backups ? writeAtomic(SavesDir(), *backups, s, *bytes)
                        : wrapErr("backup of " + s + " failed", backups.error());
    if (!st) {
      logOnce(file_key,
              shown + ": sidecar write aborted \u2014 " + displayText(st.error().message(), 1000));
      continue;
    }
    recordPulled(s, sha256Hex(*bytes), listed_sha);
    logOnce(file_key, shown + ": map sidecar pulled from server (" +
                          displayText(listed_sha.substr(0, 7)) + ")");
  }
  clearErr(key);
}

}  // namespace vaultmere
