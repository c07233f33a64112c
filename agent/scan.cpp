// The push side: the scan of the saves folder and the snapshot upload.
#include <algorithm>
#include <vector>

#include "crypto.hpp"
#include "files.hpp"
#include "log.hpp"
#include "os.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace vaultmere {

namespace {

constexpr std::uint32_t kMagic = 0xAA55AA55;

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

enum class SaveKind { none, character, stash };

// The part from the last "." of the name, lower-cased, decides the kind.
SaveKind kindOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) return SaveKind::none;
  const std::string_view ext = name.substr(dot);
  if (equalFoldAscii(ext, ".d2s")) return SaveKind::character;
  if (equalFoldAscii(ext, ".d2i")) return SaveKind::stash;
  return SaveKind::none;
}

// Far above any real save (a character is a few KiB, a shared stash well
// under 1 MiB), far below what would hurt: a bigger file named like a save is
// refused unread.
constexpr std::uint64_t kMaxSaveSize = 8 << 20;
// The read buffer is reused across files and scans; one that an unusually
// large save grew beyond this is given back at the end of the scan.
constexpr std::size_t kKeptBufferCapacity = 1 << 20;
// Magic word and length word.
constexpr std::size_t kCharacterHeaderSize = 12;
// The first read of a character: a whole real save at once, and no more of a
// bigger file than this before its header is checked.
constexpr std::uint64_t kCharacterFirstRead = 64 << 10;

// Reads one save into `out` and gives whether it passes its kind's check.
// `seen` is what the listing saw: a FIFO, device or oversized file is refused
// from it without being opened. A character's header is checked against the
// file's size before the rest is read, so a file whose length word disagrees
// costs one short read, not its whole size.
Result<bool> readSave(int dir_fd, const std::string& name, SaveKind kind, const FileInfo& seen,
                      std::string& out) {
  if (auto ok = checkReadable(seen.type, seen.size, name, kMaxSaveSize); !ok) {
    return fail(ok.error());
  }
  auto reader = FileReader::open(dir_fd, name, kMaxSaveSize);
  if (!reader) return fail(reader.error());
  out.clear();
  if (kind == SaveKind::character) {
    const std::uint64_t first = std::min(reader->size() + 1, kCharacterFirstRead);
    if (auto st = reader->readSome(first, out); !st) return fail(st.error());
    if (out.size() < kCharacterHeaderSize || le32(out, 0) != kMagic ||
        le32(out, 8) != reader->size()) {
      return false;
    }
  }
  if (auto st = reader->readRest(out); !st) return fail(st.error());
  return kind == SaveKind::stash ? validStash(out) : validCharacter(out);
}

}  // namespace

bool validCharacter(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  return le32(bytes, 0) == kMagic && le32(bytes, 8) == bytes.size();
}

bool validStash(std::string_view bytes) {
  if (bytes.empty()) return false;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (bytes.size() - offset < 4) return false;
    if (le32(bytes, offset) != kMagic) return false;
    if (offset + 18 > bytes.size()) return false;
    const std::uint16_t length = le16(bytes, offset + 16);
    if (length < 64) return false;
    offset += length;
  }
  return offset == bytes.size();
}

std::string sidecarBase(const std::string& name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

void Watcher::Scan() {
  const TransferSection section(board_);

  const std::string dir = SavesDir();
  if (MapSyncEnabled()) retryPendingSidecars();

  auto folder = Folder::open(dir);
  Result<std::vector<std::string>> names = folder ? folder->names() : fail(folder.error());
  if (!names) {
    logLine("Error reading saves directory " + dir + ": " + names.error().message());
    status(StateError, "Cannot read saves folder");
    return;
  }
  const int dir_fd = folder->fd();
  // Every entry's path is the cleaned folder joined with its name; names
  // from the listing hold no separator, so joining is plain concatenation.
  std::string prefix = joinPath(dir, "");
  if (!prefix.ends_with('/')) prefix += '/';

  for (const std::string& name : *names) {
    const SaveKind kind = kindOf(name);
    if (kind == SaveKind::none) continue;
    auto info = fileStatusAt(dir_fd, name);
    if (!info) continue;  // just gone
    if (info->type == FileType::directory) continue;
    const std::string path = prefix + name;
    const FileStat seen{info->mtime_ns, info->size};

    // A file is read only once two scans in a row saw the same time and size,
    // so a save the game is still writing is never sent half-done.
    auto it = loop_.Pending.find(path);
    if (it == loop_.Pending.end() || !(it->second == seen)) {
      loop_.Pending[path] = seen;
      continue;
    }

    auto valid = readSave(dir_fd, name, kind, *info, loop_.readBuffer);
    if (!valid) {
      const Error& err = valid.error();
      if (err.is(ErrorKind::not_found)) continue;
      const std::string line = "Error reading file " + name + ": " + err.message();
      // These stay as they are until someone acts: once per distinct line,
      // not every two seconds.
      if (err.is(ErrorKind::not_regular) || err.is(ErrorKind::too_large)) {
        logOnce(path, line);
      } else {
        logLine(line);
      }
      continue;
    }
    if (!*valid) continue;

    std::string hash = sha256Hex(loop_.readBuffer);
    auto up = loop_.Uploaded.find(path);
    if (up != loop_.Uploaded.end() && up->second == hash) continue;
    upload(name, path, loop_.readBuffer, hash);
  }
  if (loop_.readBuffer.capacity() > kKeptBufferCapacity) std::string().swap(loop_.readBuffer);
}

void Watcher::upload(const std::string& name, const std::string& path, const std::string& bytes,
                     const std::string& hash) {
  noteTransfer();
  auto reply = client_->uploadSnapshot(name, bytes, hash, std::nullopt, machine_);
  if (!reply) {
    logOnce(path, name + ": network failure (" + displayText(reply.error().message(), 1000) +
                      "); will retry in next scan");
    status(StateError, "Network failure \u2014 will retry");
    return;
  }
  // Texts from the service are shown, never trusted to be one short line.
  if (!reply->Error.empty()) {
    const std::string error = displayText(reply->Error);
    logOnce(path, name + ": ERROR \u2014 " + error);
    status(StateError, name + ": " + error);
    return;
  }
  loop_.Uploaded[path] = hash;
  recordSync(name, hash);
  const std::string stored = displayText(reply->Status);
  if (reply->SharedStash) {
    logOnce(path, name + ": " + stored + " (stash " + displayText(reply->SharedStash->Mode) + ", " +
                      std::to_string(reply->SharedStash->ItemCount) + " items)");
  } else if (reply->Character) {
    logOnce(path, name + ": " + stored + " (" + displayText(reply->Character->Name) + " lvl " +
                      std::to_string(reply->Character->Level) + ")");
  } else {
    logOnce(path, name + ": " + stored);
  }
  status(StateNormal, "Synced " + name);
  if (reply->Character && MapSyncEnabled()) {
    pushSidecars(sidecarBase(name), reply->Character->Name);
  }
}

void Watcher::recordSync(const std::string& name, const std::string& hash) {
  loop_.syncState.set(name, hash);
  if (auto st = loop_.syncState.save(); !st) {
    logLine("Could not persist sync state for " + name + ": " + st.error().message());
  }
}

std::string Watcher::lastSyncSHA(const std::string& name) const {
  return loop_.syncState.Get(name).value_or("");
}

}  // namespace vaultmere
