// The map-file pull: a character's explored-map files follow its save down,
// or come down on their own when only they differ.
#include <map>
#include <set>

#include "client.hpp"
#include "crypto.hpp"
#include "loop_state.hpp"
#include "os.hpp"
#include "puller.hpp"
#include "saves.hpp"
#include "settings.hpp"
#include "status_board.hpp"
#include "sync.hpp"
#include "text.hpp"

namespace vaultmere {

void Puller::applySidecars(TimePoint start, const candidate& c) {
  LoopState& loop = ctx_.loop;
  StatusBoard& board = ctx_.board;
  const ManifestEntry& e = c.entry;
  const std::string& n = c.filename;
  if (!ctx_.settings.mapSyncEnabled() || e.SidecarsDownloadPath.empty() || e.Sidecars.empty()) {
    return;
  }
  if (saveKind(n) != SaveKind::character) return;
  const NameRule rule = NameRule::sidecarOf(sidecarBase(n));
  const std::string key = std::string(kSidecarKeyPrefix) + n;
  auto unsafe = [&](const std::string& listed) {
    loop.logOnce(key + "/" + listed,
                 "Ignoring unsafe sidecar name from server: " + displayText(listed));
  };

  struct Wanted {
    std::string sha;                  // as the manifest lists it
    std::optional<std::string> seen;  // the local digest when it was compared
  };
  std::map<std::string, Wanted> wanted;
  // Each name is read and hashed once, at its first listing, however often
  // the service repeats it.
  std::set<std::string> compared;
  for (const SidecarMeta& m : e.Sidecars) {
    if (!rule.allows(m.Filename)) {
      unsafe(m.Filename);
      continue;
    }
    if (!compared.insert(m.Filename).second) continue;
    auto local = localSHA(m.Filename);
    if (!local || !equalFoldAscii(*local, m.SHA256)) {
      wanted[m.Filename] = {m.SHA256, std::move(local)};
    }
  }
  if (wanted.empty()) {
    board.clearErr(key);
    return;
  }
  if (!guardAllowsWrite(start)) return;

  board.noteTransfer();
  auto reply = ctx_.client.DownloadSidecars(e.SidecarsDownloadPath);
  if (!reply) {
    loop.logOnce(key,
                 displayText(n) + ": sidecar download failed \u2014 " + errText(reply.error()));
    board.setErr(key, displayText(n) + ": map sidecar download failed");
    return;
  }

  // Where the folder ignores case, two names that differ only in case are one
  // file: only the first delivered may write it.
  auto ignores = folderIgnoresCase(loop.folder());
  const bool fold = !ignores || *ignores;
  std::set<std::string> written;
  for (const SidecarFile& f : reply->Files) {
    const std::string& s = f.Filename;
    if (!rule.allows(s)) {
      unsafe(s);
      continue;
    }
    auto it = wanted.find(s);
    if (it == wanted.end()) continue;
    const std::string file_key = std::string(kSidecarKeyPrefix) + s;
    const std::string shown = displayText(s);
    if (!written.insert(fold ? asciiLower(s) : s).second) continue;
    auto bytes = base64Decode(f.RawBase64);
    if (!bytes) {
      loop.logOnce(file_key, shown + ": sidecar payload could not be decoded");
      continue;
    }
    // Bytes that no real digest vouches for never replace a file.
    const std::string& listed_sha = it->second.sha;
    auto verified = verifyPull(rule, s, *bytes, listed_sha, f.SHA256);
    if (!verified) {
      loop.logOnce(file_key, shown + ": " + errText(verified.error()));
      continue;
    }
    // The game may have started during the download or an earlier write; it
    // then owns every file of the character, so the rest waits too.
    if (!guardAllowsWrite(start)) return;
    if (!unchangedSince(s, it->second.seen, localSHA(s))) continue;
    if (Status st = writePulled(file_key, *verified); !st) {
      loop.logOnce(file_key, shown + ": sidecar write aborted \u2014 " + errText(st.error()));
      continue;
    }
    loop.recordPulled(s, verified->sha, listed_sha);
    loop.logOnce(file_key, shown + ": map sidecar pulled from server (" +
                               displayText(listed_sha.substr(0, 7)) + ")");
  }
  board.clearErr(key);
}

}  // namespace vaultmere
