// What only the watch loop's thread touches: the saves folder the loop works
// on, the scan's view of it, what the service accepted, the sync state, the
// once-only log lines, the map pushes still to retry and the scan's read
// buffer. No lock: the loop thread alone owns it.
//
// This is the one place a save's name becomes a path and a map key, and the
// records of one file (`Pending`, `Uploaded`, the sync state) change together
// through the `record*` operations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sync_state.hpp"

namespace vaultmere {

// What a scan saw of one file.
struct FileStat {
  std::int64_t Mtime = 0;  // nanoseconds since the epoch
  std::int64_t Size = 0;
  bool operator==(const FileStat&) const = default;
};

class LoopState {
 public:
  LoopState(const std::string& folder, SyncState state);

  // ---- The folder and its names ----
  [[nodiscard]] const std::string& folder() const { return folder_; }
  // The path of the folder's entry `name` (a plain file name, no separator).
  [[nodiscard]] std::string path(std::string_view name) const;
  // A new saves folder: every file starts unseen. The sync state and the map
  // pushes still to retry are about names, and stay.
  void changeFolder(const std::string& folder);

  // ---- What the scan saw and what the service holds ----
  // Notes what this scan saw of `name`; true when the previous scan saw the
  // same, so the file is not being written.
  [[nodiscard]] bool seenStable(const std::string& name, const FileStat& seen);
  // Whether `sha` is what the service last accepted or the pull last wrote.
  [[nodiscard]] bool uploadedAs(const std::string& name, const std::string& sha) const;
  // The digest the sync state records for `name`, "" when none.
  [[nodiscard]] std::string lastSynced(const std::string& name) const;
  [[nodiscard]] const std::map<std::string, std::string>& synced() const {
    return sync_state_.files();
  }

  // ---- What the last evaluation of the service's saves found (two-way) ----
  // Replaces what an earlier evaluation found: the names the service lists,
  // and of those the ones it holds newer than the last sync or in conflict.
  void noteEvaluated(std::set<std::string> listed, std::set<std::string> newer);
  // Whether the service has seen `sha` for `name`: it is the last-synced
  // digest, and the service still lists the name (or has not been asked yet).
  // Sending it again as current would undo a newer save of another machine.
  [[nodiscard]] bool serviceHasSeen(const std::string& name, const std::string& sha) const;
  // Whether the service holds a newer copy of `name`, or one in conflict, that
  // no pull has resolved yet: a local change goes up as a copy that does not
  // become current.
  [[nodiscard]] bool heldBack(const std::string& name) const { return held_back_.contains(name); }
  // Whether `sha` already went up as such a copy of `name`.
  [[nodiscard]] bool backedUpAs(const std::string& name, const std::string& sha) const;
  void recordBackedUp(const std::string& name, const std::string& sha) { backed_up_[name] = sha; }

  // ---- Records (each saves the sync state; a failure is logged) ----
  // The service accepted `sha` for the save `name` as its current copy.
  void recordUploaded(const std::string& name, const std::string& sha);
  // A pull wrote `name`: `written_sha` (of the bytes on disk, lower case) is
  // what the scan compares with, `service_sha` (as the service spelled it)
  // goes into the sync state. The file's time and size as written make the
  // next scan see it as stable.
  void recordPulled(const std::string& name, const std::string& written_sha,
                    const std::string& service_sha);
  // `name` and the service hold the same `sha` (a local file that matched, a
  // map file sent).
  void recordSynced(const std::string& name, const std::string& sha);

  // ---- Map pushes still to retry: base name -> the character's name ----
  [[nodiscard]] const std::map<std::string, std::string>& pendingSidecars() const {
    return pending_sidecars_;
  }
  void markSidecarRetry(const std::string& base, const std::string& character) {
    pending_sidecars_[base] = character;
  }
  // Queues the character for the next map push unless it waits already: the
  // name an accepted upload reported stays.
  void queueSidecarPush(const std::string& base, const std::string& character) {
    pending_sidecars_.try_emplace(base, character);
  }
  void sidecarsSent(const std::string& base) { pending_sidecars_.erase(base); }

  // Logs the line unless it is the last one logged under the key.
  void logOnce(const std::string& key, const std::string& line);

  // Reused across files: the scan reads every stable save on every pass.
  [[nodiscard]] std::string& readBuffer() { return read_buffer_; }

 private:
  std::string folder_;
  // The folder with one trailing separator: names from a listing hold no
  // separator, so a path is plain concatenation.
  std::string prefix_;
  // Name -> what the last scan saw.
  std::unordered_map<std::string, FileStat> pending_;
  // Name -> SHA-256 (lower-case hex) of the content last accepted or pulled.
  std::unordered_map<std::string, std::string> uploaded_;
  // The names the last evaluation found listed; absent before the first one.
  std::optional<std::set<std::string>> listed_;
  // The names the last evaluation found newer on the service or in conflict,
  // less those a pull or an accepted upload has resolved since.
  std::set<std::string> held_back_;
  // Name -> SHA-256 of the content last sent up as a copy that is not current.
  std::unordered_map<std::string, std::string> backed_up_;
  // Log key -> the last line logged under it.
  std::map<std::string, std::string> last_line_;
  std::map<std::string, std::string> pending_sidecars_;
  SyncState sync_state_;
  std::string read_buffer_;
};

// The sync state from its usual place; empty when that cannot be found.
[[nodiscard]] SyncState loadSyncStateOrEmpty();

}  // namespace vaultmere
