// Builds zip archives in memory for the update tests, through libzip's
// writer, with the Unix modes, names and damage a test needs.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace vaultmere::testing {

struct ZipItem {
  std::string name;  // stored as given ("../x", "/abs", "dir/")
  std::string data;
  // Type and permission bits, stored as a Unix mode; 0 stores a DOS entry
  // with no mode at all.
  mode_t mode = S_IFREG | 0644;
};

// The archive's bytes; entries stored uncompressed, so a test can find and
// damage an entry's data in them.
std::string buildZip(const std::vector<ZipItem>& items);

// A one-bundle archive: "<app>/Contents/MacOS/<exe>" holding `exe_data` (0755)
// and an Info.plist.
std::string buildBundleZip(const std::string& app, const std::string& exe,
                           const std::string& exe_data);

// A Linux install tree: "<top>/bin/vaultmere-agent" holding `exe_data`
// (0755) and a desktop entry.
std::string buildLinuxZip(const std::string& top, const std::string& exe_data);

}  // namespace vaultmere::testing
