// Installing a downloaded update archive in place of the running copy, and
// removing what an earlier installation left behind.
//
// The archive holds, at its top level, a folder whose name ends in ".app";
// the executable lies in its "Contents/MacOS/" folder. An agent inside an app
// bundle has the whole bundle swapped (the old one kept beside it as
// "<bundle>.vm-backup" until the next start); a bare executable has only that
// file replaced. Staging happens beside the target under names beginning with
// ".vm-update-", so every rename stays on one file system.
//
// An installation either puts the new copy in place or returns an error with
// the previous copy untouched and no staging entry left behind. Everything it
// writes is flushed to stable storage, with its folders, before the renames.
//
// Runs on the watch loop's thread (installation) or the start-up thread
// (clean-up); nothing else writes to the bundle or the executable meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "files.hpp"
#include "update.hpp"

namespace vaultmere {

// What an archive may inflate to: far above any real bundle, and low enough
// that an archive built to flood the disk (or its inodes) is refused first.
struct ExtractLimits {
  std::uint64_t bytes = std::uint64_t{512} << 20;
  std::size_t entries = 20000;
};

// Extracts every entry below `dest`. An entry whose path, joined and cleaned,
// is not `dest` or below it fails with "unsafe path in archive: <name>";
// entries extracted before it stay for the caller to remove. Each entry's
// data is streamed to its file, never held whole. Directories get 0755; a
// file gets the recorded permission bits masked to 0755 (no set-user-ID,
// set-group-ID or sticky bit, no write access for group or others); links
// and special entries become regular 0644 files holding the entry's data. A
// damaged entry fails with the zip reader's error. An archive past the
// limits, by what it declares or by what its data turns out to hold, fails
// before or as soon as it passes them.
[[nodiscard]] Status unzipInto(std::string_view bytes, const std::string& dest,
                               const FileOps& fs, const ExtractLimits& limits = {});

// The first folder in `dir`, in name order, whose name ends in ".app";
// "no .app bundle found in update archive" when there is none.
[[nodiscard]] Result<std::string> findDotApp(const std::string& dir);

// Streams to `sink` the data of the first regular file entry recorded with an
// executable bit whose name `wanted` accepts (links and special entries are
// passed over); `missing` is the error when there is none. The sink's error
// ends the copy.
[[nodiscard]] Status streamExecutableEntry(std::string_view bytes,
                                           const std::function<bool(std::string_view)>& wanted,
                                           std::string_view missing,
                                           const std::function<Status(std::string_view)>& sink);

// Streams to `sink` the data of the first regular file entry recorded with an
// executable bit whose name contains "/Contents/MacOS/" (links and special
// entries are passed over); "no Contents/MacOS/ binary found in update
// archive" when there is none. The sink's error ends the copy.
[[nodiscard]] Status streamBundleBinary(std::string_view bytes,
                                        const std::function<Status(std::string_view)>& sink);

// Hands the data of an archive's program to a sink, as streamBundleBinary does.
using BinaryStreamer =
    std::function<Status(std::string_view, const std::function<Status(std::string_view)>&)>;

// Replaces the executable at `exec_path` with the program `stream` finds in
// the archive, through a temporary file beside it (mode 0755, flushed, then
// renamed over it). On failure the executable is as it was and the temporary
// file gone. Does not relaunch.
[[nodiscard]] Status replaceExecutable(const std::string& exec_path, std::string_view bytes,
                                       const FileOps& fs, const BinaryStreamer& stream);

// Swaps the bundle at `bundle` for the archive's: the old one becomes the
// backup. Before the swap, the new bundle's "Contents/MacOS/" must hold a
// regular file with an executable bit ("no Contents/MacOS/ binary found in
// update archive" otherwise, nothing changed). Does not relaunch.
[[nodiscard]] Status installMacBundle(const std::string& bundle, std::string_view bytes,
                                      const FileOps& fs);
// Replaces the executable at `exec_path` with the archive's (mode 0755).
// Does not relaunch.
[[nodiscard]] Status installMacRaw(const std::string& exec_path, std::string_view bytes,
                                   const FileOps& fs);

// Starts the executable at `exec_path` (just replaced) with `relaunch_args`,
// in a session of its own, and ends the process with status 0; a failure to
// start is logged.
[[noreturn]] void restartExecutable(const std::string& exec_path,
                                    const std::vector<std::string>& relaunch_args);

// Install, then start the new copy and end the process with status 0; on
// failure nothing has changed and the error comes back. The bundle is
// relaunched through `open`; a bare executable is started directly, in a
// session of its own, with `relaunch_args`.
[[nodiscard]] Status applyMacBundleUpdate(const std::string& bundle, std::string_view bytes);
[[nodiscard]] Status applyMacRawUpdate(const std::string& exec_path, std::string_view bytes,
                                       const std::vector<std::string>& relaunch_args);
// Chooses the way by whether an app bundle surrounds `exec_path`.
[[nodiscard]] Status ApplyUpdate(const std::string& exec_path, const UpdateFile& file,
                                 const std::string& bytes,
                                 const std::vector<std::string>& relaunch_args);

// The agent's own arguments (after the program name) for the relaunched
// copy: all but -config, -clear-token and -version, which would make it ask
// again, erase the configuration or exit at once.
[[nodiscard]] std::vector<std::string> relaunchArgs(const std::vector<std::string>& args);

// Removes every entry of `dir` whose name begins with ".vm-update-", with
// everything in it. Errors are ignored.
void removeStagingDirs(const std::string& dir);
// Removes the bundle's backup and the staging entries beside the bundle (or
// beside a bare executable). Errors are ignored.
void cleanUpdateLeftovers(const std::string& exec_path);

}  // namespace vaultmere
