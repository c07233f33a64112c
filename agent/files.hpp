// File-system helpers shared by the units that read and write files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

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

// Flushes the descriptor's file to stable storage (F_FULLFSYNC on macOS);
// "sync <name>: strerror" on failure.
[[nodiscard]] Status syncFd(int fd, const std::string& name);

// Reads a whole file. A missing file gives an error of kind `not_found`.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

struct AtomicWriteOptions {
  // Temporary name: `temp_prefix` + unique random part + ".tmp", in the
  // target's folder (for example ".config-").
  std::string temp_prefix = ".tmp-";
  // Flush the data to stable storage before the rename (F_FULLFSYNC on macOS).
  bool sync = false;
};

// Replaces `path` atomically: creates the folder and missing parents (0755),
// writes a new temporary file (created exclusively, 0600) beside it, closes it
// and renames it over the target. On every failure the temporary file is
// removed and the target is left as it was.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view bytes,
                                     const AtomicWriteOptions& options = {});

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
