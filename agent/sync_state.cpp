#include "sync_state.hpp"

#include <cstdint>

#include "config.hpp"
#include "files.hpp"
#include "json.hpp"
#include "log.hpp"

namespace vaultmere {
namespace {

// About a hundred bytes an entry: room for some 150,000 files, far more than
// any saves folder holds, and still a bounded read at start-up.
constexpr std::uint64_t kMaxSyncStateSize = 16 << 20;

}  // namespace

std::optional<std::string> SyncState::Get(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::string encodeSyncState(const std::map<std::string, std::string>& files) {
  JsonObject obj;
  obj.reserve(files.size());
  for (const auto& [name, sha] : files) obj.emplace_back(name, JsonValue(sha));
  return writeJson(JsonValue(std::move(obj)), 2);
}

Status SyncState::save() const {
  if (path_.empty()) return {};
  return writeFileAtomic(path_, encodeSyncState(files_), {.temp_prefix = std::string(kSyncStateTempPrefix)});
}

Result<std::string> SyncStatePath() {
  auto dir = ConfigDir();
  if (!dir) return fail(dir.error());
  return joinPath(*dir, "sync_state.json");
}

namespace {

using FileDigests = std::map<std::string, std::string>;

// Every member is a file name; its value must be a digest text.
void syncStateFields(JsonFields& f, FileDigests& files) { f.rest(files); }

}  // namespace

SyncState LoadSyncState(const std::string& path) {
  SyncState state(path);
  if (path.empty()) return state;
  auto text = readFile(path, kMaxSyncStateSize);
  if (!text) {
    // Missing is a first run. Otherwise the records are there but out of
    // reach: every save then looks never synced, and the log says why.
    if (!text.error().is(ErrorKind::not_found)) {
      logLine("Could not read sync state: " + errText(text.error()));
    }
    return state;
  }
  // "null", another value and damage alike give an empty map.
  auto files = decodeJsonRecord<FileDigests, syncStateFields>(*text, {.repair_utf8 = false});
  if (!files) return state;
  state.files_ = std::move(*files);
  return state;
}

}  // namespace vaultmere
