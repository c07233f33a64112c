/*
 * Writes an archive through libzip into a temporary file and returns that file's bytes. Each entry
 * is stored uncompressed and given either a Unix mode or a DOS record, as ZipItem asks. Item data
 * is handed over as borrowed buffers (freep 0), which libzip reads only when the archive is
 * closed, so `items` must stay alive until zip_close. buildBundleZip and buildLinuxZip are fixed
 * layouts passed through buildZip.
 */
#include "zip_builder.hpp"

#include <zip.h>

#include <stdexcept>

#include "test_util.hpp"

namespace vaultmere::testing {

std::string buildZip(const std::vector<ZipItem>& items) {
  TempDir tmp;
  const std::string path = tmp.file("archive.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const ZipItem& item : items) {
    // The buffer is not copied; it is read later, at zip_close.
    zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
    const zip_int64_t index = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      zip_discard(za);
      throw std::runtime_error("zip_file_add " + item.name + ": " + zip_strerror(za));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // Stored rather than deflated, so each entry's data appears literally in the bytes a test may
    // damage.
    zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
    if (item.mode == 0) {
      // Mode 0 records a DOS entry, so the archive carries no Unix mode for it.
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0);
    } else {
      // A Unix mode lives in the upper 16 bits of the external attributes; for example,
      // S_IFREG|0755 becomes 0100755 << 16.
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(item.mode) << 16);
    }
  }
  // The file is actually written here; on failure the archive is discarded and an error is thrown.
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close: " + why);
  }
  // The path is read before `tmp` is destroyed at return.
  return readFileOrEmpty(path);
}

std::string buildBundleZip(const std::string& app, const std::string& exe,
                           const std::string& exe_data) {
  // Directory entries end in "/" and carry S_IFDIR, so the bundle folders are recorded explicitly.
  return buildZip({
      {app + "/", "", S_IFDIR | 0755},
      {app + "/Contents/", "", S_IFDIR | 0755},
      {app + "/Contents/Info.plist", "<plist/>", S_IFREG | 0644},
      {app + "/Contents/MacOS/", "", S_IFDIR | 0755},
      {app + "/Contents/MacOS/" + exe, exe_data, S_IFREG | 0755},
  });
}

std::string buildLinuxZip(const std::string& top, const std::string& exe_data) {
  return buildZip({
      {top + "/", "", S_IFDIR | 0755},
      {top + "/bin/", "", S_IFDIR | 0755},
      {top + "/bin/vaultmere-agent", exe_data, S_IFREG | 0755},
      {top + "/share/applications/com.vaultmere.agent.desktop", "[Desktop Entry]\n",
       S_IFREG | 0644},
  });
}

}  // namespace vaultmere::testing
