// The map-file pull: a character's explored-map files follow its save down,
// or come down on their own when only they differ.
#include <set>

#include "client.hpp"
#include "crypto.hpp"
#include "loop_state.hpp"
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
  const std::string base = sidecarBase(n);
  const NameRule rule = NameRule::sidecarOf(base);
  const std::string key = std::string(kSidecarKeyPrefix) + n;
  auto unsafe = [&](const std::string& listed) {
    loop.logOnce(key + "/" + listed,
                 "Ignoring unsafe sidecar name from server: " + displayText(listed));
  };

  const LocalView view = localView();
  MapFilePlan plan = planMapFiles(n, e, view, loop.synced());
  for (const std::string& listed : plan.unsafe) unsafe(listed);
  for (const PullNotice& twin : plan.left_alone) loop.logOnce(key + "/" + twin.key, twin.line);
  for (const std::string& s : plan.changed_here) {
    loop.logOnce(
        std::string(kSidecarKeyPrefix) + s,
        displayText(s) + ": map sidecar changed locally \u2014 not pulled, queued for upload");
  }
  // Nothing else may send them: the save's upload, which takes its map files
  // along, comes only when the save changes, and the retry queue does not
  // outlive the process.
  if (!plan.changed_here.empty()) loop.queueSidecarPush(base, e.Name.empty() ? base : e.Name);

  const auto& wanted = plan.wanted;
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
  const bool fold = view.ignores_case;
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
