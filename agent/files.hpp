// File-system helpers shared by the units that read and write files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct stat;

namespace vaultmere {

// Owns one file descriptor. Moving empties the source; move-assigning closes
// the descriptor held first. The destructor closes silently: where a failed
// close matters (data written), call `close` and check it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes now; the error of close(2) as "<what>: strerror", if any. Empty
  // afterwards either way.
  [[nodiscard]] Status close(std::string_view what = "close");

 private:
  int fd_ = -1;
};

// Writes all the bytes to the descriptor, retrying short writes; "write
// <name>: strerror" on failure.
[[nodiscard]] Status writeAll(int fd, std::string_view bytes, const std::string& name);

struct FolderEntry;

// An open folder: lists its entries and lends its descriptor for the *at
// calls, so that every entry is reached through the folder that was listed.
// Move-only; closes on destruction.
class Folder {
 public:
  // Opens `path`; its error is "open <path>: <cause>" (`not_found` when missing).
  [[nodiscard]] static Result<Folder> open(const std::string& path);
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  ~Folder();

  // The descriptor, valid while this object lives.
  [[nodiscard]] int fd() const;
  // Every entry's name but "." and "..", ascending by byte value.
  [[nodiscard]] Result<std::vector<std::string>> names();
  // The same entries with the type the listing gave, where it gave one.
  [[nodiscard]] Result<std::vector<FolderEntry>> entries();

 private:
  Folder(void* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  // A DIR*, opaque here so that <dirent.h> stays out of every unit that
  // includes this header.
  void* dir_ = nullptr;
  std::string path_;
};

enum class FileType { regular, directory, fifo, device, socket, other };

struct FileInfo {
  FileType type = FileType::other;
  std::int64_t size = 0;
  // Nanoseconds since the epoch, held at the ends of the 64-bit range for
  // times beyond them.
  std::int64_t mtime_ns = 0;
};

// One entry of a folder's listing. `type` is what the listing itself says:
// a regular file or a folder, absent for anything else (a link, a FIFO, or a
// file system that does not tell). It is a hint taken at listing time; what
// is opened is checked again on its descriptor.
struct FolderEntry {
  std::string name;
  std::optional<FileType> type;
};

// The kind of file a status describes.
[[nodiscard]] FileType fileTypeOf(const struct stat& st);

// What the whole-file reader refuses, checked before anything is opened:
// anything but a regular file (`not_regular`), and a file larger than
// `max_size` bytes (`too_large`). `name` is the error's context.
[[nodiscard]] Status checkReadable(FileType type, std::int64_t size, std::string_view name,
                                   std::uint64_t max_size);

// How far a file may grow past the size seen at opening while it is read.
// Anything beyond is refused, so a file that keeps growing cannot make a
// reader take more memory than it planned for.
inline constexpr std::size_t kReadGrowthMargin = 64 * 1024;

// The one whole-file reader. Opens without blocking and without taking a
// controlling terminal, checks the open descriptor (regular files only, at
// most the caller's limit), and never reads more than the size seen then plus
// `kReadGrowthMargin`. Errors: `not_found` (missing), `not_regular`,
// `too_large` (over the limit, before reading or after growing past it),
// otherwise "open|read <name>: <cause>".
class FileReader {
 public:
  // `name` is relative to the folder `dir_fd`, or a path with AT_FDCWD.
  [[nodiscard]] static Result<FileReader> open(int dir_fd, const std::string& name,
                                               std::uint64_t max_size);

  // The size seen when the file was opened.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // The modification time seen when the file was opened, as `FileInfo` has it.
  [[nodiscard]] std::int64_t mtimeNs() const { return mtime_ns_; }
  // Replaces `out` with up to `count` bytes from where the reader stands
  // (fewer at the end of the file). Asked for one byte more than `size()`,
  // it takes the whole file and finds its end, and `readRest` has nothing
  // left to do.
  [[nodiscard]] Status readSome(std::size_t count, std::string& out);
  // Appends the rest of the file to `out`, reusing its storage.
  [[nodiscard]] Status readRest(std::string& out);

 private:
  FileReader(Fd fd, std::string name, std::uint64_t size, std::int64_t mtime_ns,
             std::uint64_t max_size)
      : fd_(std::move(fd)),
        name_(std::move(name)),
        size_(size),
        mtime_ns_(mtime_ns),
        max_size_(max_size) {}
  // Appends up to `count` bytes; true when the end of the file was reached.
  [[nodiscard]] Result<bool> append(std::size_t count, std::string& out);

  Fd fd_;
  std::string name_;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::uint64_t max_size_ = 0;
  std::uint64_t read_ = 0;  // bytes taken from the file so far
  bool at_end_ = false;     // the last read found the end of the file
};

// The whole file at `name` (relative to `dir_fd`) into `out`, reusing its
// storage: the scan reads every stable save on every pass.
[[nodiscard]] Status readFileInto(int dir_fd, const std::string& name, std::uint64_t max_size,
                                  std::string& out);

// The whole file at `path`, as `FileReader` reads it.
[[nodiscard]] Result<std::string> readFile(const std::string& path, std::uint64_t max_size);

// Flushes the descriptor's file to stable storage (F_FULLFSYNC on macOS);
// "sync <name>: strerror" on failure.
[[nodiscard]] Status syncFd(int fd, const std::string& name);

struct AtomicWriteOptions {
  // Temporary name: `temp_prefix` + unique random part + `temp_suffix`, in
  // the target's folder (for example ".config-").
  std::string temp_prefix = ".tmp-";
  std::string temp_suffix = ".tmp";
  // Flush the data to stable storage before the rename (F_FULLFSYNC on macOS).
  bool sync = false;
  // Flush the folder after the rename, so that the new name survives a power cut.
  bool sync_folder = false;
  // Create the folder and its missing parents (0755) first.
  bool make_dirs = true;
  // The written file's permission (the temporary file is created 0600).
  unsigned mode = 0600;
};

// The file operations of an atomic write whose failure must be survived at
// any point: each field is the system's operation in `systemFileOps`; a test
// replaces one to make a given step fail.
struct FileOps {
  std::function<Status(const std::string& from, const std::string& to)> rename;
  std::function<Status(int fd, const std::string& name)> sync;
  std::function<Status(const std::string& path, mode_t mode)> chmod;
};
[[nodiscard]] const FileOps& systemFileOps();

// The steps of an atomic write, for callers that word each failure themselves.
// A failed change of permission counts as `write`.
enum class WriteStep { make_dirs, create, write, sync, close, rename, sync_folder };

// A new file written beside its target and put in its place only by `commit`:
// readers of the target see the old content or the new, never a part.
// Created exclusively under a fresh temporary name; the destructor removes
// the temporary file when `commit` was not called or failed before the rename.
// Move-only; one thread at a time.
class AtomicFile {
 public:
  // Creates the temporary file (and, with `make_dirs`, the folder). `ops` is
  // kept by reference and must outlive this object. Errors: "mkdir ...",
  // "create temporary file in <folder>: <cause>".
  [[nodiscard]] static Result<AtomicFile> create(std::string path,
                                                 const AtomicWriteOptions& options = {},
                                                 const FileOps& ops = systemFileOps());
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  // Appends the bytes; "write <temporary>: <cause>".
  [[nodiscard]] Status write(std::string_view bytes);
  // Sets the permission, flushes (with `sync`), closes and renames the
  // temporary file over the target, then (with `sync_folder`) flushes the
  // folder. Before the rename a failure leaves the target as it was and the
  // temporary file gone; a failed folder flush comes after it, with the new
  // content in place. `failedStep` tells which step failed.
  [[nodiscard]] Status commit();

  [[nodiscard]] const std::string& tempPath() const { return temp_; }
  [[nodiscard]] WriteStep failedStep() const { return failed_step_; }

 private:
  AtomicFile(std::string path, std::string temp, Fd fd, const AtomicWriteOptions& options,
             const FileOps& ops)
      : path_(std::move(path)),
        temp_(std::move(temp)),
        fd_(std::move(fd)),
        options_(options),
        ops_(&ops) {}
  [[nodiscard]] Status failAt(WriteStep step, Error err);

  std::string path_;
  std::string temp_;  // empty once renamed or removed
  Fd fd_;
  AtomicWriteOptions options_;
  const FileOps* ops_;
  WriteStep failed_step_ = WriteStep::create;
};

// Removes the regular files in `dir` named as `AtomicFile` names its
// temporary files with this prefix and suffix (the prefix, six characters,
// the suffix): what a write cut off by a crash or a kill left behind. For the
// start of the process, before anything writes there. Errors are ignored.
void removeAtomicLeftovers(const std::string& dir, std::string_view temp_prefix,
                           std::string_view temp_suffix);

// Replaces `path` atomically with `bytes` through one `AtomicFile` over `ops`.
// `failed_at`, when given, tells which step failed.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view bytes,
                                     const AtomicWriteOptions& options = {},
                                     WriteStep* failed_at = nullptr,
                                     const FileOps& ops = systemFileOps());

// Flushes a folder's entries (names added, removed or renamed) to stable
// storage, through `ops.sync`.
[[nodiscard]] Status syncFolder(const std::string& path, const FileOps& ops = systemFileOps());

// Creates a folder and its missing parents with 0755.
[[nodiscard]] Status makeDirs(const std::string& path);

// The folder part of a path ("a/b/c" -> "a/b", "c" -> ".").
std::string parentDir(const std::string& path);

// Lexical clean-up as a path comparison needs it: repeated and trailing
// separators, "." and ".." elements removed ("" becomes ".").
std::string cleanPath(std::string_view path);

// Joins two path parts with one "/" and cleans the result as `cleanPath`
// does; an empty part is left out ("" and "" give "").
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace vaultmere
