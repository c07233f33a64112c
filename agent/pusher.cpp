// The push side: the scan of the saves folder and the snapshot upload.
#include "pusher.hpp"

#include <algorithm>

#include "client.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "log.hpp"
#include "loop_state.hpp"
#include "os.hpp"
#include "saves.hpp"
#include "settings.hpp"
#include "status_board.hpp"
#include "text.hpp"

namespace vaultmere {

namespace {

// Far above any real save (a character is a few KiB, a shared stash well
// under 1 MiB), far below what would hurt: a bigger file named like a save is
// refused before it is read.
constexpr std::uint64_t kMaxSaveSize = 8 << 20;
// The read buffer is reused across files and scans; one that an unusually
// large save grew beyond this is given back at the end of the scan.
constexpr std::size_t kKeptBufferCapacity = 1 << 20;
// The first read of a character: a whole real save at once, and no more of a
// bigger file than this before its header is checked.
constexpr std::uint64_t kCharacterFirstRead = 64 << 10;

// What one look at a save found.
enum class Look { skip, invalid, valid };

// Reads the opened save into `out` and gives whether it passes its kind's
// check. A character's header is checked against the file's size before the
// rest is read, so a file whose length word disagrees costs one short read,
// not its whole size.
Result<Look> readOpened(FileReader& reader, SaveKind kind, std::string& out) {
  out.clear();
  if (kind == SaveKind::character) {
    const std::uint64_t first = std::min(reader.size() + 1, kCharacterFirstRead);
    if (auto st = reader.readSome(first, out); !st) return fail(st.error());
    if (!characterHeaderFits(out, reader.size())) return Look::invalid;
  }
  if (auto st = reader.readRest(out); !st) return fail(st.error());
  const bool valid = kind == SaveKind::stash ? validStash(out) : validCharacter(out);
  return valid ? Look::valid : Look::invalid;
}

// Looks at one save of the listing: notes its time and size, and once two
// scans in a row saw the same (so a save the game is still writing is never
// sent half-done) reads it into `out` and checks it.
//
// A file the listing calls regular is opened straight away and its time and
// size are taken from the descriptor: one status call per file, the same one
// that guards the read. Anything else (a link, a FIFO, a device, a listing
// without types), and a regular file that cannot be opened as one, is looked
// at by name first, so that a FIFO, a device or an oversized file is refused
// from its status without being read.
Result<Look> look(LoopState& loop, int dir_fd, const FolderEntry& entry, SaveKind kind,
                  std::string& out) {
  const std::string& name = entry.name;
  if (entry.type == FileType::regular) {
    auto reader = FileReader::open(dir_fd, name, kMaxSaveSize);
    if (reader) {
      const FileStat seen{reader->mtimeNs(), static_cast<std::int64_t>(reader->size())};
      if (!loop.seenStable(name, seen)) return Look::skip;
      return readOpened(*reader, kind, out);
    }
    if (reader.error().is(ErrorKind::not_found)) return Look::skip;  // just gone
  }

  auto info = fileStatusAt(dir_fd, name);
  if (!info) return Look::skip;  // just gone
  if (info->type == FileType::directory) return Look::skip;
  if (!loop.seenStable(name, FileStat{info->mtime_ns, info->size})) return Look::skip;
  if (auto ok = checkReadable(info->type, info->size, name, kMaxSaveSize); !ok) {
    return fail(ok.error());
  }
  auto reader = FileReader::open(dir_fd, name, kMaxSaveSize);
  if (!reader) return fail(reader.error());
  return readOpened(*reader, kind, out);
}

}  // namespace

void Pusher::scan() {
  const TransferSection section(ctx_.board);
  LoopState& loop = ctx_.loop;

  const std::string dir = loop.folder();
  if (ctx_.settings.mapSyncEnabled()) retryPendingSidecars();

  auto folder = Folder::open(dir);
  Result<std::vector<FolderEntry>> entries = folder ? folder->entries() : fail(folder.error());
  if (!entries) {
    logLine("Error reading saves directory " + dir + ": " + entries.error().message());
    ctx_.board.status(StateError, "Cannot read saves folder");
    return;
  }

  // Only a machine that also pulls can hold an old copy of another machine's save.
  const bool two_way = ctx_.settings.twoWay();
  std::string& buffer = loop.readBuffer();
  for (const FolderEntry& entry : *entries) {
    const SaveKind kind = saveKind(entry.name);
    if (kind == SaveKind::none || entry.type == FileType::directory) continue;
    const std::string& name = entry.name;

    auto found = look(loop, folder->fd(), entry, kind, buffer);
    if (!found) {
      const Error& err = found.error();
      if (err.is(ErrorKind::not_found)) continue;
      const std::string line = "Error reading file " + name + ": " + err.message();
      // These stay as they are until someone acts: once per distinct line,
      // not every two seconds.
      if (err.is(ErrorKind::not_regular) || err.is(ErrorKind::too_large)) {
        loop.logOnce(loop.path(name), line);
      } else {
        logLine(line);
      }
      continue;
    }
    if (*found != Look::valid) continue;

    const std::string sha = sha256Hex(buffer);
    if (loop.uploadedAs(name, sha)) continue;
    if (two_way) {
      // A save as last synced is one the service has: after a pull that did
      // not replace it (refused, stopped, or not run yet) it is older than
      // the service's copy, and as current it would put every machine back
      // in time. A change made while the service's copy is newer goes up
      // without becoming current, until a pull settles which copy wins.
      if (loop.serviceHasSeen(name, sha)) continue;
      if (loop.heldBack(name)) {
        if (!loop.backedUpAs(name, sha)) backUp(name, buffer, sha);
        continue;
      }
    }
    upload(name, buffer, sha);
  }
  if (buffer.capacity() > kKeptBufferCapacity) std::string().swap(buffer);
}

std::optional<SnapshotResponse> Pusher::send(const std::string& name, const std::string& bytes,
                                             const std::string& sha,
                                             std::optional<bool> set_current) {
  LoopState& loop = ctx_.loop;
  StatusBoard& board = ctx_.board;
  const std::string key = loop.path(name);
  board.noteTransfer();
  auto reply = ctx_.client.uploadSnapshot(name, bytes, sha, set_current, ctx_.machine);
  if (!reply) {
    loop.logOnce(key, name + ": network failure (" + displayText(reply.error().message(), 1000) +
                          "); will retry in next scan");
    board.status(StateError, "Network failure \u2014 will retry");
    return std::nullopt;
  }
  // Texts from the service are shown, never trusted to be one short line.
  if (!reply->Error.empty()) {
    const std::string error = displayText(reply->Error);
    loop.logOnce(key, name + ": ERROR \u2014 " + error);
    board.status(StateError, name + ": " + error);
    return std::nullopt;
  }
  return std::move(*reply);
}

void Pusher::backUp(const std::string& name, const std::string& bytes, const std::string& sha) {
  if (!send(name, bytes, sha, false)) return;
  // Nothing is recorded as synced: the service's current copy is still the
  // other one, and the next pull asks which to keep. No map files follow: the
  // character's current maps on the service belong to its current save.
  LoopState& loop = ctx_.loop;
  loop.recordBackedUp(name, sha);
  loop.logOnce(loop.path(name), name + ": local copy backed up to server, not made current (" +
                                    sha.substr(0, 7) +
                                    ") \u2014 the server has a newer copy; pull to choose");
  ctx_.board.status(StateNormal, "Backed up " + name + " \u2014 the server has a newer copy");
}

bool Pusher::upload(const std::string& name, const std::string& bytes, const std::string& sha) {
  LoopState& loop = ctx_.loop;
  StatusBoard& board = ctx_.board;
  const std::string key = loop.path(name);
  auto reply = send(name, bytes, sha, std::nullopt);
  if (!reply) return false;
  loop.recordUploaded(name, sha);
  const std::string stored = displayText(reply->Status);
  if (reply->SharedStash) {
    loop.logOnce(key, name + ": " + stored + " (stash " + displayText(reply->SharedStash->Mode) +
                          ", " + std::to_string(reply->SharedStash->ItemCount) + " items)");
  } else if (reply->Character) {
    loop.logOnce(key, name + ": " + stored + " (" + displayText(reply->Character->Name) + " lvl " +
                          std::to_string(reply->Character->Level) + ")");
  } else {
    loop.logOnce(key, name + ": " + stored);
  }
  board.status(StateNormal, "Synced " + name);
  if (reply->Character && ctx_.settings.mapSyncEnabled()) {
    pushSidecars(sidecarBase(name), reply->Character->Name);
  }
  return true;
}

}  // namespace vaultmere
