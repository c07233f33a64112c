// The pull side: the periodic count of newer saves, and the pull run with its
// confirmation, conflict choices, verified downloads, backed-up writes and
// the map files that follow a character. Loop thread only.
//
// A pull walks forward: evaluate -> confirm -> guard -> download -> verify ->
// guard again -> unchanged on disk -> back up and write -> record -> map files.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error.hpp"
#include "loop_context.hpp"
#include "pull.hpp"

namespace vaultmere {

class Pusher;
struct VerifiedPull;

// Status-board and log keys of the pull. Map-file entries are the file's (or
// its character's save's) name after the prefix.
inline constexpr std::string_view kManifestKey = "__manifest__";
inline constexpr std::string_view kPullKey = "__pull__";
inline constexpr std::string_view kSidecarKeyPrefix = "__sidecar__";
// The log key of a local file that could not be read: the file's name after it.
inline constexpr std::string_view kReadKeyPrefix = "__read__";

class Puller {
 public:
  // "Keep local" sends the local copy through `pusher`, which must outlive this.
  Puller(const LoopContext& context, Pusher& pusher) : ctx_(context), pusher_(pusher) {}

  // The periodic check: counts the service's newer saves and says so; in
  // two-way mode and while not paused only.
  void periodicSyncCheck();
  // The pull run the user asked for; in two-way mode only. It stops before
  // its next save once the mode is no longer two-way, the agent stops, or its
  // transfers have held the loop for the seams' `periods.pull_hold`; what it
  // did not reach is left for the next run, and the log says which.
  void runPull();
  // Makes a running pull stop before its next save, and every later one end
  // at once. Any thread.
  void stop() { stopping_ = true; }

  // The agent's own backups folder. Never a shared temporary folder: without
  // the agent's folder there is nowhere private to keep a copy.
  [[nodiscard]] static Result<std::string> backupsDir();

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  [[nodiscard]] bool twoWay() const;
  // Fetches the manifest and decides every listed save; logs the names it
  // refuses, records the local files that already match, and tells the scan
  // which saves the service holds newer. The manifest's error comes back
  // unchanged.
  [[nodiscard]] Result<Evaluation> evaluate();
  // The digest of the saves folder's file of that name; absent when it cannot
  // be read (missing, not permitted, not a regular file, too large).
  [[nodiscard]] std::optional<std::string> localSHA(const std::string& name) const;
  // The saves folder as a pull compares with it: each name read and hashed at
  // most once per view, and the folder's entries where it ignores case (or
  // cannot say), for the letter-case twins.
  [[nodiscard]] LocalView localView() const;
  // Reports the count of newer saves; does nothing on any error. Gives the
  // count.
  std::optional<int> refreshNewer();
  void reportPullError(const Error& err);
  // Drops registry entries of files the service no longer lists.
  void pruneFileErrs(const std::set<std::string>& listed);
  // True when a pulled file may be written now; refusals are logged and shown.
  [[nodiscard]] bool guardAllowsWrite(TimePoint reference);
  // True when the file's digest `now` is the one the evaluation saw; otherwise
  // logs that it changed and leaves it for the next run.
  [[nodiscard]] bool unchangedSince(const std::string& name, const std::optional<std::string>& seen,
                                    const std::optional<std::string>& now);

  // Downloads, verifies and writes one save, then its map files.
  void applyCandidate(TimePoint start, const candidate& c);
  // "Use server": the local copy goes to the service as a non-current backup first.
  void useServer(TimePoint start, const candidate& c);
  // "Keep local": uploads the local copy, only when it is a complete save.
  void pushLocalNow(const candidate& c);
  // Backs up what the file holds and writes the verified bytes in its place.
  // A folder flush that fails after the rename leaves the new content in
  // place: that is a write like any other, and its error is logged under
  // `key` as what it is.
  [[nodiscard]] Status writePulled(const std::string& key, const VerifiedPull& pulled);
  // Brings down the character's map files that differ from the service's,
  // but for those changed here since their last sync: they stay, and the
  // character is queued for the next map push.
  void applySidecars(TimePoint start, const candidate& c);

  LoopContext ctx_;
  Pusher& pusher_;
  std::atomic<bool> stopping_ = false;
};

}  // namespace vaultmere
