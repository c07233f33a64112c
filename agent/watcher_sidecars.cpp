// The map-sidecar push: after a character's save is accepted, its changed
// explored-map files follow in one request; what could not be sent is tried
// again at the start of every later scan.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "crypto.hpp"
#include "files.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace vaultmere {

namespace {

std::string pushKey(const std::string& base) { return "__sidecar_push__" + base; }

// ".map", or ".ma" and one digit, in any letter case.
bool mapSidecarExt(std::string_view ext) {
  if (ext.size() != 4) return false;
  if (equalFoldAscii(ext, ".map")) return true;
  return equalFoldAscii(ext.substr(0, 3), ".ma") && ext[3] >= '0' && ext[3] <= '9';
}

}  // namespace

Result<std::vector<Watcher::localSidecar>> Watcher::collectSidecars(const std::string& dir,
                                                                    const std::string& base) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("open " + dir + ": " + ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    const std::string ext = name.substr(sidecarBase(name).size());
    if (mapSidecarExt(ext) && sidecarBase(name) == base) names.push_back(std::move(name));
  }
  if (ec) return fail("read " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());

  std::vector<localSidecar> found;
  for (std::string& name : names) {
    const std::string path = joinPath(dir, name);
    // Only regular files (links followed): a folder, a FIFO or a device named
    // like a map file is unreadable, and reading one must never hang the loop.
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;
    auto data = readFile(path);
    if (!data) continue;  // left out of this attempt; taken again at the next one
    std::string sha = sha256Hex(*data);
    found.push_back({std::move(name), std::move(sha), std::move(*data)});
  }
  return found;
}

void Watcher::markSidecarRetry(const std::string& base, const std::string& character) {
  loop_.pendingSidecars[base] = character;
}

void Watcher::retryPendingSidecars() {
  if (loop_.pendingSidecars.empty()) return;
  // A copy: each push adds or removes its own entry while the pairs are visited.
  const auto pending = loop_.pendingSidecars;
  for (const auto& [base, character] : pending) pushSidecars(base, character);
}

void Watcher::pushSidecars(const std::string& base, const std::string& character) {
  auto sidecars = collectSidecars(SavesDir(), base);
  if (!sidecars) {
    markSidecarRetry(base, character);
    return;
  }

  std::vector<SidecarFile> files;
  for (const localSidecar& s : *sidecars) {
    // A digest recorded in upper case is the same digest.
    if (equalFoldAscii(lastSyncSHA(s.name), s.sha)) continue;
    files.push_back({s.name, s.sha, base64Encode(s.data)});
  }
  sidecars->clear();  // the Base64 copies are all the request needs
  if (files.empty()) {
    loop_.pendingSidecars.erase(base);
    return;
  }

  noteTransfer();
  auto reply = client_->UploadSidecars(character, files, machine_);
  if (!reply) {
    logOnce(pushKey(base), base + ": map sidecar upload failed (" +
                               displayText(reply.error().message(), 1000) + "); will retry");
    markSidecarRetry(base, character);
    return;
  }
  if (!reply->Error.empty()) {
    logOnce(pushKey(base), base + ": map sidecar upload rejected \u2014 " +
                               displayText(reply->Error) + "; will retry");
    markSidecarRetry(base, character);
    return;
  }
  for (const SidecarFile& f : files) recordSync(f.Filename, f.SHA256);
  loop_.pendingSidecars.erase(base);
  logOnce(pushKey(base), base + ": synced " + std::to_string(files.size()) + " map sidecar(s)");
}

}  // namespace vaultmere
