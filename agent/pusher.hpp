// The push side: the scan of the saves folder, the snapshot upload and the
// map files that follow an accepted character. Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "loop_context.hpp"

namespace vaultmere {

struct SnapshotResponse;

class Pusher {
 public:
  explicit Pusher(const LoopContext& context) : ctx_(context) {}

  // One pass over the saves folder: every save that two scans in a row saw
  // unchanged, that passes its format check and whose content the service
  // does not hold yet, is uploaded. In two-way mode a save the last
  // evaluation found newer on the service (or in conflict) goes up only as a
  // copy that does not become current.
  void scan();

  // Sends one save as the service's current copy and records it when the
  // service accepts it; failures are logged and shown. Whether it was accepted.
  bool upload(const std::string& name, const std::string& bytes, const std::string& sha);

  // One map file as read from the saves folder.
  struct LocalSidecar {
    std::string name;  // within the saves folder
    std::string sha;   // SHA-256 of `data`, lower-case hex
    std::string data;
  };
  // The map files of the character whose save has the base name `base`, in
  // name order: ".map" or ".ma0"-".ma9" (any letter case) after exactly that
  // base. What is not a regular file or cannot be read is left out. An error
  // only when the folder cannot be listed.
  [[nodiscard]] static Result<std::vector<LocalSidecar>> collectSidecars(const std::string& dir,
                                                                         const std::string& base);

 private:
  // Sends one snapshot; a failure is logged under the save's key and shown.
  // The reply when the service accepted it.
  std::optional<SnapshotResponse> send(const std::string& name, const std::string& bytes,
                                       const std::string& sha, std::optional<bool> set_current);
  // Sends a save the service holds a newer copy of as one that does not
  // become current, and notes it so that the same content goes up once.
  void backUp(const std::string& name, const std::string& bytes, const std::string& sha);
  // Tries the characters whose map files could not be sent earlier.
  void retryPendingSidecars();
  // Sends the character's map files whose digest differs from the sync
  // state, all in one request; on any failure keeps the character for a retry.
  void pushSidecars(const std::string& base, const std::string& character);

  LoopContext ctx_;
};

}  // namespace vaultmere
