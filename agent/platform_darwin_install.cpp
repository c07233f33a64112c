// Update installation: extraction with path and size checks, the bundle swap
// with its backup, the bare-executable replacement, the relaunch and the
// clean-up at the next start. Built everywhere: `open` is looked up on PATH.
#include "platform_darwin_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "files.hpp"
#include "flags.hpp"
#include "log.hpp"
#include "platform_darwin.hpp"
#include "process.hpp"
#include "startatlogin.hpp"
#include "zip.hpp"

namespace vaultmere {

namespace {

constexpr std::string_view kStagingPrefix = ".vm-update-";
constexpr std::string_view kBackupSuffix = ".vm-backup";

// Removes a file or a folder tree; errors are ignored (callers clean up).
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Creates a fresh folder from `<dir>/.vm-update-XXXXXX`.
Result<std::string> makeStagingDir(const std::string& dir) {
  std::string pattern = joinPath(dir, std::string(kStagingPrefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(Error::fromErrno("create staging folder in " + dir, errno));
  }
  return pattern;
}

// The permission an extracted file gets. Set-user-ID, set-group-ID and
// sticky bits never come from a download, nor write access for others than
// the owner (an entry recorded 0777 would let any local user swap the
// agent's code). A link arrives as a plain file holding its target's path:
// never executable, so that it cannot pass for the bundle's program.
mode_t installedMode(const ZipEntry& entry) {
  return entry.is_special ? 0644 : entry.mode & 0755;
}

// A regular file entry recorded with an executable bit: what a bundle's
// program must be.
bool isExecutableEntry(const ZipEntry& entry) {
  return !entry.is_dir && !entry.is_special && (entry.mode & 0111) != 0;
}

constexpr std::string_view kNoBinary = "no Contents/MacOS/ binary found in update archive";

// Fails unless `app`'s "Contents/MacOS/" holds a regular file with an
// executable bit, looked at without following links, as the system that
// opens the bundle will find it.
Status checkBundleProgram(const std::string& app) {
  auto folder = Folder::open(joinPath(app, "Contents/MacOS"));
  if (!folder) return fail(std::string(kNoBinary));
  auto names = folder->names();
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return {};
    }
  }
  return fail(std::string(kNoBinary));
}

// One entry to its target: created 0644, data copied and flushed, closed,
// then given the recorded permission bits. The total written so far counts
// against `budget`.
Status writeZipFile(const ZipArchive& archive, const ZipEntry& entry, const std::string& target,
                    std::uint64_t& budget, const FileOps& fs) {
  int raw = -1;
  do {
    // O_NOFOLLOW: extraction never makes a link, so one here was not ours.
    raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::fromErrno("open " + target, errno));
  Fd fd(raw);
  std::uint64_t written = 0;
  auto st = archive.read(entry.index, budget, [&](std::string_view chunk) {
    written += chunk.size();
    return writeAll(fd.get(), chunk, target);
  });
  budget -= std::min(budget, written);
  if (!st) return st;
  if (auto synced = fs.sync(fd.get(), target); !synced) return synced;
  if (auto closed = fd.close("close " + target); !closed) return closed;
  return fs.chmod(target, installedMode(entry));
}

bool insideRoot(const std::string& target, const std::string& root) {
  if (target == root) return true;
  const std::string prefix = root == "/" ? root : root + "/";
  return target.starts_with(prefix);
}

}  // namespace

Status unzipInto(std::string_view bytes, const std::string& dest, const FileOps& fs,
                 const ExtractLimits& limits) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) return fail(archive.error());
  auto entries = archive->entries();
  if (!entries) return fail(entries.error());
  if (entries->size() > limits.entries) {
    return fail("update archive holds more than " + std::to_string(limits.entries) + " entries");
  }
  std::uint64_t declared = 0;
  for (const ZipEntry& entry : *entries) {
    if (entry.size > limits.bytes - declared) {
      return fail("update archive inflates to more than " + std::to_string(limits.bytes) +
                  " bytes");
    }
    declared += entry.size;
  }
  const std::string root = cleanPath(dest);
  // Every folder that received something, flushed once all is written so
  // that the entries themselves survive a power cut, not only their data.
  std::set<std::string> dirs{root};
  std::uint64_t budget = limits.bytes;
  for (const ZipEntry& entry : *entries) {
    const std::string target = joinPath(root, entry.name);
    if (!insideRoot(target, root)) return fail("unsafe path in archive: " + entry.name);
    const std::string folder = entry.is_dir ? target : parentDir(target);
    if (auto st = makeDirs(folder); !st) return st;
    for (std::string d = folder; insideRoot(d, root) && dirs.insert(d).second; d = parentDir(d)) {
    }
    if (entry.is_dir) continue;
    if (auto st = writeZipFile(*archive, entry, target, budget, fs); !st) return st;
  }
  for (const std::string& dir : dirs) {
    if (auto st = syncFolder(dir, fs); !st) return st;
  }
  return {};
}

Result<std::string> findDotApp(const std::string& dir) {
  auto folder = Folder::open(dir);
  if (!folder) return fail(folder.error());
  auto names = folder->names();
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    struct stat st {};
    if (name.ends_with(".app") &&
        ::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return joinPath(dir, name);
    }
  }
  return fail("no .app bundle found in update archive");
}

Status streamExecutableEntry(std::string_view bytes,
                             const std::function<bool(std::string_view)>& wanted,
                             std::string_view missing,
                             const std::function<Status(std::string_view)>& sink) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) return fail(archive.error());
  auto entries = archive->entries();
  if (!entries) return fail(entries.error());
  for (const ZipEntry& entry : *entries) {
    if (isExecutableEntry(entry) && wanted(entry.name)) {
      return archive->read(entry.index, ExtractLimits{}.bytes, sink);
    }
  }
  return fail(std::string(missing));
}

Status streamBundleBinary(std::string_view bytes,
                          const std::function<Status(std::string_view)>& sink) {
  return streamExecutableEntry(
      bytes, [](std::string_view name) { return name.find("/Contents/MacOS/") != name.npos; },
      kNoBinary, sink);
}

Status installMacBundle(const std::string& bundle, std::string_view bytes, const FileOps& fs) {
  const std::string parent = parentDir(bundle);
  auto staging = makeStagingDir(parent);
  if (!staging) return fail(staging.error());
  auto abandon = [&](Error err) -> Status {
    removeTree(*staging);
    return fail(std::move(err));
  };

  if (auto st = unzipInto(bytes, *staging, fs); !st) return abandon(st.error());
  auto fresh = findDotApp(*staging);
  if (!fresh) return abandon(fresh.error());
  // A bundle the system cannot start would be reported as applied and leave
  // the player with no agent after the relaunch.
  if (auto st = checkBundleProgram(*fresh); !st) return abandon(st.error());

  const std::string backup = bundle + std::string(kBackupSuffix);
  removeTree(backup);
  if (auto st = fs.rename(bundle, backup); !st) return abandon(st.error());
  if (auto st = fs.rename(*fresh, bundle); !st) {
    (void)fs.rename(backup, bundle);
    return abandon(st.error());
  }
  removeTree(*staging);
  // Makes the two renames themselves durable; the swap has happened either
  // way, so a failure here changes nothing.
  (void)syncFolder(parent, fs);
  return {};
}

Status replaceExecutable(const std::string& exec_path, std::string_view bytes, const FileOps& fs,
                         const BinaryStreamer& stream) {
  // Written beside the executable under the staging prefix, so that a copy
  // left by a crash is removed at the next start.
  auto file = AtomicFile::create(exec_path, {.temp_prefix = std::string(kStagingPrefix),
                                             .temp_suffix = "",
                                             .sync = true,
                                             .sync_folder = true,
                                             .make_dirs = false,
                                             .mode = 0755},
                                 fs);
  if (!file) return fail(file.error());
  // Streamed straight to the temporary file: the program may inflate to
  // hundreds of megabytes, which the agent never holds in memory.
  auto streamed = stream(bytes, [&](std::string_view chunk) { return file->write(chunk); });
  if (!streamed) return streamed;
  // The folder flush only makes the rename durable: the new copy is in
  // place either way, so its failure changes nothing.
  if (auto st = file->commit(); !st && file->failedStep() != WriteStep::sync_folder) return st;
  return {};
}

Status installMacRaw(const std::string& exec_path, std::string_view bytes, const FileOps& fs) {
  return replaceExecutable(exec_path, bytes, fs, streamBundleBinary);
}

namespace {

// The process ends here: the other threads are cut off wherever they are, as
// at "Quit"; everything worth keeping is already on disk.
[[noreturn]] void endProcess() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

Status applyMacBundleUpdate(const std::string& bundle, std::string_view bytes) {
  if (auto st = installMacBundle(bundle, bytes, systemFileOps()); !st) return st;
  logLine("Update applied; relaunching " + bundle);
  // "-n": a new copy even while this one still runs, rather than this one
  // brought to the front. In a session of its own, so that launchd's end of
  // the login job (which takes the job's process group) leaves it running;
  // the session is made before the spawn returns, so it is on its own before
  // this copy ends.
  if (auto st = startCommand("open", {"-n", bundle}, Session::own); !st) {
    logLine("Relaunch failed (" + st.error().message() +
            "); please start Vaultmere Agent manually");
  }
  endProcess();
}

void restartExecutable(const std::string& exec_path,
                       const std::vector<std::string>& relaunch_args) {
  logLine("Update applied; restarting " + exec_path);
  if (auto st = startCommand(exec_path, relaunch_args, Session::own); !st) {
    logLine("Relaunch failed (" + st.error().message() + "); please start the agent manually");
  }
  endProcess();
}

Status applyMacRawUpdate(const std::string& exec_path, std::string_view bytes,
                         const std::vector<std::string>& relaunch_args) {
  if (auto st = installMacRaw(exec_path, bytes, systemFileOps()); !st) return st;
  restartExecutable(exec_path, relaunch_args);
}

Status ApplyUpdate(const std::string& exec_path, const UpdateFile&, const std::string& bytes,
                   const std::vector<std::string>& relaunch_args) {
  auto [bundle, in_bundle] = macUpdateTarget(exec_path);
  if (in_bundle) return applyMacBundleUpdate(bundle, bytes);
  return applyMacRawUpdate(exec_path, bytes, relaunch_args);
}

std::vector<std::string> relaunchArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The same reading as the command line's: flags up to the first argument
  // that is none, or up to "--"; the rest is kept as it is.
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    const bool has_value = name.find('=') != std::string_view::npos;
    name = name.substr(0, name.find('='));
    const bool takes_value = flagTakesValue(name);
    const bool dropped = name == "config" || name == "clear-token" || name == "version";
    ++i;
    if (!dropped) out.push_back(arg);
    if (takes_value && !has_value && i < args.size()) out.push_back(args[i++]);
  }
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

void removeStagingDirs(const std::string& dir) {
  auto folder = Folder::open(dir);
  if (!folder) return;
  auto names = folder->names();
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(kStagingPrefix)) removeTree(joinPath(dir, name));
  }
}

void cleanUpdateLeftovers(const std::string& exec_path) {
  auto [bundle, in_bundle] = macUpdateTarget(exec_path);
  if (in_bundle) {
    removeTree(bundle + std::string(kBackupSuffix));
    removeStagingDirs(parentDir(bundle));
  } else {
    removeStagingDirs(parentDir(exec_path));
  }
}

}  // namespace vaultmere
