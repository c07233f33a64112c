/*
 * Provides the agent's file primitives over POSIX calls: descriptors and folder handles that close
 * themselves, bounded reads of regular files, replacement of a file through a temporary in its
 * folder, and lexical path handling. FileReader::open checks the type and size on the opened
 * descriptor, and readRest then reads up to a limit derived from that size. AtomicFile::create
 * makes the temporary, write fills it, and commit sets its mode, syncs, closes and renames it.
 * failAt deletes the temporary when any step before the rename fails. writeFileAtomic runs that
 * sequence, and its renames, syncs and mode changes go through a FileOps so they can be swapped.
 */
#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "os.hpp"

namespace vaultmere {

Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  // Loops because write may take fewer bytes than asked: each call resumes after what was written,
  // and EINTR retries without losing anything.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + name, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status syncFd(int fd, const std::string& name) {
#ifdef __APPLE__
  // fsync leaves the data in the drive's cache on macOS; F_FULLFSYNC does
  // not. Some file systems refuse it, and then fsync is the best there is.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return fail(Error::fromErrno("sync " + name, errno));
  return {};
}

// Closes the descriptor held before taking over the other's. The other is left at -1 so its
// destructor closes nothing, and a self-move does nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller, who must close it from then on; this object holds -1 and its
// destructor does nothing.
int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// An object that holds nothing returns success, so calling this twice is harmless.
Status Fd::close(std::string_view what) {
  const int fd = release();
  if (fd < 0) return {};
  // The descriptor is gone whatever close reports (retrying could close
  // another thread's new descriptor), so EINTR is not retried.
  if (::close(fd) != 0) return fail(Error::fromErrno(what, errno));
  return {};
}

Result<Folder> Folder::open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(Error::fromErrno("open " + path, errno));
  return Folder(dir, path);
}

namespace {

DIR* dirOf(void* dir) { return static_cast<DIR*>(dir); }

}  // namespace

Folder::Folder(Folder&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dirOf(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (dir_ != nullptr) ::closedir(dirOf(dir_));
}

// Valid only while this Folder owns its DIR; removeAtomicLeftovers uses it for fstatat and
// unlinkat relative to the folder.
int Folder::fd() const { return ::dirfd(dirOf(dir_)); }

Result<std::vector<FolderEntry>> Folder::entries() {
  DIR* dir = dirOf(dir_);
  ::rewinddir(dir);
  std::vector<FolderEntry> out;
  // readdir reports an error only through errno, and leaves it alone at the end.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") {
      // Links, pipes and entries whose file system reports DT_UNKNOWN are left without a type, so
      // an empty type means unknown, not absent.
      std::optional<FileType> type;
      if (e->d_type == DT_REG) type = FileType::regular;
      if (e->d_type == DT_DIR) type = FileType::directory;
      out.push_back({std::string(name), type});
    }
    errno = 0;
  }
  if (errno != 0) return fail(Error::fromErrno("readdir " + path_, errno));
  // Sorted by the names' byte order, so the listing does not depend on the order readdir returns.
  std::sort(out.begin(), out.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> Folder::names() {
  auto listed = entries();
  if (!listed) return fail(listed.error());
  std::vector<std::string> out;
  out.reserve(listed->size());
  for (FolderEntry& e : *listed) out.push_back(std::move(e.name));
  return out;
}

FileType fileTypeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileType::regular;
  if (S_ISDIR(st.st_mode)) return FileType::directory;
  if (S_ISFIFO(st.st_mode)) return FileType::fifo;
  // Character and block devices both become `device`.
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FileType::device;
  if (S_ISSOCK(st.st_mode)) return FileType::socket;
  return FileType::other;
}

namespace {

std::string_view typeName(FileType type) {
  switch (type) {
    case FileType::regular:
      return "a regular file";
    case FileType::directory:
      return "a folder";
    case FileType::fifo:
      return "a named pipe";
    case FileType::device:
      return "a device";
    case FileType::socket:
      return "a socket";
    case FileType::other:
      break;
  }
  return "of an unknown type";
}

}  // namespace

Status checkReadable(FileType type, std::int64_t size, std::string_view name,
                     std::uint64_t max_size) {
  // Type is checked before size, so an oversized FIFO reports not_regular, not too_large.
  if (type != FileType::regular) {
    return fail(
        "read " + std::string(name) + ": not a regular file (" + std::string(typeName(type)) + ")",
        ErrorKind::not_regular);
  }
  // A negative size is refused as too large; a size exactly equal to max_size passes.
  if (size < 0 || static_cast<std::uint64_t>(size) > max_size) {
    return fail("read " + std::string(name) + ": file too large (" + std::to_string(size) +
                    " bytes, limit " + std::to_string(max_size) + ")",
                ErrorKind::too_large);
  }
  return {};
}

Result<FileReader> FileReader::open(int dir_fd, const std::string& name, std::uint64_t max_size) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer,
  // for ever. It changes nothing for a regular file, the only kind read.
  int raw = -1;
  do {
    raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::fromErrno("open " + name, errno));
  Fd fd(raw);
  // The descriptor, not the name, is what gets read: a name swapped for a
  // FIFO or a device after its caller looked at it is still refused here.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat " + name, errno));
  // This size becomes size_, from which readRest picks its first request and its growth limit.
  const auto size = static_cast<std::int64_t>(st.st_size);
  if (auto ok = checkReadable(fileTypeOf(st), size, name, max_size); !ok) return fail(ok.error());
  return FileReader(std::move(fd), name, static_cast<std::uint64_t>(size), modificationTimeNs(st),
                    max_size);
}

// Reads up to count bytes onto the end of out and returns whether the end of the file was reached.
// out keeps only the bytes actually read, because the lambda returns start + used.
Result<bool> FileReader::append(std::size_t count, std::string& out) {
  const std::size_t start = out.size();
  std::size_t used = 0;
  int err = 0;
  bool at_end = false;
  // Straight into the caller's storage: no staging copy.
  out.resize_and_overwrite(start + count, [&](char* buf, std::size_t) {
    while (used < count) {
      const ssize_t n = ::read(fd_.get(), buf + start + used, count - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      used += static_cast<std::size_t>(n);
      // A regular file reads short only at its end: one that stops exactly
      // at the size seen at opening has ended there, and asking again for
      // the zero-byte read would only cost another call. A file that grew
      // fills the request and is read on.
      if (used < count && read_ + used == size_) {
        at_end = true;
        break;
      }
    }
    return start + used;
  });
  // Bytes read before an error still count, matching what was kept in out.
  read_ += used;
  if (err != 0) return fail(Error::fromErrno("read " + name_, err));
  // Set only after a successful call, so a failed read leaves the earlier state.
  at_end_ = at_end;
  return at_end;
}

// Replaces out with up to count bytes; whether the end was reached is not returned, though at_end_
// records it.
Status FileReader::readSome(std::size_t count, std::string& out) {
  out.clear();
  if (auto got = append(count, out); !got) return fail(got.error());
  return {};
}

Status FileReader::readRest(std::string& out) {
  // Once the end has been seen, further calls add nothing.
  if (at_end_) return {};
  // The file may grow by kReadGrowthMargin past its size at opening, but never past max_size_.
  const std::uint64_t limit = std::min<std::uint64_t>(size_ + kReadGrowthMargin, max_size_);
  // One byte more than the size seen, so that the first read also finds the end.
  std::uint64_t want = (size_ > read_ ? size_ - read_ : 0) + 1;
  for (;;) {
    // Never past the limit and one byte to tell that the file went beyond it.
    want = std::min(want, limit + 1 - std::min(read_, limit));
    auto at_end = append(static_cast<std::size_t>(want), out);
    if (!at_end) return fail(at_end.error());
    if (*at_end) return {};
    // Going past max_size_ is the too_large case; going past only the growth margin is the plain
    // error below.
    if (read_ > max_size_) {
      return fail("read " + name_ + ": file too large (grew past the limit of " +
                      std::to_string(max_size_) + " bytes while read)",
                  ErrorKind::too_large);
    }
    if (read_ > limit) return fail("read " + name_ + ": file keeps growing while read");
    // Later requests are as large as what has been read, and at least 4096 bytes, so a growing
    // file is read in roughly doubling steps that the min above still caps.
    want = std::max<std::uint64_t>(read_, 4096);  // the file grew since it was opened
  }
}

// out is cleared only after the open succeeds: a failed open leaves out as it was, and a failed
// read leaves what was read so far.
Status readFileInto(int dir_fd, const std::string& name, std::uint64_t max_size, std::string& out) {
  auto reader = FileReader::open(dir_fd, name, max_size);
  if (!reader) return fail(reader.error());
  out.clear();
  return reader->readRest(out);
}

// AT_FDCWD resolves a relative path against the current directory.
Result<std::string> readFile(const std::string& path, std::uint64_t max_size) {
  std::string out;
  if (auto st = readFileInto(AT_FDCWD, path, max_size, out); !st) return fail(st.error());
  return out;
}

const FileOps& systemFileOps() {
  // Built once on first use and shared; callers that need other behaviour pass their own FileOps.
  static const FileOps ops{
      .rename = [](const std::string& from, const std::string& to) -> Status {
        if (::rename(from.c_str(), to.c_str()) != 0) {
          return fail(Error::fromErrno("rename " + from + " " + to, errno));
        }
        return {};
      },
      .sync = syncFd,
      .chmod = [](const std::string& path, mode_t mode) -> Status {
        if (::chmod(path.c_str(), mode) != 0) {
          return fail(Error::fromErrno("chmod " + path, errno));
        }
        return {};
      },
  };
  return ops;
}

// Syncing the folder is what makes a rename inside it durable; O_DIRECTORY makes a path that is
// not a folder fail at open.
Status syncFolder(const std::string& path, const FileOps& ops) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::fromErrno("open " + path, errno));
  Fd fd(raw);
  return ops.sync(fd.get(), path);
}

Result<AtomicFile> AtomicFile::create(std::string path, const AtomicWriteOptions& options,
                                      const FileOps& ops) {
  // The temporary goes in the target's own folder, so the later rename stays on one file system
  // and replaces the target in one step.
  const std::string dir = parentDir(path);
  if (options.make_dirs) {
    if (auto st = makeDirs(dir); !st) return fail(st.error());
  }
  // For "/a/config.json" with the prefix ".config-" and no suffix, this gives "/a/.config-XXXXXX";
  // a file in the root does not get a doubled slash.
  std::string tmpl = dir == "/" ? dir : dir + "/";
  tmpl += options.temp_prefix;
  tmpl += "XXXXXX";
  tmpl += options.temp_suffix;
  // mkstemps creates the file exclusively (O_EXCL) with mode 0600.
  const int raw = ::mkstemps(tmpl.data(), static_cast<int>(options.temp_suffix.size()));
  if (raw < 0) return fail(Error::fromErrno("create temporary file in " + dir, errno));
  ::fcntl(raw, F_SETFD, FD_CLOEXEC);
  return AtomicFile(std::move(path), std::move(tmpl), Fd(raw), options, ops);
}

// Deletes temporaries left by interrupted writes: only names of exactly prefix + 6 + suffix
// characters with the right start and end, and only regular files. A folder that cannot be listed,
// or a file that cannot be removed, is passed over silently.
void removeAtomicLeftovers(const std::string& dir, std::string_view temp_prefix,
                           std::string_view temp_suffix) {
  auto folder = Folder::open(dir);
  if (!folder) return;
  auto names = folder->names();
  if (!names) return;
  constexpr std::size_t kRandomPart = 6;  // the XXXXXX of mkstemps
  for (const std::string& name : *names) {
    if (name.size() != temp_prefix.size() + kRandomPart + temp_suffix.size() ||
        !name.starts_with(temp_prefix) || !name.ends_with(temp_suffix)) {
      continue;
    }
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link with a matching name is seen as a link, not as its target,
    // and so is left alone.
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      (void)::unlinkat(folder->fd(), name.c_str(), 0);
    }
  }
}

// Empties the other's temp_, so only this object deletes the temporary.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::move(other.fd_)),
      options_(std::move(other.options_)),
      ops_(other.ops_),
      failed_step_(other.failed_step_) {}

// An AtomicFile dropped before commit closes and deletes its temporary; after a successful rename
// temp_ is empty and the new file stays.
AtomicFile::~AtomicFile() {
  (void)fd_.close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Records the step for failedStep. A sync_folder failure comes after the rename, when the new file
// is already in place, so nothing is removed; any earlier failure deletes the temporary and leaves
// the target untouched.
Status AtomicFile::failAt(WriteStep step, Error err) {
  failed_step_ = step;
  if (step != WriteStep::sync_folder) {
    (void)fd_.close();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }
  return fail(std::move(err));
}

Status AtomicFile::write(std::string_view bytes) {
  // After a failed step the descriptor is closed, so every later write or commit fails here too.
  if (!fd_.valid()) return failAt(WriteStep::write, Error("write " + temp_ + ": file closed"));
  if (auto st = writeAll(fd_.get(), bytes, temp_); !st) return failAt(WriteStep::write, st.error());
  return {};
}

Status AtomicFile::commit() {
  if (!fd_.valid()) return failAt(WriteStep::close, Error("close " + temp_ + ": file closed"));
  // The permission and the data are flushed together, before the rename.
  if (options_.mode != 0600) {
    if (auto st = ops_->chmod(temp_, static_cast<mode_t>(options_.mode)); !st) {
      return failAt(WriteStep::write, st.error());
    }
  }
  if (options_.sync) {
    if (auto st = ops_->sync(fd_.get(), temp_); !st) return failAt(WriteStep::sync, st.error());
  }
  // A failed close can mean the data never reached the disk (NFS, quota).
  if (auto st = fd_.close("close " + temp_); !st) return failAt(WriteStep::close, st.error());
  if (auto st = ops_->rename(temp_, path_); !st) return failAt(WriteStep::rename, st.error());
  // Cleared right after the rename: the temporary's name no longer exists and must not be unlinked
  // later.
  temp_.clear();
  if (options_.sync_folder) {
    if (auto st = syncFolder(parentDir(path_), *ops_); !st) {
      return failAt(WriteStep::sync_folder, st.error());
    }
  }
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view bytes,
                       const AtomicWriteOptions& options, WriteStep* failed_at,
                       const FileOps& ops) {
  // Reports the step through failed_at only when the caller passed a place for it.
  auto failed = [&](WriteStep step, Error err) -> Status {
    if (failed_at != nullptr) *failed_at = step;
    return fail(std::move(err));
  };
  AtomicWriteOptions file_options = options;
  if (options.make_dirs) {
    if (auto st = makeDirs(parentDir(path)); !st) return failed(WriteStep::make_dirs, st.error());
    // The folders are made once here, so create does not make them again and a failure is reported
    // as make_dirs.
    file_options.make_dirs = false;
  }
  auto file = AtomicFile::create(path, file_options, ops);
  if (!file) return failed(WriteStep::create, file.error());
  if (auto st = file->write(bytes); !st) return failed(file->failedStep(), st.error());
  if (auto st = file->commit(); !st) return failed(file->failedStep(), st.error());
  return {};
}

Status makeDirs(const std::string& path) {
  struct stat st {};
  // An existing folder is success at once; an existing non-folder fails as ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir " + path, ENOTDIR));
  }
  const std::string clean = cleanPath(path);
  // Create each missing element from the top down.
  std::size_t pos = clean.starts_with('/') ? 1 : 0;
  for (;;) {
    const std::size_t slash = clean.find('/', pos);
    const std::string prefix = clean.substr(0, slash);
    // Leading ".." elements of a relative path are left for the system to resolve, not created.
    if (!prefix.empty() && prefix != "." && prefix != "..") {
      if (::mkdir(prefix.c_str(), 0755) != 0) {
        const int err = errno;
        struct stat pst {};
        // EEXIST counts as success only when what exists is a folder; this also covers another
        // process creating it in between.
        if (err != EEXIST) return fail(Error::fromErrno("mkdir " + prefix, err));
        if (::stat(prefix.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
          return fail(Error::fromErrno("mkdir " + prefix, ENOTDIR));
        }
      }
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return {};
}

// Keeps the slash before cleaning, so "/x" gives "/" rather than an empty string; "a/b" gives "a",
// and a name without a slash gives ".".
std::string parentDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

// Purely lexical: empty and "." elements are dropped and ".." removes the element before it. For
// example, "/a/./b/../c/" becomes "/a/c", "../x/.." becomes "..", and "/.." becomes "/" because
// nothing lies above the root.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The <= lets the element after the final slash be read too, even when it is empty.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // Leading ".." of a relative path cannot be resolved lexically.
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out entirely, such as "a/..", gives ".".
  if (out.empty()) return ".";
  return out;
}

// Joins with one slash and cleans the result. "a/" with "b" gives "a/b", and an absolute second
// part is not special: "x" with "/y" gives "x/y". Two empty parts give the empty string, not ".".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

}  // namespace vaultmere
