/*
 * Reads zip archives held in memory through libzip. open wraps the caller's bytes in a buffer
 * source and opens it read-only with consistency checks. entries walks the directory for names,
 * declared sizes, types and Unix modes. read streams one entry's decompressed data to a sink under
 * a byte cap and takes the CRC verdict from the close, and readAll gathers that stream into a
 * string. unique_ptr handles with libzip deleters free each object on every early return. Every
 * libzip failure becomes an Error through zipError.
 */
#include "zip.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <array>

namespace vaultmere {

namespace {

struct ZipClose {
  // A read-only archive has nothing to write back: discard, never close.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipClose>;

struct ZipFileClose {
  // The result is ignored because the deleter runs only on early returns. The normal path in read
  // closes the file itself and checks the code.
  void operator()(zip_file_t* file) const { (void)zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

struct ZipSourceFree {
  // This frees the source only when it was never handed over to an archive.
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ZipSourceHandle = std::unique_ptr<zip_source_t, ZipSourceFree>;

// The one conversion of a libzip error into the agent's errors.
Error zipError(std::string_view context, zip_error_t* err) {
  // The message reads "context: libzip text", for example "open zip archive: " followed by
  // libzip's reason.
  std::string text(context);
  text += ": ";
  text += zip_error_strerror(err);
  return Error(std::move(text));
}

Error zipErrorCode(std::string_view context, int code) {
  // zip_fclose returns a bare code, so a zip_error_t is built around it just to get libzip's text.
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  Error out = zipError(context, &err);
  zip_error_fini(&err);
  return out;
}

}  // namespace

// Impl holds only the archive handle, which keeps libzip's types out of the header.
struct ZipArchive::Impl {
  ZipHandle archive;
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // A freep of 0 means libzip never frees the caller's bytes and reads them in place.
  ZipSourceHandle source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err));
  if (!source) {
    Error out = zipError("open zip archive", &err);
    zip_error_fini(&err);
    return fail(std::move(out));
  }
  zip_t* raw = zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (raw == nullptr) {
    // The source still belongs to the caller when opening fails.
    Error out = zipError("open zip archive", &err);
    zip_error_fini(&err);
    return fail(std::move(out));
  }
  (void)source.release();  // the archive owns it now
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->archive.reset(raw);
  return ZipArchive(std::move(impl));
}

Result<std::vector<ZipEntry>> ZipArchive::entries() const {
  zip_t* za = impl_->archive.get();
  // A negative count means the directory cannot be read.
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return fail(zipError("read zip directory", zip_get_error(za)));
  std::vector<ZipEntry> out;
  out.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // ZIP_FL_ENC_GUESS converts a name that is not flagged as UTF-8 by guessing its encoding.
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) return fail(zipError("read zip entry name", zip_get_error(za)));
    ZipEntry entry;
    entry.index = index;
    entry.name = name;
    entry.is_dir = entry.name.ends_with('/');
    zip_stat_t st;
    zip_stat_init(&st);
    // The declared size is kept only when libzip marks it valid. Otherwise it stays 0.
    if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
      entry.size = st.size;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Unix writers store st_mode in the upper 16 bits of the external attributes. For example,
      // 0100755 gives type S_IFREG, is_special false and mode 0755.
      const auto unix_mode = static_cast<mode_t>(attr >> 16);
      if (S_ISDIR(unix_mode)) entry.is_dir = true;
      // No type bits at all is how some writers record a plain file.
      const mode_t type = unix_mode & S_IFMT;
      entry.is_special = type != 0 && type != S_IFREG && type != S_IFDIR;
      // A writer that records no mode at all leaves every bit clear.
      if (unix_mode != 0) entry.mode = unix_mode & 07777;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Status ZipArchive::read(std::uint64_t index, std::uint64_t limit,
                        const std::function<Status(std::string_view)>& sink) const {
  zip_t* za = impl_->archive.get();
  const char* name = zip_get_name(za, index, 0);
  const std::string what = "read zip entry " + std::string(name != nullptr ? name : "?");
  ZipFileHandle file(zip_fopen_index(za, index, 0));
  if (!file) return fail(zipError(what, zip_get_error(za)));
  std::array<char, 64 * 1024> buf;
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
    if (n < 0) return fail(zipError(what, zip_file_get_error(file.get())));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The chunk that crosses the limit is refused before reaching the sink, so the sink never gets
    // more than `limit` bytes. With a limit of 100000, a first chunk of 65536 passes, and a second
    // one brings the total to 131072, which is an error.
    if (total > limit) return fail(what + ": larger than " + std::to_string(limit) + " bytes");
    if (auto st = sink(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
  }
  // The CRC is checked only once the data has been read to its end, and its
  // verdict comes from closing.
  const int rc = zip_fclose(file.release());
  if (rc != 0) return fail(zipErrorCode(what, rc));
  return {};
}

Result<std::string> ZipArchive::readAll(std::uint64_t index, std::uint64_t limit) const {
  std::string out;
  // Each chunk is appended in order. On any error the partial string is dropped.
  auto st = read(index, limit, [&out](std::string_view chunk) -> Status {
    out.append(chunk);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace vaultmere
