// The sync state: file name -> SHA-256 last known to be the same here and on
// the service, kept in "sync_state.json" in the agent's folder.
//
// No lock: loaded before the watch loop starts, then used by the loop thread
// alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vaultmere {

// How the temporary file of a sync state being written begins.
inline constexpr std::string_view kSyncStateTempPrefix = ".sync_state-";

class SyncState {
 public:
  // An empty path keeps the state in memory only.
  explicit SyncState(std::string path = {}) : path_(std::move(path)) {}

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::map<std::string, std::string>& files() const { return files_; }

  [[nodiscard]] std::optional<std::string> Get(const std::string& name) const;
  void set(const std::string& name, std::string sha256) { files_[name] = std::move(sha256); }

  // Writes the whole map atomically; with an empty path does nothing.
  [[nodiscard]] Status save() const;

 private:
  friend SyncState LoadSyncState(const std::string& path);
  std::string path_;
  std::map<std::string, std::string> files_;  // ordered by byte value, as the file lists them
};

// "sync_state.json" in the agent's folder, or the folder's error.
[[nodiscard]] Result<std::string> SyncStatePath();

// Never fails: a missing, unreadable or malformed file gives an empty state.
SyncState LoadSyncState(const std::string& path);

// The file's exact text: keys ascending, two-space indent, no final newline.
[[nodiscard]] std::string encodeSyncState(const std::map<std::string, std::string>& files);

}  // namespace vaultmere
