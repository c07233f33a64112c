// Reading zip archives held in memory, through libzip.
//
// The archive must outlive the `ZipArchive` opened on it: libzip reads the
// caller's bytes in place. One archive is used by one thread at a time.
// Every libzip failure becomes an error with libzip's own text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vaultmere {

struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;  // as recorded: "../x" and "/abs" are not refused here
  // A name ending in "/" or a recorded directory type.
  bool is_dir = false;
  // Recorded as a symbolic link, a device, a FIFO or a socket: its data is
  // no program and no document, whatever its permission bits say.
  bool is_special = false;
  // The recorded permission bits (0644 when the writer recorded no Unix mode);
  // file-type bits are not included.
  mode_t mode = 0644;
  // The decompressed size the archive declares; the data may still differ.
  std::uint64_t size = 0;
};

class ZipArchive {
 public:
  // Opens the archive with libzip's consistency checks, so that a cut or
  // damaged directory and duplicate names are refused here.
  [[nodiscard]] static Result<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Every entry, in the order the archive lists them.
  [[nodiscard]] Result<std::vector<ZipEntry>> entries() const;

  // Streams the entry's decompressed data to `sink`, never more than `limit`
  // bytes in all (an error past it), and checks its CRC at the end: a damaged
  // entry is an error even when its data came out whole. The sink's error
  // ends the copy and is returned.
  [[nodiscard]] Status read(std::uint64_t index, std::uint64_t limit,
                            const std::function<Status(std::string_view)>& sink) const;

  // The entry's whole data, at most `limit` bytes.
  [[nodiscard]] Result<std::string> readAll(std::uint64_t index, std::uint64_t limit) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaultmere
