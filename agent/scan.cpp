// The push side: the scan of the saves folder and the snapshot upload.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto.hpp"
#include "files.hpp"
#include "log.hpp"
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

// Reads the whole file into `out`, reusing its storage across files and
// reading straight into it: the scan reads every stable save on every pass.
// `expected` is the size the scan just saw; a file that grew meanwhile is
// still read to its end.
Status readInto(int dir_fd, const std::string& name, std::size_t expected, std::string& out) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + name, errno));
  std::size_t used = 0;
  int err = 0;
  // One byte more than expected, so the end of the file is seen by the first read.
  std::size_t capacity = expected + 1;
  for (;;) {
    out.resize_and_overwrite(capacity, [&](char* buf, std::size_t cap) {
      while (used < cap) {
        const ssize_t n = ::read(fd, buf + used, cap - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) {
          capacity = 0;  // end of file
          break;
        }
        used += static_cast<std::size_t>(n);
      }
      return used;
    });
    if (err != 0 || capacity == 0) break;
    capacity = used * 2;  // the file grew while being read
  }
  ::close(fd);
  if (err != 0) return fail(Error::fromErrno("read " + name, err));
  return {};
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

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    const Error err = Error::fromErrno("open " + dir, errno);
    logLine("Error reading saves directory " + dir + ": " + err.message());
    status(StateError, "Cannot read saves folder");
    return;
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{d};

  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (kindOf(e->d_name) != SaveKind::none) names.emplace_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) {
    const Error err = Error::fromErrno("readdir " + dir, errno);
    logLine("Error reading saves directory " + dir + ": " + err.message());
    status(StateError, "Cannot read saves folder");
    return;
  }
  std::sort(names.begin(), names.end());
  const int dir_fd = ::dirfd(d);
  // Every entry's path is the cleaned folder joined with its name; names
  // from the listing hold no separator, so joining is plain concatenation.
  std::string prefix = joinPath(dir, "");
  if (!prefix.ends_with('/')) prefix += '/';

  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) continue;  // just gone
    if (S_ISDIR(st.st_mode)) continue;
    const std::string path = prefix + name;
    const FileStat seen{
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        static_cast<std::int64_t>(st.st_size)};

    // A file is read only once two scans in a row saw the same time and size,
    // so a save the game is still writing is never sent half-done.
    auto it = loop_.Pending.find(path);
    if (it == loop_.Pending.end() || !(it->second == seen)) {
      loop_.Pending[path] = seen;
      continue;
    }

    if (auto st_read =
            readInto(dir_fd, name, static_cast<std::size_t>(st.st_size), loop_.readBuffer);
        !st_read) {
      if (st_read.error().is(ErrorKind::not_found)) continue;
      logLine("Error reading file " + name + ": " + st_read.error().message());
      continue;
    }
    const bool valid = kindOf(name) == SaveKind::stash ? validStash(loop_.readBuffer)
                                                       : validCharacter(loop_.readBuffer);
    if (!valid) continue;

    std::string hash = sha256Hex(loop_.readBuffer);
    auto up = loop_.Uploaded.find(path);
    if (up != loop_.Uploaded.end() && up->second == hash) continue;
    upload(name, path, loop_.readBuffer, hash);
  }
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
