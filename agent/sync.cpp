#include "sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crypto.hpp"
#include "files.hpp"
#include "saves.hpp"
#include "text.hpp"

namespace vaultmere {

namespace {

// From the last "." to the end, the "." included; "" without a ".".
std::string_view extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

std::string_view withoutExtension(std::string_view name) {
  return name.substr(0, name.size() - extensionOf(name).size());
}

// A pulled save or map file, or the local file it replaces, is never near
// this; the bound only keeps a hostile or broken file from taking the memory.
// The client's download cap, which a pulled file meets as well.
constexpr std::uint64_t kMaxWrittenFileBytes = 32ull << 20;

constexpr const char* kTempPrefix = ".vaultmere-";

// Backups kept per name besides the newest. Saves and map files are small
// (a few kilobytes to a megabyte), so five generations cost little and cover
// a session's worth of pulls of one character.
constexpr int kPreviousBackups = 5;

// `got` is the bytes' digest (lower case); `want` is compared without regard
// to letter case.
std::unexpected<Error> mismatch(const std::string& name, const std::string& got,
                                const std::string& want) {
  return fail("sha mismatch for " + name + ": got " + got + " != expected " + want);
}

Status sameDigest(const std::string& name, const std::string& got, const std::string& want) {
  if (equalFoldAscii(got, want)) return {};
  return mismatch(name, got, want);
}

}  // namespace

bool isReservedDeviceName(std::string_view stem) {
  const std::string s = asciiLower(stem);
  if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
  return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' &&
         s[3] <= '9';
}

bool safeBasename(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileNameBytes) return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceLength(name, i, cp);
    // Bytes that are not UTF-8 are refused: the Mac's file systems reject
    // such names, so they could never be written as given.
    if (n == 0) return false;
    if (cp < 0x20 || cp == 0x7f) return false;
    // U+FFFD is what the reply reader puts in place of a byte that is not
    // UTF-8: such a name is refused, never written under another name.
    if (cp == 0xfffd) return false;
    i += n;
  }
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  if (name.front() == '.') return false;
  return !isReservedDeviceName(name.substr(0, name.find('.')));
}

std::pair<std::string, bool> sanitizeFilename(std::string_view name) {
  if (!safeBasename(name) || saveKind(name) == SaveKind::none) {
    return {"", false};
  }
  return {std::string(name), true};
}

bool validSidecarExt(std::string_view ext) {
  if (ext.size() != 4) return false;
  if (equalFoldAscii(ext, ".map")) return true;
  return equalFoldAscii(ext.substr(0, 3), ".ma") && ext[3] >= '0' && ext[3] <= '9';
}

std::pair<std::string, bool> sanitizeSidecarFilename(std::string_view name, std::string_view base) {
  if (!safeBasename(name) || !validSidecarExt(extensionOf(name)) ||
      withoutExtension(name) != base) {
    return {"", false};
  }
  return {std::string(name), true};
}

bool isSHA256Hex(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    const char l = asciiLower(c);
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return false;
  }
  return true;
}

Status verifySHA(const std::string& name, std::string_view bytes,
                 const std::vector<std::string>& expected) {
  const std::string got = sha256Hex(bytes);
  for (const std::string& want : expected) {
    if (want.empty()) continue;
    if (auto st = sameDigest(name, got, want); !st) return st;
  }
  return {};
}

Status backupFile(const std::string& path, const std::string& backups_dir, const std::string& name,
                  const FileOps& ops) {
  // Read first: the backups folder appears only when there is something to keep.
  auto bytes = readFile(path, kMaxWrittenFileBytes);
  if (!bytes) return fail(bytes.error());
  struct stat info {};
  const bool had_folder = ::stat(backups_dir.c_str(), &info) == 0;
  if (auto st = makeDirs(backups_dir); !st) return st;
  // A new folder's name is only as durable as its parent's entries; without
  // this flush a power cut could take the folder and the backup in it along.
  if (!had_folder) {
    if (auto st = syncFolder(parentDir(backups_dir), ops); !st) return st;
  }
  // The earlier backups move one place down, the oldest dropping off, before
  // the newest takes its place: a content replaced twice in a row (by two
  // pulls of one name, or a service that lost what it stored) is still here.
  auto slot = [&](int i) {
    return joinPath(backups_dir, i == 0 ? name : name + "." + std::to_string(i));
  };
  for (int i = kPreviousBackups; i >= 2; --i) {
    if (auto moved = ops.rename(slot(i - 1), slot(i));
        !moved && !moved.error().is(ErrorKind::not_found)) {
      return moved;
    }
  }
  // The newest keeps its name until the new copy replaces it: a second name
  // for it first, so an agent stopped here still finds a backup under `name`.
  // Where the file system has no hard links it moves, as the others do.
  if (::link(slot(0).c_str(), slot(1).c_str()) != 0 && errno != ENOENT) {
    if (auto moved = ops.rename(slot(0), slot(1));
        !moved && !moved.error().is(ErrorKind::not_found)) {
      return moved;
    }
  }
  // Written like a pulled save: only a complete, flushed copy takes the name,
  // and the folder flush after it makes the moves above durable too, so a
  // power cut or a full disk never leaves the replaced content nowhere.
  return writeFileAtomic(joinPath(backups_dir, name), *bytes,
                         {.temp_prefix = kTempPrefix,
                          .sync = true,
                          .sync_folder = true,
                          .make_dirs = false,
                          .mode = 0644},
                         nullptr, ops);
}

void removePullLeftovers(const std::string& saves_dir, const std::string& backups_dir) {
  const std::string suffix = AtomicWriteOptions{}.temp_suffix;
  removeAtomicLeftovers(saves_dir, kTempPrefix, suffix);
  removeAtomicLeftovers(backups_dir, kTempPrefix, suffix);
}

Status writeAtomic(const std::string& dir, const std::string& backups_dir, const std::string& name,
                   std::string_view bytes, const FileOps& ops, WriteStep* failed_at) {
  WriteStep step = WriteStep::create;
  if (failed_at != nullptr) *failed_at = step;
  const std::string target = joinPath(dir, name);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (auto backed = backupFile(target, backups_dir, name, ops); !backed) {
      return wrapErr("backup of " + name + " failed", backed.error());
    }
  }
  auto written = writeFileAtomic(
      target, bytes,
      {.temp_prefix = kTempPrefix, .sync = true, .sync_folder = true, .make_dirs = false}, &step,
      ops);
  if (written) return {};
  if (failed_at != nullptr) *failed_at = step;
  switch (step) {
    case WriteStep::make_dirs:
    case WriteStep::create:
      return wrapErr("could not create temp file", written.error());
    case WriteStep::write:
      return wrapErr("could not write temp file", written.error());
    case WriteStep::sync:
      return wrapErr("could not sync temp file", written.error());
    case WriteStep::close:
      return wrapErr("could not close temp file", written.error());
    case WriteStep::rename:
      return wrapErr("could not rename into place", written.error());
    case WriteStep::sync_folder:
      // The rename happened: the new content is the file now, only its
      // durability across a power cut is in doubt.
      return wrapErr("written, but could not flush the folder (the new content is in place)",
                     written.error());
  }
  return fail(written.error());
}

bool NameRule::allows(std::string_view name) const {
  if (sidecar_base.empty()) return sanitizeFilename(name).second;
  return sanitizeSidecarFilename(name, sidecar_base).second;
}

Result<VerifiedPull> verifyPull(const NameRule& rule, const std::string& name,
                                std::string_view bytes, const std::string& manifest_sha,
                                const std::string& delivered_sha) {
  if (!rule.allows(name)) return fail("rejected unsafe filename " + quote(name));
  // The download's own cap: map files arrive inside a JSON reply and never
  // met it on their way.
  if (bytes.size() > kMaxWrittenFileBytes) {
    return fail(name + ": " + std::to_string(bytes.size()) + " bytes, over the limit of " +
                    std::to_string(kMaxWrittenFileBytes),
                ErrorKind::too_large);
  }
  std::string got = sha256Hex(bytes);
  // An empty or malformed manifest digest would let any 200 body through, and
  // the empty digest then recorded would hide it for good.
  if (!isSHA256Hex(manifest_sha)) return mismatch(name, got, manifest_sha);
  if (auto st = sameDigest(name, got, manifest_sha); !st) return fail(st.error());
  if (!delivered_sha.empty()) {
    if (auto st = sameDigest(name, got, delivered_sha); !st) return fail(st.error());
  }
  return VerifiedPull{name, bytes, std::move(got)};
}

Status pullWrite(const std::string& saves_dir, const std::string& backups_dir,
                 const VerifiedPull& pulled, const FileOps& ops, WriteStep* failed_at) {
  return writeAtomic(saves_dir, backups_dir, pulled.name, pulled.bytes, ops, failed_at);
}

}  // namespace vaultmere
