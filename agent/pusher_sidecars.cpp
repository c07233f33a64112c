// The map-file push: after a character's save is accepted, its changed
// explored-map files follow in one request; what could not be sent is tried
// again at the start of every later scan.
#include "client.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "loop_state.hpp"
#include "pusher.hpp"
#include "saves.hpp"
#include "status_board.hpp"
#include "sync.hpp"
#include "text.hpp"

namespace vaultmere {

namespace {

// Explored-map files are a few KiB; the bound only keeps a broken file from
// taking the memory.
constexpr std::uint64_t kMaxSidecarSize = 8 << 20;

std::string pushKey(const std::string& base) { return "__sidecar_push__" + base; }

}  // namespace

Result<std::vector<Pusher::LocalSidecar>> Pusher::collectSidecars(const std::string& dir,
                                                                  const std::string& base) {
  auto folder = Folder::open(dir);
  if (!folder) return fail(folder.error());
  auto names = folder->names();  // ascending by byte value
  if (!names) return fail(names.error());

  std::vector<LocalSidecar> found;
  for (std::string& name : *names) {
    const std::string name_base = sidecarBase(name);
    if (name_base != base || !validSidecarExt(std::string_view(name).substr(base.size()))) continue;
    // The one reader takes regular files only, without blocking: a folder, a
    // FIFO or a device named like a map file is unreadable and never hangs
    // the loop. It is left out of this attempt and taken again at the next.
    std::string data;
    if (!readFileInto(folder->fd(), name, kMaxSidecarSize, data)) continue;
    std::string sha = sha256Hex(data);
    found.push_back({std::move(name), std::move(sha), std::move(data)});
  }
  return found;
}

void Pusher::retryPendingSidecars() {
  if (ctx_.loop.pendingSidecars().empty()) return;
  // A copy: each push adds or removes its own entry while the pairs are visited.
  const auto pending = ctx_.loop.pendingSidecars();
  for (const auto& [base, character] : pending) pushSidecars(base, character);
}

void Pusher::pushSidecars(const std::string& base, const std::string& character) {
  LoopState& loop = ctx_.loop;
  auto sidecars = collectSidecars(loop.folder(), base);
  if (!sidecars) {
    loop.markSidecarRetry(base, character);
    return;
  }

  std::vector<SidecarFile> files;
  for (const LocalSidecar& s : *sidecars) {
    // A digest recorded in upper case is the same digest.
    if (equalFoldAscii(loop.lastSynced(s.name), s.sha)) continue;
    files.push_back({s.name, s.sha, base64Encode(s.data)});
  }
  sidecars->clear();  // the Base64 copies are all the request needs
  if (files.empty()) {
    loop.sidecarsSent(base);
    return;
  }

  ctx_.board.noteTransfer();
  auto reply = ctx_.client.UploadSidecars(character, files, ctx_.machine);
  if (!reply) {
    loop.logOnce(pushKey(base), base + ": map sidecar upload failed (" +
                                    displayText(reply.error().message(), 1000) + "); will retry");
    loop.markSidecarRetry(base, character);
    return;
  }
  if (!reply->Error.empty()) {
    loop.logOnce(pushKey(base), base + ": map sidecar upload rejected \u2014 " +
                                    displayText(reply->Error) + "; will retry");
    loop.markSidecarRetry(base, character);
    return;
  }
  for (const SidecarFile& f : files) loop.recordSynced(f.Filename, f.SHA256);
  loop.sidecarsSent(base);
  loop.logOnce(pushKey(base),
               base + ": synced " + std::to_string(files.size()) + " map sidecar(s)");
}

}  // namespace vaultmere
