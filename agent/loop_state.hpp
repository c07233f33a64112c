// What only the watch loop's thread touches: the scan's view of the saves
// folder, what the service accepted, the once-only log lines, the map pushes
// still to retry, the sync state and the scan's read buffer. No lock: the
// loop thread alone owns it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "sync_state.hpp"

namespace vaultmere {

// What a scan saw of one file.
struct FileStat {
  std::int64_t Mtime = 0;  // nanoseconds since the epoch
  std::int64_t Size = 0;
  bool operator==(const FileStat&) const = default;
};

struct LoopState {
  explicit LoopState(SyncState state) : syncState(std::move(state)) {}

  // Full path -> what the last scan saw.
  std::unordered_map<std::string, FileStat> Pending;
  // Full path -> SHA-256 (lower-case hex) of the content last accepted or pulled.
  std::unordered_map<std::string, std::string> Uploaded;
  // Log key -> the last line logged under it.
  std::map<std::string, std::string> lastLine;
  // A character's base file name -> its name, for map pushes still to retry.
  std::map<std::string, std::string> pendingSidecars;
  SyncState syncState;
  // Reused across files: the scan reads every stable save on every pass.
  std::string readBuffer;

  // Logs the line unless it is the last one logged under the key.
  void logOnce(const std::string& key, const std::string& line);
  // A new saves folder: every file starts unseen. The sync state and the
  // map pushes still to retry are about names, and stay.
  void forgetFolder();
};

}  // namespace vaultmere
