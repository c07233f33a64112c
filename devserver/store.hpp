// What the stand-in service keeps in its data folder: file contents stored by
// their SHA-256 under "blobs/", and one index file "index.json" naming them.
// Names that came with requests live only inside the index, never in a path.
// All operations are safe on any thread; writes are serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace vaultmere::devserver {

// One uploaded save, current or kept as a backup.
struct SaveRecord {
  std::string filename;
  std::string name;     // the character's or stash's name
  std::string mode;     // "softcore" or "hardcore"
  std::string variant;  // a label: "expansion", "classic" or "shared"
  std::string sha256;   // lower case
  int64_t size = 0;
  std::string synced_at;  // RFC 3339, UTC
  std::string source_machine;
};

// One map sidecar of a character.
struct SidecarRecord {
  std::string filename;
  std::string sha256;  // lower case
  int64_t size = 0;
};

// A sidecar handed in for storing, with its content.
struct SidecarUpload {
  std::string filename;
  std::string bytes;
};

class Store {
 public:
  // Opens (creating when missing) the data folder and reads its index. An
  // index that cannot be read or does not parse is an error: the folder is
  // left as it is rather than overwritten.
  [[nodiscard]] static Result<std::unique_ptr<Store>> open(const std::string& dir);

  // Stores `bytes` and records `record` (its sha256 and size are filled in
  // here). `set_current` makes it the current save of its file name, else it is
  // kept as a backup only. Gives "stored", or "unchanged" when the current
  // save already had these bytes. On error nothing is recorded.
  [[nodiscard]] Result<std::string> putSave(SaveRecord record, const std::string& bytes,
                                            bool set_current);

  [[nodiscard]] std::vector<SaveRecord> currentSaves() const;
  [[nodiscard]] std::optional<SaveRecord> currentSave(const std::string& filename) const;
  [[nodiscard]] std::vector<SaveRecord> backups() const;

  // Stores all files of one upload, or none. Gives one status per file, in
  // order: "stored" or "unchanged".
  [[nodiscard]] Result<std::vector<std::string>> putSidecars(
      const std::string& character, const std::vector<SidecarUpload>& files);
  [[nodiscard]] std::vector<SidecarRecord> sidecars(const std::string& character) const;

  // The stored bytes of a digest, checked against it.
  [[nodiscard]] Result<std::string> readBlob(const std::string& sha256) const;

 private:
  struct State {
    std::vector<SaveRecord> current;  // one per file name
    std::vector<SaveRecord> backups;
    std::vector<std::pair<std::string, std::vector<SidecarRecord>>> sidecars;  // by character
  };

  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  [[nodiscard]] Status writeBlob(const std::string& sha256, const std::string& bytes) const;
  [[nodiscard]] Status writeIndex(const State& state) const;
  [[nodiscard]] std::string blobPath(const std::string& sha256) const;

  const std::string dir_;
  mutable std::mutex mu_;  // guards state_ and serialises writes to the folder
  State state_;
};

}  // namespace vaultmere::devserver
