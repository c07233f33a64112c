// The only way a pull writes into the saves folder: the name rules every name
// from the service passes before it becomes a path, the digest check every
// downloaded byte string passes before it is written, and the atomic
// replacement that first copies the replaced file into the backups folder.
//
// Plain functions without state, called on the watch loop's thread. Whether the
// game may be running is not tested here: callers ask the game guard first.
// Nothing here logs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "files.hpp"

namespace vaultmere {

// A name longer than this cannot be a file name on the systems the agent runs on.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A plain file name: not empty, valid UTF-8 without control characters or
// U+FFFD (the replacement for bytes that were not UTF-8), no
// "/" or "\", not starting with ".", at most 255 bytes, and its stem (the part
// before the first ".") not a reserved device name.
[[nodiscard]] bool safeBasename(std::string_view name);
// CON, PRN, AUX, NUL, COM1-COM9 or LPT1-LPT9, in any letter case.
[[nodiscard]] bool isReservedDeviceName(std::string_view stem);
// The name unchanged and true for a safe ".d2s" or ".d2i" name; "" and false otherwise.
[[nodiscard]] std::pair<std::string, bool> sanitizeFilename(std::string_view name);
// ".map" or ".ma0" to ".ma9", in any letter case.
[[nodiscard]] bool validSidecarExt(std::string_view ext);
// The name unchanged and true for a safe sidecar of the character whose save
// has the base name `base` (letter case included); "" and false otherwise.
[[nodiscard]] std::pair<std::string, bool> sanitizeSidecarFilename(std::string_view name,
                                                                   std::string_view base);

// Compares the bytes' SHA-256 with each non-empty expected digest, without
// regard to letter case: "sha mismatch for NAME: got X != expected Y" at the
// first that differs. Passes when every expected digest is empty.
[[nodiscard]] Status verifySHA(const std::string& name, std::string_view bytes,
                               const std::vector<std::string>& expected);

// Whether the text is a SHA-256 digest: 64 hexadecimal digits, either case.
[[nodiscard]] bool isSHA256Hex(std::string_view digest);

// Copies the file at `path` to `backups_dir`/`name`, as durably as a pulled
// save is written: a temporary file in the backups folder, flushed, renamed
// into place, and the folder flushed. The earlier backups of the name move
// down first (`name`.1 to `name`.2, … up to `name`.5, the oldest going; then
// `name` gets the second name `name`.1, so `name` holds a backup at every
// moment). Creates the backups folder (0755) when needed, and then flushes its
// parent. The copy is 0644.
[[nodiscard]] Status backupFile(const std::string& path, const std::string& backups_dir,
                                const std::string& name, const FileOps& ops = systemFileOps());

// Replaces `dir`/`name` with `bytes`: a copy of whatever is there goes to the
// backups folder first ("backup of NAME failed: ..."), then a ".vaultmere-*.tmp"
// file (0600) is written, flushed to stable storage, closed and renamed over
// the target, and the folder is flushed. On every failure the target is as it
// was and no temporary file is left, except a failure to flush the folder
// after the rename: the new content is then in place, the error says so and
// `failed_at` (when given) is `WriteStep::sync_folder`. `failed_at` tells the
// step of the target's write that failed; a failed backup leaves it `create`.
// Every file operation goes through `ops`.
[[nodiscard]] Status writeAtomic(const std::string& dir, const std::string& backups_dir,
                                 const std::string& name, std::string_view bytes,
                                 const FileOps& ops = systemFileOps(),
                                 WriteStep* failed_at = nullptr);

// Removes the temporary files that pulls and backups cut off by a crash or a
// kill left in the saves and backups folders; for the start of the process,
// before anything writes there. Errors are ignored.
void removePullLeftovers(const std::string& saves_dir, const std::string& backups_dir);

// Which names a pulled file may have: a save (".d2s" or ".d2i"), or a map
// file of the character whose save has the base name `sidecar_base`.
struct NameRule {
  // Empty for a save.
  std::string sidecar_base;

  [[nodiscard]] static NameRule save() { return {}; }
  [[nodiscard]] static NameRule sidecarOf(std::string base) { return {std::move(base)}; }
  // `sanitizeFilename` or `sanitizeSidecarFilename`, as the rule says.
  [[nodiscard]] bool allows(std::string_view name) const;
};

// A downloaded file that passed its checks. Refers to the caller's bytes,
// which must outlive it.
struct VerifiedPull {
  std::string name;
  std::string_view bytes;
  std::string sha;  // SHA-256 of `bytes`, lower-case hex
};

// The checks a pulled file passes before anything is written: the name rule
// ("rejected unsafe filename %q"), then its digest against the manifest's and
// the one delivered with it ("sha mismatch for NAME: got X != expected Y").
// The manifest's digest must be a real one (64 hexadecimal digits): bytes
// that nothing vouches for never replace a file.
[[nodiscard]] Result<VerifiedPull> verifyPull(const NameRule& rule, const std::string& name,
                                              std::string_view bytes,
                                              const std::string& manifest_sha,
                                              const std::string& delivered_sha);

// The only way a pull writes: `writeAtomic` of verified bytes, the replaced
// file backed up first.
[[nodiscard]] Status pullWrite(const std::string& saves_dir, const std::string& backups_dir,
                               const VerifiedPull& pulled, const FileOps& ops = systemFileOps(),
                               WriteStep* failed_at = nullptr);

}  // namespace vaultmere
