// The pull evaluation: which of the service's saves are newer here, which are
// in conflict, and which local files already match and are adopted into the
// sync state. A pure function of the manifest, the local digests and the sync
// state, so the decisions can be checked without a service or a disk; the
// watcher fetches, reads, logs and records around it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client.hpp"

namespace vaultmere {

enum SyncDecision : int {
  DecisionInSync = 0,
  DecisionServerNewer = 1,
  DecisionLocalMissing = 2,
  DecisionConflict = 3,
  DecisionLocalNewer = 4,
  DecisionSidecarsOnly = 5,
};

// One save that needs action: `DecisionServerNewer` (a missing local file
// included), `DecisionConflict` or `DecisionSidecarsOnly`.
struct candidate {
  ManifestEntry entry;
  SyncDecision decision = DecisionInSync;
  std::string filename;  // the entry's name, which passed the file-name rules
  // The local save's digest as the evaluation saw it; absent when it could not
  // be read. A pull replaces the file only while it still has this digest.
  std::optional<std::string> local_sha;
};

// The first row that holds decides; digests compare byte for byte, so letter
// case counts and "" equals only "". `local` absent: no readable local file.
[[nodiscard]] SyncDecision decide(const std::optional<std::string>& local,
                                  const std::string& server, const std::string& last_sync);

// What the evaluation needs to know of the saves folder.
struct LocalView {
  // The SHA-256 (lower-case hex) of the named file in the saves folder;
  // absent when it cannot be read.
  std::function<std::optional<std::string>(const std::string&)> sha;
  // Whether the folder takes names that differ only in letter case for one file.
  bool ignores_case = false;
  // The folder's entries; consulted only when it ignores case.
  std::vector<std::string> names;
};

// A line for the once-only log.
struct PullNotice {
  std::string key;
  std::string line;
};

struct Evaluation {
  // Characters first, then shared stashes, each in manifest order.
  std::vector<candidate> candidates;
  // Every listed name that passed the file-name rules, whatever its decision.
  std::set<std::string> listed;
  // Name -> the service's digest, for local files that already match it while
  // their record says otherwise: saves, and (with map sync on) the map files
  // that a character's entry lists.
  std::map<std::string, std::string> adopted;
  // Names refused here, and why: unsafe, listed twice, or a letter-case twin
  // of a local file in a folder that ignores case.
  std::vector<PullNotice> notices;
  // The safe names left alone because they are listed twice or have a
  // letter-case twin: the run must not call the folder up to date.
  std::set<std::string> left_alone;
};

// The listed names a pull must leave alone because acting on them would act
// twice on one file: a name listed more than once or, where the folder ignores
// letter case, one that another listed name or a local file matches only
// without regard to case. Saves and map files are held to the same rule.
class SameFileNames {
 public:
  // Takes from `local` whether the folder ignores case and, if so, its entries.
  explicit SameFileNames(const LocalView& local);
  // Counts one listing of a name that passed its name rules.
  void list(const std::string& name);
  // Once every listing is counted: the line that says why `name` is left
  // alone ("Ignoring NAME: ..."), or none when it may be acted on.
  [[nodiscard]] std::optional<std::string> whyLeftAlone(const std::string& name) const;

 private:
  [[nodiscard]] std::string key(const std::string& name) const;

  bool ignores_case_;
  // Same-file key -> how often it is listed.
  std::map<std::string, int> listings_;
  // Same-file key -> the local entry's name; only where the folder ignores case.
  std::map<std::string, std::string> local_by_key_;
};

// Decides every listed save. `last_sync` is the sync state's map. A name the
// manifest lists twice (under either list) or, where the folder ignores case,
// a name that matches another listed or local name only without regard to
// case, is left alone: writing it would act twice on one file.
[[nodiscard]] Evaluation evaluateManifest(const Manifest& manifest, const LocalView& local,
                                          const std::map<std::string, std::string>& last_sync,
                                          bool map_sync);

// Whether any of the character's listed map sidecars is missing locally or
// differs (without regard to letter case). False for a non-character name or
// an entry without sidecars; listed names that fail the rules are passed over.
[[nodiscard]] bool sidecarsDiffer(const std::string& name, const ManifestEntry& entry,
                                  const LocalView& local);

// What a pull does with the map files that one character's entry lists.
struct MapFilePlan {
  struct Wanted {
    std::string sha;                  // as the service lists it
    std::optional<std::string> seen;  // the local digest when compared; absent: no file
  };
  // Missing here, or unchanged here since the last sync: the service's copy
  // comes down. By name.
  std::map<std::string, Wanted> wanted;
  // Changed here since the last sync, to something the service does not hold:
  // kept, for the character's next map push. In listing order.
  std::vector<std::string> changed_here;
  // Listed names that fail the map-file name rules, in listing order.
  std::vector<std::string> unsafe;
  // Listed names left alone as letter-case twins; `key` is the listed name.
  std::vector<PullNotice> left_alone;
};

// Compares the map files that `entry` lists for the character save `name`
// with the local files and `last_sync`, digests without regard to letter
// case. Each name is read once; a later listing of a name already compared is
// passed over. A local file that differs from the service's copy is a local
// change only when the sync state records the name and the file no longer
// holds that: a file never synced has no change of its own to keep, and the
// service's copy replaces it (with a backup) as before. Empty for a
// non-character name.
[[nodiscard]] MapFilePlan planMapFiles(const std::string& name, const ManifestEntry& entry,
                                       const LocalView& local,
                                       const std::map<std::string, std::string>& last_sync);

// The candidates' file names joined with ", ", in order.
[[nodiscard]] std::string candidateNames(const std::vector<candidate>& candidates);

// The names a confirmation dialog lists: the first ones in order, as many as
// fit a screenful (at most 20, and at most about 1,000 bytes of names, the
// first always), then how many more there are: "A.d2s, B.d2s, … and 19,980
// more". All of them when they fit.
[[nodiscard]] std::string confirmationNames(const std::vector<candidate>& candidates);

// How many candidates are pulls or conflicts (sidecar-only ones do not count).
[[nodiscard]] int newerCount(const std::vector<candidate>& candidates);

}  // namespace vaultmere
